// The shell's edition on Win32. Its message loop ends only once no window is open and no job
// holds it (toolkit::LoopKeeper), so the engine never has work left when it ends, and the
// application object stays until the process ends: nothing needs telling of either.
#include "platform/shell/system.h"

#include "zip/os/os.h"

#include <cerrno>
#include <windows.h>

namespace shell {

void WhenMessageLoopEnds(std::function<void()>) {}

void WhenApplicationGoes(std::function<void()>) {}

int WriteRefusal(const std::filesystem::path& path) {
    // The attributes are what can be told before trying: a read-only file cannot be replaced.
    // What a folder's rights refuse the job itself reports.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    if ((attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return EACCES;
    return 0;
}

} // namespace shell
