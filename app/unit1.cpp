#include "app/unit1.h"

#include "platform/core/exceptions.h"
#include "platform/filesystem/path_lock.h"
#include "platform/filesystem/trash.h"
#include "platform/toolkit/application.h"
#include "platform/toolkit/folder_dialogs.h"
#include "platform/toolkit/guarded.h"
#include "platform/toolkit/work_folder.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPalette>
#include <QPushButton>
#include <cerrno>
#include <cstdint>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QFont WindowFont() {
    // Tahoma 11 pixels high; where it is missing, a font that holds the Japanese captions.
    QFont font(QStringLiteral("Tahoma"));
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Noto Sans CJK JP"),
                      QStringLiteral("Noto Sans JP")});
    font.setPixelSize(11);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

constexpr QChar kSeparator = QLatin1Char('/');

// The folder a picked file lies in: without its trailing separator, except for the root.
QString SourceFolderPath(const QString& file) {
    const qsizetype last = file.lastIndexOf(kSeparator);
    const QString folder = file.left(last);
    if (folder.isEmpty() || folder.endsWith(kSeparator) || folder.endsWith(QLatin1Char(':')))
        return file.left(last + 1);
    return folder;
}

QString NamePart(const QString& path) {
    return path.mid(path.lastIndexOf(kSeparator) + 1);
}

[[noreturn]] void RaiseCreationError(const QString& path, const QString& reason, int error) {
    throw core::EInOutError(
        QStringLiteral("ファイル \"%1\" を作成できません。%2").arg(path, reason), error);
}

} // namespace

TForm1::TForm1(TForm1Services services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
    if (!services_.shellFactory)
        services_.shellFactory = shell::CreateShellApplication;
    if (!services_.fileSystemObjectFactory)
        services_.fileSystemObjectFactory = filesystem::CreateFileSystemObject;
    if (!services_.messageBoxes)
        services_.messageBoxes =
            toolkit::Application ? toolkit::Application->Boxes() : toolkit::CreateQtMessageBoxes();
    if (!services_.systemVersion)
        services_.systemVersion = toolkit::CurrentSystemVersion;
    if (services_.exeName.isEmpty())
        services_.exeName = toolkit::Application ? toolkit::Application->ExeName()
                                                 : QCoreApplication::applicationFilePath();

    setupUi(this);
    // A resizable frame with the system menu and the close box only.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    const QFont font = WindowFont();
    setFont(font);
    // Dialogs and boxes take the window's font too.
    QApplication::setFont(font);
    resize(334, 132);
    OpenDialog1 = new toolkit::TOpenDialog(this);
    // The first control in tab order has the focus when the window is first activated.
    Button1->setFocus(Qt::OtherFocusReason);

    connect(Button1, &QPushButton::clicked, this,
            toolkit::Guarded([this] { Button1Click(Button1); }));
    connect(Button2, &QPushButton::clicked, this,
            toolkit::Guarded([this] { Button2Click(Button2); }));
    connect(Button3, &QPushButton::clicked, this,
            toolkit::Guarded([this] { Button3Click(Button3); }));
}

QString TForm1::ProgramFolder() const {
    return services_.exeName.left(services_.exeName.lastIndexOf(kSeparator) + 1);
}

void TForm1::Button1Click(QObject* /*Sender*/) {
    const QString programFolder = ProgramFolder();
    OpenDialog1->Options << toolkit::TOpenOption::ofAllowMultiSelect;
    OpenDialog1->InitialDir = programFolder;
    OpenDialog1->Filter = QString();
    OpenDialog1->FileName = QString();
    if (!OpenDialog1->Execute())
        return;
    Update();

    const QStringList pickedFiles = OpenDialog1->Files;
    const automation::ComPtr<shell::IShellDispatch5> shellApplication = services_.shellFactory();
    const QString archivePath =
        toolkit::WorkFolder(services_.exeName) + QStringLiteral("TestA.ZIP");
    CreateEmptyZip(archivePath);
    try {
        const auto archive = shell::NameSpace(shellApplication, archivePath);
        // Each picked file is looked up in its own folder, one folder object per folder, so a
        // file from another folder is never swapped for a namesake in the first one.
        std::vector<std::pair<QString, automation::ComPtr<shell::Folder>>> sources;
        auto sourceFor = [&](const QString& folderPath) {
            for (const auto& [path, folder] : sources)
                if (path == folderPath)
                    return folder;
            sources.emplace_back(folderPath, shell::NameSpace(shellApplication, folderPath));
            return sources.back().second;
        };
        // Every file is looked up before the first copy is handed over: a name that its folder
        // does not hold then fails the stage while nothing is queued, so the clean-up removes the
        // archive instead of finding it held by a job that would fill it with part of the files.
        const qsizetype count = pickedFiles.size();
        std::vector<automation::ComPtr<shell::FolderItem>> items;
        for (qsizetype i = 0; i < count; ++i) {
            const QString& file = pickedFiles[i];
            auto item = shell::ParseName(sourceFor(SourceFolderPath(file)), NamePart(file));
            if (!item)
                throw automation::EOleException(
                    QStringLiteral("%1\nコピーする項目が見つかりません。").arg(file),
                    automation::kPointer);
            items.push_back(std::move(item));
        }
        for (const auto& item : items)
            shell::CopyHere(archive, shell::AsVariant(item), 0);
    } catch (...) {
        toolkit::ShowFailureNotice(*services_.messageBoxes, this);
        RemovePath(archivePath);
    }
}

void TForm1::Button2Click(QObject* /*Sender*/) {
    const QString programFolder = ProgramFolder();
    QString pickedFolder = programFolder;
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
        QString directory = programFolder;
        if (toolkit::SelectDirectory(QStringLiteral("フォルダ指定"), QString(), directory,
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
    const QString archivePath =
        toolkit::WorkFolder(services_.exeName) + QStringLiteral("TestB.ZIP");
    CreateEmptyZip(archivePath);
    try {
        const auto archive = shell::NameSpace(shellApplication, archivePath);
        if (!pickedFolder.endsWith(kSeparator))
            pickedFolder += kSeparator;
        const auto source = shell::NameSpace(shellApplication, pickedFolder);
        const auto items = shell::Items(source);
        shell::CopyHere(archive, shell::AsVariant(items), 0);
    } catch (...) {
        toolkit::ShowFailureNotice(*services_.messageBoxes, this);
        RemovePath(archivePath);
    }
}

void TForm1::Button3Click(QObject* /*Sender*/) {
    OpenDialog1->InitialDir = ProgramFolder();
    OpenDialog1->DefaultExt = QStringLiteral("ZIP");
    OpenDialog1->Filter = QStringLiteral("ZIP書庫ファイル(*.ZIP)|*.ZIP");
    OpenDialog1->FileName = QString();
    if (!OpenDialog1->Execute())
        return;
    Update();

    const QString archivePath = OpenDialog1->FileName;
    const qsizetype lastSeparator = archivePath.lastIndexOf(kSeparator);
    const QString folderPart = archivePath.left(lastSeparator + 1);
    const QString name = archivePath.mid(lastSeparator + 1);
    const qsizetype lastDot = name.lastIndexOf(QLatin1Char('.'));
    const QString baseName = lastDot < 0 ? name : name.left(lastDot);
    const QString extractionFolder = folderPart + baseName + QStringLiteral("の解凍フォルダ");

    // The earlier folder may hold what the user put there since: it goes to the trash.
    if (QFileInfo(extractionFolder).isDir())
        RemovePath(extractionFolder, Removal::KeepInTrash);
    // Whatever still stands at the path now (a file in the way) is not this run's to remove.
    const bool somethingInTheWay =
        QFileInfo(extractionFolder).exists() || QFileInfo(extractionFolder).isSymLink();
    QDir().mkpath(extractionFolder);
    const bool madeByThisRun = !somethingInTheWay && QFileInfo(extractionFolder).isDir();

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

void TForm1::CreateEmptyZip(const QString& path) {
    const QByteArray name = QFile::encodeName(path);

    int fd = -1;
    auto fail = [&](int error, const QString& reason) {
        if (fd >= 0)
            ::close(fd);
        RaiseCreationError(path, reason, error);
    };
    auto failWithErrno = [&] {
        const int error = errno;
        fail(error, core::SystemErrorMessage(error));
    };
    // The file is cut down only once it is locked and ours, so an archive that a job is still
    // writing (and holds locked) is never touched.
    try {
        fd = filesystem::PathLock::CreateAndLock(name.constData()).Release();
    } catch (const core::EInOutError& e) {
        fail(e.ErrorCode(), e.Message());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        failWithErrno();
    if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0)
        failWithErrno();
    const std::span<const std::uint8_t> record = shell::EmptyArchive();
    size_t written = 0;
    while (written < record.size()) {
        const ssize_t n = ::write(fd, record.data() + written, record.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failWithErrno();
        if (n == 0)
            fail(EIO, core::SystemErrorMessage(EIO));
        written += static_cast<size_t>(n);
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0)
        failWithErrno();
}

void TForm1::RemovePath(const QString& path, Removal removal) {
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
