// The two file helpers of the main window on real files in temporary folders: the 22-byte empty
// archive (checked by other ZIP readers), its creation errors, the lock a writing job holds, and
// the forced removal of trees with read-only items and links, including refusals.

#include "app/unit1.h"
#include "platform/core/exceptions.h"
#include "platform/filesystem/path_lock.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using automation::HResult;

namespace {

const QByteArray kEmptyArchive(reinterpret_cast<const char*>(shell::EmptyArchive().data()),
                               qsizetype(shell::EmptyArchive().size()));

QByteArray Read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void Write(const QString& path, const QByteArray& data, QFile::Permissions permissions = {}) {
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(f.write(data), data.size());
    f.close();
    if (permissions)
        QVERIFY(f.setPermissions(permissions));
}

mode_t Mode(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool Exists(const QString& path) { // without following a link
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

QString CreationError(const QString& path, int error) {
    return QStringLiteral("ファイル \"%1\" を作成できません。%2")
        .arg(path, core::SystemErrorMessage(error));
}

// Marks a file immutable (as root, the one way besides a read-only mount to have the system
// refuse a removal); false where the file system or the capabilities do not allow it.
bool SetImmutable(const QString& path, bool on) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// A file system object that fails where it is told to and otherwise does the real work;
// counts its live instances and the calls made.
class ScriptedFileSystem : public filesystem::IFileSystem3 {
public:
    static inline int alive = 0;
    static inline int made = 0;
    ScriptedFileSystem(QStringList* calls, HResult folderResult, HResult fileResult)
        : calls_(calls), folderResult_(folderResult), fileResult_(fileResult) {
        ++alive;
        ++made;
    }
    ~ScriptedFileSystem() override { --alive; }
    HResult DeleteFolder(const QString& path, bool force) override {
        *calls_ << QStringLiteral("DeleteFolder %1 %2").arg(path).arg(force);
        if (automation::Failed(folderResult_))
            return Fail(
                folderResult_,
                QStringLiteral("フォルダ \"%1\" を削除できません。拒否されました。").arg(path));
        return real_->DeleteFolder(path, force);
    }
    HResult DeleteFile(const QString& path, bool force) override {
        *calls_ << QStringLiteral("DeleteFile %1 %2").arg(path).arg(force);
        if (automation::Failed(fileResult_))
            return Fail(
                fileResult_,
                QStringLiteral("ファイル \"%1\" を削除できません。拒否されました。").arg(path));
        return real_->DeleteFile(path, force);
    }

private:
    QStringList* calls_;
    HResult folderResult_, fileResult_;
    automation::ComPtr<filesystem::IFileSystem3> real_ = filesystem::CreateFileSystemObject();
};

} // namespace

class FileHelpersTest : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir_;
    QString In(const QString& name) const { return QDir(dir_->path()).filePath(name); }

    // The helpers of a window made with the given file system object factory.
    static void CreateEmptyZip(const QString& path) {
        TForm1 form;
        form.CreateEmptyZip(path);
    }
    static void RemovePath(const QString& path, filesystem::FileSystemObjectFactory factory = {},
                           TForm1::Removal removal = TForm1::Removal::Delete) {
        TForm1 form(TForm1Services{{}, std::move(factory), {}, {}, {}});
        form.RemovePath(path, removal);
    }

private slots:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }
    void cleanup() {
        // Give back what a test took away, so the folder can go.
        QProcess::execute("chmod", {"-R", "u+rwx", dir_->path()});
        QProcess::execute("chown", {"-R", "0", dir_->path()});
        dir_.reset();
    }

    void emptyArchiveIsTheTwentyTwoBytesOthersReadAsEmpty() {
        QVERIFY(QDir(dir_->path()).mkdir("TEMP"));
        const QString path = In("TEMP/TestA.ZIP");
        CreateEmptyZip(path);
        QCOMPARE(Read(path), kEmptyArchive);

        QProcess python;
        python.start("python3", {"-c",
                                 "import sys, zipfile\n"
                                 "z = zipfile.ZipFile(sys.argv[1])\n"
                                 "assert z.namelist() == [] and z.comment == b'', z.namelist()\n",
                                 path});
        QVERIFY(python.waitForFinished());
        QVERIFY2(python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0,
                 python.readAllStandardError().constData());

        QProcess unzip; // unzip lists it, warning (status 1) that the archive is empty
        unzip.setProcessChannelMode(QProcess::MergedChannels);
        unzip.start("unzip", {"-l", path});
        QVERIFY(unzip.waitForFinished());
        QCOMPARE(unzip.exitCode(), 1);
        QVERIFY(unzip.readAll().contains("zipfile is empty"));

        QProcess bsdtar;
        bsdtar.start("bsdtar", {"-tf", path});
        QVERIFY(bsdtar.waitForFinished());
        QCOMPARE(bsdtar.exitCode(), 0);
        QVERIFY(bsdtar.readAll().isEmpty());
    }

    void largeFileIsCutDown() {
        const QString path = In("TestA.ZIP");
        QByteArray big(8 << 20, 'x');
        big.replace(0, 4, "PK\x03\x04");
        Write(path, big);
        CreateEmptyZip(path);
        QCOMPARE(QFileInfo(path).size(), qint64(22));
        QCOMPARE(Read(path), kEmptyArchive);
    }

    void missingWorkFolderRaisesAndMakesNothing() {
        const QString path = In("TEMP/TestA.ZIP");
        try {
            CreateEmptyZip(path);
            QFAIL("no error");
        } catch (const core::EInOutError& e) {
            QCOMPARE(e.Message(), CreationError(path, ENOENT));
        }
        QVERIFY(
            QDir(dir_->path())
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
                .isEmpty());
    }

    void folderAtThePathRaises() {
        const QString path = In("TestA.ZIP");
        QVERIFY(QDir(dir_->path()).mkdir("TestA.ZIP"));
        try {
            CreateEmptyZip(path);
            QFAIL("no error");
        } catch (const core::EInOutError& e) {
            QCOMPARE(e.Message(), CreationError(path, EISDIR));
        }
    }

    // A job writing the archive holds its lock: the archive is neither truncated nor replaced.
    void lockedArchiveIsLeftAlone() {
        const QString path = In("TestA.ZIP");
        const QByteArray earlier(1000, 'j');
        Write(path, earlier);
        {
            auto lock = filesystem::PathLock::TryLock(path.toStdString());
            QVERIFY(lock && *lock);
            try {
                CreateEmptyZip(path);
                QFAIL("no error");
            } catch (const core::EInOutError& e) {
                QCOMPARE(e.Message(), QStringLiteral("ファイル \"%1\" を作成できません。%2")
                                          .arg(path, QString::fromUtf8(filesystem::BusyReason())));
            }
            QCOMPARE(Read(path), earlier);
        }
        CreateEmptyZip(path); // once the job is done
        QCOMPARE(Read(path), kEmptyArchive);
    }

    // A write that stops short (here at the file size limit) is an error, not a short archive.
    void shortWriteRaises() {
        const QString path = In("TestA.ZIP");
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 10;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        QString message;
        try {
            CreateEmptyZip(path);
        } catch (const core::EInOutError& e) {
            message = e.Message();
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        QCOMPARE(message, CreationError(path, EFBIG));
    }

    void treeWithReadOnlyItemsAndLinksGoesTargetsStay() {
        const QString root = In("tree");
        const QString outside = In("outside");
        QDir d(dir_->path());
        QVERIFY(d.mkpath("tree/sub/deeper") && d.mkpath("tree/locked") &&
                d.mkpath("outside/inner"));
        const auto readOnly = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
        Write(root + "/a.txt", "a", readOnly);
        Write(root + "/sub/b.txt", "b", readOnly);
        Write(root + "/sub/deeper/c.txt", "c");
        Write(root + "/locked/d.txt", "d", readOnly);
        Write(outside + "/keep.txt", "keep", readOnly);
        Write(outside + "/inner/deep.txt", "deep");
        QVERIFY(QFile::link(outside, root + "/folder-link"));
        QVERIFY(QFile::link(outside + "/keep.txt", root + "/sub/file-link"));
        QVERIFY(QFile::link(root + "/nowhere", root + "/broken-link"));
        // Read-only folders, one not even readable.
        QVERIFY(QFile::setPermissions(root + "/sub", readOnly | QFile::ExeOwner));
        QVERIFY(QFile::setPermissions(root + "/sub/deeper", {}));
        QVERIFY(QFile::setPermissions(root + "/locked", readOnly | QFile::ExeOwner));
        const mode_t outsideMode = Mode(outside);

        RemovePath(root);
        QVERIFY(!Exists(root));
        QCOMPARE(Read(outside + "/keep.txt"), QByteArray("keep"));
        QCOMPARE(Read(outside + "/inner/deep.txt"), QByteArray("deep"));
        QCOMPARE(Mode(outside), outsideMode); // nothing done to a link's target
        QCOMPARE(Mode(outside + "/keep.txt"), mode_t(0444));
    }

    // Where permission bits do refuse (any user but root), force still removes read-only and
    // unreadable folders and files, as their owner. Run as the user nobody in a child process.
    void ownerWithoutRootRightsRemovesReadOnlyItems() {
        if (::geteuid() != 0)
            QSKIP("needs root to become another user");
        constexpr uid_t nobody = 65534;
        const QString root = In("tree");
        QDir d(dir_->path());
        QVERIFY(d.mkpath("tree/ro/unreadable") && d.mkpath("tree/plain"));
        Write(root + "/ro/unreadable/x", "x");
        Write(root + "/ro/f", "f", QFile::ReadOwner);
        Write(root + "/plain/g", "g", QFile::ReadOwner);
        QCOMPARE(QProcess::execute("chown", {"-R", QString::number(nobody), root}), 0);
        QVERIFY(::chmod(QFile::encodeName(dir_->path()).constData(), 0777) == 0);
        QVERIFY(::chmod(QFile::encodeName(root + "/ro/unreadable").constData(), 0) == 0);
        QVERIFY(::chmod(QFile::encodeName(root + "/ro").constData(), 0555) == 0);
        const QByteArray rootName = QFile::encodeName(root);
        auto runAsNobody = [&](bool force) {
            const pid_t child = ::fork();
            if (child == 0) {
                if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                    ::_exit(3);
                filesystem::FileSystemObject fso;
                const HResult hr = fso.DeleteFolder(QFile::decodeName(rootName), force);
                struct stat st {};
                ::_exit(automation::Succeeded(hr) && ::lstat(rootName.constData(), &st) != 0 ? 0
                        : automation::Failed(hr)                                             ? 1
                                                                                             : 2);
            }
            int status = -1;
            ::waitpid(child, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        };
        QCOMPARE(runAsNobody(false), 1); // without force the read-only folder refuses
        QVERIFY(Exists(root + "/ro/f"));
        QCOMPARE(runAsNobody(true), 0);
        QVERIFY(!Exists(root));
    }

    void linkAtThePathGoesAsALink() {
        QVERIFY(QDir(dir_->path()).mkpath("target/inner"));
        Write(In("target/inner/x.txt"), "x");
        // Also written with a trailing separator, which would make the system follow it.
        for (const char* spelling : {"link", "link/"}) {
            QVERIFY(QFile::link(In("target"), In("link")));
            RemovePath(In(spelling));
            QVERIFY2(!Exists(In("link")), spelling);
            QCOMPARE(Read(In("target/inner/x.txt")), QByteArray("x"));
        }
    }

    void readOnlyFileGoes() {
        Write(In("ro.zip"), "data", QFile::ReadOwner);
        RemovePath(In("ro.zip"));
        QVERIFY(!Exists(In("ro.zip")));
    }

    void nothingAtThePathThenASecondCall() {
        Write(In("neighbour"), "n");
        RemovePath(In("missing"));
        RemovePath(In("missing/below"));
        QVERIFY(QDir(dir_->path()).mkpath("gone/x"));
        RemovePath(In("gone"));
        QVERIFY(!Exists(In("gone")));
        RemovePath(In("gone")); // the second call finds nothing, which is no error
        QCOMPARE(QDir(dir_->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{"neighbour"});
    }

    // Through the seam: each call makes its own object, the folder step comes first, a
    // refusal raises with the object's description and the file stays.
    void refusalRaisesWithTheDescriptionAndKeepsTheFile() {
        const QString path = In("TestA.ZIP");
        Write(path, "kept");
        QStringList calls;
        auto factory = [&](HResult folderResult, HResult fileResult) {
            return [&calls, folderResult,
                    fileResult]() -> automation::ComPtr<filesystem::IFileSystem3> {
                return automation::MakeObject<ScriptedFileSystem>(&calls, folderResult, fileResult);
            };
        };
        ScriptedFileSystem::made = 0;
        try {
            RemovePath(path, factory(automation::kOk, automation::kAccessDenied));
            QFAIL("no error");
        } catch (const automation::EOleException& e) {
            QCOMPARE(
                e.Message(),
                QStringLiteral("ファイル \"%1\" を削除できません。拒否されました。").arg(path));
            QCOMPARE(e.ErrorCode(), automation::kAccessDenied);
        }
        QCOMPARE(Read(path), QByteArray("kept"));
        QCOMPARE(calls, (QStringList{"DeleteFolder " + path + " 1", "DeleteFile " + path + " 1"}));

        calls.clear();
        QVERIFY_THROWS_EXCEPTION(automation::EOleException,
                                 RemovePath(path, factory(automation::kFail, automation::kOk)));
        QCOMPARE(calls, QStringList{"DeleteFolder " + path + " 1"}); // no file step after it
        QCOMPARE(Read(path), QByteArray("kept"));

        calls.clear();
        RemovePath(path, factory(automation::kOk, automation::kOk));
        QVERIFY(!Exists(path));
        QCOMPARE(ScriptedFileSystem::made, 3);
        QCOMPARE(ScriptedFileSystem::alive, 0); // each released before its call returned
    }

    void objectThatCannotBeMadeRaisesAndRemovesNothing() {
        Write(In("f"), "f");
        QVERIFY_THROWS_EXCEPTION(automation::EOleException, RemovePath(In("f"), [] {
                                     return automation::ComPtr<filesystem::IFileSystem3>();
                                 }));
        QVERIFY(Exists(In("f")));
    }

    // The system itself refusing: an immutable file inside the tree. The error names the item
    // and the reason; what could not be removed stays.
    void systemRefusalNamesTheItem() {
        QVERIFY(QDir(dir_->path()).mkpath("tree/sub"));
        const QString stuck = In("tree/sub/stuck.txt");
        Write(stuck, "stuck");
        if (!SetImmutable(stuck, true))
            QSKIP("this file system or these capabilities cannot make a file immutable");
        QString message;
        try {
            RemovePath(In("tree"));
        } catch (const automation::EOleException& e) {
            message = e.Message();
        }
        const bool stillThere = Exists(stuck);
        SetImmutable(stuck, false);
        QCOMPARE(message, QStringLiteral("ファイル \"%1\" を削除できません。%2")
                              .arg(stuck, core::SystemErrorMessage(EPERM)));
        QVERIFY(stillThere);
    }

    // Kept in the trash where one can take it, removed for good where none can (a file stands
    // where the home trash would be made); either way nothing is left at the path, read-only
    // items included, and the file system object is made first, as for every removal.
    void keptInTheTrashElseRemoved_data() {
        QTest::addColumn<bool>("trashUsable");
        QTest::newRow("a trash takes it") << true;
        QTest::newRow("no trash can") << false;
    }
    void keptInTheTrashElseRemoved() {
        QFETCH(bool, trashUsable);
        const QString dataHome = In("data");
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
        QVERIFY(QDir().mkpath(dataHome));
        if (!trashUsable)
            Write(dataHome + "/Trash", "in the way");
        const QString folder = In("photosの解凍フォルダ");
        QVERIFY(QDir().mkpath(folder + "/sub"));
        Write(folder + "/sub/mine.txt", "the user's own", QFile::ReadOwner);
        ::chmod(QFile::encodeName(folder + "/sub").constData(), 0500);
        RemovePath(folder, {}, TForm1::Removal::KeepInTrash);
        QVERIFY(!Exists(folder));
        if (trashUsable)
            QCOMPARE(Read(dataHome + "/Trash/files/photosの解凍フォルダ/sub/mine.txt"),
                     QByteArray("the user's own"));
        else
            QCOMPARE(Read(dataHome + "/Trash"), QByteArray("in the way"));

        Write(In("f"), "f");
        QVERIFY_THROWS_EXCEPTION(automation::EOleException,
                                 RemovePath(
                                     In("f"),
                                     [] { return automation::ComPtr<filesystem::IFileSystem3>(); },
                                     TForm1::Removal::KeepInTrash));
        QVERIFY(Exists(In("f")));
    }

    // A job writing the path holds its lock: removing it raises and leaves it.
    void pathHeldByAJobIsRefused() {
        Write(In("TestB.ZIP"), "job");
        QVERIFY(QDir(dir_->path()).mkpath("x の解凍フォルダ/inner"));
        for (const QString& name :
             {QStringLiteral("TestB.ZIP"), QStringLiteral("x の解凍フォルダ")}) {
            auto lock = filesystem::PathLock::TryLock(In(name).toStdString());
            QVERIFY(lock && *lock);
            try {
                RemovePath(In(name));
                QFAIL("no error");
            } catch (const automation::EOleException& e) {
                QVERIFY2(e.Message().contains(In(name)) &&
                             e.Message().contains(QString::fromUtf8(filesystem::BusyReason())),
                         qPrintable(e.Message()));
            }
            QVERIFY(Exists(In(name)));
        }
        QVERIFY(Exists(In("x の解凍フォルダ/inner")));
    }
};

PROJECT1_TEST_MAIN(FileHelpersTest, "/opt/Project1/Project1")
#include "tst_file_helpers.moc"
