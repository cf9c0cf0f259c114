#pragma once
// The main window: three command buttons and the open-file dialog they share.

#include "platform/filesystem/file_system_object.h"
#include "platform/shell/shell.h"
#include "platform/toolkit/message_boxes.h"
#include "platform/toolkit/open_dialog.h"
#include "platform/toolkit/system_version.h"
#include "ui_unit1.h"

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

// What the window uses of the platform. A member left empty gets the real service when the
// window is made; tests put their own in.
struct TForm1Services {
    shell::ShellFactory shellFactory; // shell::CreateShellApplication
    filesystem::FileSystemObjectFactory
        fileSystemObjectFactory;                           // filesystem::CreateFileSystemObject
    std::shared_ptr<toolkit::MessageBoxes> messageBoxes;   // the application object's boxes
    QString exeName;                                       // the application object's ExeName
    std::function<toolkit::SystemVersion()> systemVersion; // toolkit::CurrentSystemVersion
};

class TForm1 : public QWidget, public Ui::TForm1 {
    Q_OBJECT
public:
    explicit TForm1(TForm1Services services = {}, QWidget* parent = nullptr);

    // Button1 .. Button3 come from the window description.
    toolkit::TOpenDialog* OpenDialog1;

    void Button1Click(QObject* Sender);
    void Button2Click(QObject* Sender);
    void Button3Click(QObject* Sender);

    const TForm1Services& Services() const noexcept { return services_; }

    // Repaints the window at once, synchronously.
    void Update() { repaint(); }

private:
    friend class FileHelpersTest;

    // Writes the 22-byte empty archive at path, replacing what stood there.
    void CreateEmptyZip(const QString& path);
    // What RemovePath does with what it clears away.
    enum class Removal {
        Delete,      // gone for good: what this run made itself
        KeepInTrash, // the user's: to the desktop's trash, where one can take it
    };
    // Removes the folder or file at path, read-only items too; nothing there is no error.
    void RemovePath(const QString& path, Removal removal = Removal::Delete);

    // The executable's folder, ending in a separator.
    QString ProgramFolder() const;

    TForm1Services services_;
};
