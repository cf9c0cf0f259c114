#pragma once
// The main window: three command buttons and the open-file dialog they share, built from the
// window description TFORM1.

#include "platform/core/string.h"
#include "platform/filesystem/file_system_object.h"
#include "platform/shell/shell.h"
#include "platform/toolkit/controls.h"
#include "platform/toolkit/message_boxes.h"
#include "platform/toolkit/open_dialog.h"
#include "platform/toolkit/system_version.h"

#include <functional>
#include <memory>

// What the window uses of the platform. A member left empty gets the real service when the
// window is made; tests put their own in.
struct TForm1Services {
    shell::ShellFactory shellFactory; // shell::CreateShellApplication
    filesystem::FileSystemObjectFactory
        fileSystemObjectFactory;                           // filesystem::CreateFileSystemObject
    std::shared_ptr<toolkit::MessageBoxes> messageBoxes;   // the application object's boxes
    core::String exeName;                                  // the application object's ExeName
    std::function<toolkit::SystemVersion()> systemVersion; // toolkit::CurrentSystemVersion
};

class TForm1 : public toolkit::TForm {
public:
    explicit TForm1(TForm1Services services = {});

    toolkit::TButton* Button1;
    toolkit::TButton* Button2;
    toolkit::TButton* Button3;
    toolkit::TOpenDialog* OpenDialog1;

    void Button1Click(toolkit::TObject* Sender);
    void Button2Click(toolkit::TObject* Sender);
    void Button3Click(toolkit::TObject* Sender);

    const TForm1Services& Services() const noexcept { return services_; }

private:
    friend class FileHelpersTest;

    // Writes the 22-byte empty archive at path, replacing what stood there.
    void CreateEmptyZip(const core::String& path);
    // What RemovePath does with what it clears away.
    enum class Removal {
        Delete,      // gone for good: what this run made itself
        KeepInTrash, // the user's: to the desktop's trash, where one can take it
    };
    // Removes the folder or file at path, read-only items too; nothing there is no error.
    void RemovePath(const core::String& path, Removal removal = Removal::Delete);

    // The executable's folder, ending in a delimiter.
    core::String ProgramFolder() const;

    TForm1Services services_;
};
