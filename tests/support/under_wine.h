#pragma once
// Whether a test program runs under Wine rather than on Windows itself, asked of the system (Wine's
// ntdll exports wine_get_version), so that it holds however the program was started. A case that
// meets one of Wine's gaps (CreateSymbolicLinkW reports success and makes nothing; no alternate
// data streams) skips there, saying why:
//   if (support::UnderWine()) GTEST_SKIP() << "Wine makes no symbolic links";
#ifdef _WIN32
#include <windows.h>
#endif

namespace support {

inline bool UnderWine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

} // namespace support
