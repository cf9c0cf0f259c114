#pragma once
// The two folder pickers: the modern one (an item dialog in folder-picking mode) and the older
// folder browser (a folder tree). Both are modal and show folders only.

#include "platform/core/string.h"
#include "platform/toolkit/controls.h"
#include "platform/toolkit/option_set.h"

namespace toolkit {

enum class TFileDialogOption : unsigned {
    fdoOverWritePrompt = 1u << 0,
    fdoNoChangeDir = 1u << 1,
    fdoPickFolders = 1u << 2,
    fdoForceFileSystem = 1u << 3,
    fdoNoValidate = 1u << 4,
    fdoAllowMultiSelect = 1u << 5,
    fdoPathMustExist = 1u << 6,
    fdoFileMustExist = 1u << 7,
    fdoForceShowHidden = 1u << 8,
};

using TFileDialogOptions = OptionSet<TFileDialogOption>;

// The modern picker. With fdoPickFolders it picks a folder; a typed path must name an existing
// folder (as fdoPathMustExist asks; Qt's directory mode insists on that anyway).
class TFileOpenDialog : public TObject {
public:
    TFileOpenDialog() = default;

    TFileDialogOptions Options;
    core::String DefaultFolder; // the folder it opens in, at every use
    core::String FileName;      // after: the picked folder's (or file's) full path
    core::String Title;         // empty: the system's own title

    // Shows the dialog modally over the application's windows (it has no owner).
    bool Execute();
};

// The older folder browser's flags.
inline constexpr unsigned BIF_RETURNONLYFSDIRS = 0x0001;
inline constexpr unsigned BIF_EDITBOX = 0x0010;
inline constexpr unsigned BIF_NONEWFOLDERBUTTON = 0x0200;

// The older folder browser: caption above a tree of folders under root (empty: the whole
// namespace), centred on the monitor that holds owner, directory preselected when it exists;
// true with the picked folder's path in directory. It has no field for typing a path and no
// new-folder button.
bool SelectDirectory(const core::String& caption, const core::String& root, core::String& directory,
                     unsigned browseFlags, TWinControl* owner);

} // namespace toolkit
