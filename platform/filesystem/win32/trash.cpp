// The trash on Windows is the Recycle Bin: the shell's own delete with undo, which moves the item
// there, as Explorer's delete does.
#include "platform/filesystem/trash.h"

#include "platform/core/exceptions.h"
#include "platform/filesystem/files.h"
#include "platform/filesystem/path_lock.h"

#include <windows.h>

#include <shellapi.h>

#include <string>

namespace filesystem {

bool MoveToTrash(const core::String& path) {
    std::u16string item = path.toStdU16String();
    // A trailing delimiter names the folder itself (but a drive's root keeps its own).
    while (item.size() > 3 && item.back() == u'\\')
        item.pop_back();
    if (item.empty() || !SomethingAt(core::String(item)))
        return false;
    try {
        // Held by a job: the removal refuses it with the reason. The lock is let go at once: an
        // open handle of ours would keep the item from moving.
        const auto held = PathLock::TryLock(std::filesystem::path(item));
    } catch (const core::EInOutError&) {
        return false;
    }
    // The list of items ends with an empty name.
    std::wstring from(item.begin(), item.end());
    from.push_back(L'\0');
    SHFILEOPSTRUCTW operation{};
    operation.wFunc = FO_DELETE;
    operation.pFrom = from.c_str();
    operation.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI;
    if (::SHFileOperationW(&operation) != 0 || operation.fAnyOperationsAborted)
        return false;
    return !SomethingAt(core::String(item));
}

} // namespace filesystem
