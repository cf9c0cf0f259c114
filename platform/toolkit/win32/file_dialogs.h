#pragma once
// Inside the Win32 edition: the system's item dialog (IFileOpenDialog) as both the open dialog
// and the modern folder picker use it.

#include "platform/core/string.h"

#include <windows.h>

#include <shobjidl.h>

#include <vector>

namespace toolkit::win32 {

struct ItemDialogSettings {
    FILEOPENDIALOGOPTIONS options = 0; // exactly these: they replace the dialog's own defaults
    core::String folder;               // where it opens (SetFolder), when not empty
    std::vector<std::pair<core::String, core::String>> fileTypes; // text, patterns (";")
    UINT fileTypeIndex = 1;
    core::String defaultExtension;
    core::String fileName;
    core::String title;
};

struct ItemDialogResult {
    bool confirmed = false;
    core::StringList paths; // full file-system paths, in the dialog's order
    UINT fileTypeIndex = 1;
};

// Shows the item dialog modally over owner (may be null). Throws core::Exception when the dialog
// cannot be made or fails other than by being cancelled.
ItemDialogResult ShowItemDialog(HWND owner, const ItemDialogSettings& settings);

} // namespace toolkit::win32
