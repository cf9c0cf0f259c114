#include "app/unit1.h"

#include "platform/core/exceptions.h"
#include "platform/filesystem/files.h"
#include "platform/filesystem/trash.h"
#include "platform/toolkit/application.h"
#include "platform/toolkit/folder_dialogs.h"
#include "platform/toolkit/work_folder.h"

#include <utility>
#include <vector>

using core::String;
using core::StringList;

namespace {

// The folder a picked file lies in: without its trailing delimiter, except for the root.
String SourceFolderPath(const String& file) {
    const auto last = file.lastIndexOf(filesystem::PathDelimiter());
    const String folder = file.left(last);
    if (folder.isEmpty() || folder.endsWith(filesystem::PathDelimiter()) ||
        folder.endsWith(String(":")))
        return file.left(last + 1);
    return folder;
}

String NamePart(const String& path) {
    return path.mid(path.lastIndexOf(filesystem::PathDelimiter()) + 1);
}

} // namespace

TForm1::TForm1(TForm1Services services) : toolkit::TForm("TFORM1"), services_(std::move(services)) {
    if (!services_.shellFactory)
        services_.shellFactory = shell::CreateShellApplication;
    if (!services_.fileSystemObjectFactory)
        services_.fileSystemObjectFactory = filesystem::CreateFileSystemObject;
    if (!services_.messageBoxes)
        services_.messageBoxes =
            toolkit::Application ? toolkit::Application->Boxes() : toolkit::CreateMessageBoxes();
    if (!services_.systemVersion)
        services_.systemVersion = toolkit::CurrentSystemVersion;
    if (services_.exeName.isEmpty() && toolkit::Application)
        services_.exeName = toolkit::Application->ExeName();

    Button1 = Component<toolkit::TButton>("Button1");
    Button2 = Component<toolkit::TButton>("Button2");
    Button3 = Component<toolkit::TButton>("Button3");
    OpenDialog1 = Component<toolkit::TOpenDialog>("OpenDialog1");
    Button1->OnClick = [this](toolkit::TObject* Sender) { Button1Click(Sender); };
    Button2->OnClick = [this](toolkit::TObject* Sender) { Button2Click(Sender); };
    Button3->OnClick = [this](toolkit::TObject* Sender) { Button3Click(Sender); };
}

String TForm1::ProgramFolder() const {
    return services_.exeName.left(services_.exeName.lastIndexOf(filesystem::PathDelimiter()) + 1);
}

void TForm1::Button1Click(toolkit::TObject* /*Sender*/) {
    const String programFolder = ProgramFolder();
    OpenDialog1->Options << toolkit::TOpenOption::ofAllowMultiSelect;
    OpenDialog1->InitialDir = programFolder;
    OpenDialog1->Filter = String();
    OpenDialog1->FileName = String();
    if (!OpenDialog1->Execute())
        return;
    Update();

    const StringList pickedFiles = OpenDialog1->Files;
    const automation::ComPtr<shell::IShellDispatch5> shellApplication = services_.shellFactory();
    const String archivePath = toolkit::WorkFolder(services_.exeName) + String("TestA.ZIP");
    CreateEmptyZip(archivePath);
    try {
        const auto archive = shell::NameSpace(shellApplication, archivePath);
        // Each picked file is looked up in its own folder, one folder object per folder, so a
        // file from another folder is never swapped for a namesake in the first one.
        std::vector<std::pair<String, automation::ComPtr<shell::Folder>>> sources;
        auto sourceFor = [&](const String& folderPath) {
            for (const auto& [path, folder] : sources)
                if (path == folderPath)
                    return folder;
            sources.emplace_back(folderPath, shell::NameSpace(shellApplication, folderPath));
            return sources.back().second;
        };
        // Every file is looked up before the first copy is handed over: a name that its folder
        // does not hold then fails the stage while nothing is queued, so the clean-up removes the
        // archive instead of finding it held by a job that would fill it with part of the files.
        std::vector<automation::ComPtr<shell::FolderItem>> items;
        for (const String& file : pickedFiles) {
            auto item = shell::ParseName(sourceFor(SourceFolderPath(file)), NamePart(file));
            if (!item)
                throw automation::EOleException(
                    String("%1\nコピーする項目が見つかりません。").arg(file), automation::kPointer);
            items.push_back(std::move(item));
        }
        for (const auto& item : items)
            shell::CopyHere(archive, shell::AsVariant(item), 0);
    } catch (...) {
        toolkit::ShowFailureNotice(*services_.messageBoxes, this);
        RemovePath(archivePath);
    }
}

void TForm1::Button2Click(toolkit::TObject* /*Sender*/) {
    const String programFolder = ProgramFolder();
    String pickedFolder = programFolder;
    bool picked = false;
    if (services_.systemVersion().Major >= 6) {
        const auto dialog = std::make_unique<toolkit::TFileOpenDialog>();
        dialog->Options = {toolkit::TFileDialogOption::fdoPickFolders,
                           toolkit::TFileDialogOption::fdoForceFileSystem,
                           toolkit::TFileDialogOption::fdoPathMustExist};
        dialog->DefaultFolder = programFolder;
        if (dialog->Execute()) {
            Update();
            pickedFolder = dialog->FileName;
            picked = true;
        }
    } else {
        String directory = programFolder;
        if (toolkit::SelectDirectory(String("フォルダ指定"), String(), directory,
                                     toolkit::BIF_RETURNONLYFSDIRS | toolkit::BIF_NONEWFOLDERBUTTON,
                                     this)) {
            pickedFolder = directory;
            Update();
            picked = true;
        }
    }
    if (!picked)
        return;

    const automation::ComPtr<shell::IShellDispatch5> shellApplication = services_.shellFactory();
    const String archivePath = toolkit::WorkFolder(services_.exeName) + String("TestB.ZIP");
    CreateEmptyZip(archivePath);
    try {
        const auto archive = shell::NameSpace(shellApplication, archivePath);
        if (!pickedFolder.endsWith(filesystem::PathDelimiter()))
            pickedFolder += filesystem::PathDelimiter();
        const auto source = shell::NameSpace(shellApplication, pickedFolder);
        const auto items = shell::Items(source);
        shell::CopyHere(archive, shell::AsVariant(items), 0);
    } catch (...) {
        toolkit::ShowFailureNotice(*services_.messageBoxes, this);
        RemovePath(archivePath);
    }
}

void TForm1::Button3Click(toolkit::TObject* /*Sender*/) {
    OpenDialog1->InitialDir = ProgramFolder();
    OpenDialog1->DefaultExt = String("ZIP");
    OpenDialog1->Filter = String("ZIP書庫ファイル(*.ZIP)|*.ZIP");
    OpenDialog1->FileName = String();
    if (!OpenDialog1->Execute())
        return;
    Update();

    const String archivePath = OpenDialog1->FileName;
    const auto lastSeparator = archivePath.lastIndexOf(filesystem::PathDelimiter());
    const String folderPart = archivePath.left(lastSeparator + 1);
    const String name = archivePath.mid(lastSeparator + 1);
    const auto lastDot = name.lastIndexOf(String("."));
    const String baseName = lastDot < 0 ? name : name.left(lastDot);
    const String extractionFolder = folderPart + baseName + String("の解凍フォルダ");

    // The earlier folder may hold what the user put there since: it goes to the trash.
    if (filesystem::DirectoryExists(extractionFolder))
        RemovePath(extractionFolder, Removal::KeepInTrash);
    // Whatever still stands at the path now (a file in the way) is not this run's to remove.
    const bool somethingInTheWay = filesystem::SomethingAt(extractionFolder);
    filesystem::ForceDirectories(extractionFolder);
    const bool madeByThisRun = !somethingInTheWay && filesystem::DirectoryExists(extractionFolder);

    const automation::ComPtr<shell::IShellDispatch5> shellApplication = services_.shellFactory();
    try {
        const auto archive = shell::NameSpace(shellApplication, archivePath);
        const auto destination = shell::NameSpace(shellApplication, extractionFolder);
        const auto items = shell::Items(archive);
        shell::CopyHere(destination, shell::AsVariant(items), 0);
    } catch (...) {
        toolkit::ShowFailureNotice(*services_.messageBoxes, this);
        if (madeByThisRun)
            RemovePath(extractionFolder);
    }
}

void TForm1::CreateEmptyZip(const String& path) {
    // The file is cut down only once it is locked and ours, so an archive that a job is still
    // writing (and holds locked) is never touched.
    try {
        filesystem::WriteLockedFile(path, shell::EmptyArchive());
    } catch (const core::EInOutError& e) {
        throw core::EInOutError(
            String("ファイル \"%1\" を作成できません。%2").arg(path, e.Message()), e.ErrorCode());
    }
}

void TForm1::RemovePath(const String& path, Removal removal) {
    automation::ComPtr<filesystem::IFileSystem3> fileSystem = services_.fileSystemObjectFactory();
    if (!fileSystem)
        throw automation::EOleException(automation::DescribeResult(automation::kClassNotRegistered),
                                        automation::kClassNotRegistered);
    // Removed for good only where no trash can take it (none on its file system can be made, or
    // a job holds it): the removal then reports what stands in the way.
    if (removal == Removal::KeepInTrash && filesystem::MoveToTrash(path))
        return;
    // The folder first: for a folder the file step then finds nothing, and for a file the
    // folder step found nothing. A failure of the folder step skips the file step.
    automation::OleCheck(fileSystem.get(), fileSystem->DeleteFolder(path, true));
    automation::OleCheck(fileSystem.get(), fileSystem->DeleteFile(path, true));
}
