#include "app/unit1.h"

#include "platform/core/exceptions.h"
#include "platform/filesystem/path_lock.h"
#include "platform/toolkit/application.h"

#include <QApplication>
#include <QFile>
#include <QPalette>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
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
}

void TForm1::CreateEmptyZip(const QString& path) {
    // One end of central directory record: no entries, no comment.
    const std::array<unsigned char, 22> record{0x50, 0x4B, 0x05, 0x06};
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
    for (int attempt = 0;; ++attempt) {
        // Not O_TRUNC: the file is cut down only once it is locked and ours, so an archive that
        // a job is still writing (and holds locked) is never touched.
        fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0)
            failWithErrno();
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                failWithErrno();
            fail(EBUSY, QString::fromUtf8(filesystem::BusyReason()));
        }
        // A job may have renamed a finished archive over the path between open and flock:
        // then the lock is on a file no longer there, and the new one must be locked instead.
        struct stat held {
        }, now{};
        if (::fstat(fd, &held) != 0)
            failWithErrno();
        if (::stat(name.constData(), &now) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino)
            break;
        ::close(fd);
        fd = -1;
        if (attempt == 8)
            fail(EBUSY, QString::fromUtf8(filesystem::BusyReason()));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        failWithErrno();
    if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0)
        failWithErrno();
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

void TForm1::RemovePath(const QString& path) {
    automation::ComPtr<filesystem::IFileSystem3> fileSystem = services_.fileSystemObjectFactory();
    if (!fileSystem)
        throw automation::EOleException(automation::DescribeResult(automation::kClassNotRegistered),
                                        automation::kClassNotRegistered);
    // The folder first: for a folder the file step then finds nothing, and for a file the
    // folder step found nothing. A failure of the folder step skips the file step.
    automation::OleCheck(fileSystem.get(), fileSystem->DeleteFolder(path, true));
    automation::OleCheck(fileSystem.get(), fileSystem->DeleteFile(path, true));
}
