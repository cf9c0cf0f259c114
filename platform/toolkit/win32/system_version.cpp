// The system's version as the kernel reports it: RtlGetVersion, which, unlike GetVersionEx,
// does not answer with the version the program's manifest declares support for.
#include "platform/toolkit/system_version.h"

#include <windows.h>

namespace toolkit {

SystemVersion CurrentSystemVersion() {
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    SystemVersion version;
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto rtlGetVersion =
        ntdll ? reinterpret_cast<RtlGetVersionFunction>(
                    reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "RtlGetVersion")))
              : nullptr;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (rtlGetVersion && rtlGetVersion(&info) == 0) {
        version.Major = int(info.dwMajorVersion);
        version.Minor = int(info.dwMinorVersion);
    }
    return version;
}

} // namespace toolkit
