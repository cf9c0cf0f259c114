#pragma once
// The two folder pickers: the modern item dialog in folder-picking mode, and the older folder
// browser (a tree of the whole namespace from the root). Both are modal.

#include <QString>
#include <QtGlobal>

class QFileDialog;
class QWidget;

namespace toolkit {

// Options of the item dialog, with the system's own values.
enum TFileDialogOption : unsigned {
    fdoOverWritePrompt = 0x2,
    fdoStrictFileTypes = 0x4,
    fdoNoChangeDir = 0x8,
    fdoPickFolders = 0x20,
    fdoForceFileSystem = 0x40,
    fdoAllNonStorageItems = 0x80,
    fdoNoValidate = 0x100,
    fdoAllowMultiSelect = 0x200,
    fdoPathMustExist = 0x800,
    fdoFileMustExist = 0x1000,
};
using TFileDialogOptions = unsigned;

class TFileOpenDialog {
public:
    explicit TFileOpenDialog(QWidget* owner = nullptr) : owner_(owner) {}
    TFileOpenDialog(const TFileOpenDialog&) = delete;
    TFileOpenDialog& operator=(const TFileOpenDialog&) = delete;

    TFileDialogOptions Options = 0;
    QString DefaultFolder;
    QString FileName; // after Execute: the chosen item's full file-system path

    // Shows the dialog modally; true when the user confirmed a choice.
    bool Execute();

private:
    QWidget* owner_;
};

// Flags of the older folder browser, with the system's own values.
inline constexpr unsigned BIF_RETURNONLYFSDIRS = 0x1;
inline constexpr unsigned BIF_EDITBOX = 0x10;
inline constexpr unsigned BIF_NEWDIALOGSTYLE = 0x40;
inline constexpr unsigned BIF_NONEWFOLDERBUTTON = 0x200;

// The older folder browser: the instruction above a tree of every folder from the root, centred
// on the monitor that holds the owner, with directory preselected when it exists. On true,
// directory holds the chosen folder's path.
bool SelectDirectory(const QString& instruction, unsigned flags, QString& directory,
                     QWidget* owner);

// Object names of the dialogs' widgets, for keyboard automation and tests.
inline constexpr const char* kFolderBrowserName = "FolderBrowser";
inline constexpr const char* kFolderBrowserTreeName = "FolderBrowserTree";
inline constexpr const char* kFolderPickerName = "FolderPicker";

} // namespace toolkit
