// The desktop's trash on real file systems: a folder with the user's files moved into the home
// trash with its record (where it came from, when it went), names that clash given their own, a
// link moved as the link, a path a job holds left alone; and on a file system of its own (a
// tmpfs) the trash at that file system's top, with the rules for a shared one, and no trash at
// all where none can be made.

#include "platform/filesystem/path_lock.h"
#include "platform/filesystem/trash.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void Write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(data);
}

QByteArray Read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

QStringList Entries(const QString& folder) {
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// A trash record as the desktop reads it back.
struct Record {
    QString path; // decoded
    QDateTime deleted;
    bool wellFormed = false;
};

Record ReadRecord(const QString& file) {
    const QList<QByteArray> lines = Read(file).split('\n');
    Record record;
    // Exactly the header and the two keys, each once, and the final line break.
    if (lines.size() != 4 || lines[0] != "[Trash Info]" || !lines[1].startsWith("Path=") ||
        !lines[2].startsWith("DeletionDate=") || !lines[3].isEmpty())
        return record;
    const QByteArray encoded = lines[1].mid(5);
    record.path = QFile::decodeName(QByteArray::fromPercentEncoding(encoded));
    // Nothing but unreserved characters, '/' and escapes stays unescaped.
    for (const char c : encoded)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) &&
            !QByteArray("-._~/%").contains(c))
            return record;
    record.deleted = QDateTime::fromString(QString::fromLatin1(lines[2].mid(13)),
                                           QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    record.wellFormed = record.deleted.isValid();
    return record;
}

QDateTime NowToTheSecond() {
    const QDateTime now = QDateTime::currentDateTime();
    return now.addMSecs(-now.time().msec());
}

mode_t ModeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

const QString kName = QStringLiteral("photosの解凍フォルダ");

} // namespace

class TrashTest : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    QString In(const QString& relative) const { return QDir(root_.path()).filePath(relative); }
    QString Home() const { return In("data/Trash"); }
    QString OtherFileSystem() const { return qEnvironmentVariable("PROJECT1_TEST_TMPFS"); }

private slots:
    void init() {
        QVERIFY(root_.isValid());
        // A data folder that does not exist yet: the trash makes what it needs.
        qputenv("XDG_DATA_HOME", QFile::encodeName(In("data")));
    }
    void cleanup() {
        QDir(root_.path()).removeRecursively();
        QDir().mkpath(root_.path());
        if (!OtherFileSystem().isEmpty())
            for (const QString& name : Entries(OtherFileSystem())) {
                const QString path = OtherFileSystem() + "/" + name;
                ::chmod(QFile::encodeName(path).constData(), 0700);
                QFileInfo(path).isSymLink() || QFileInfo(path).isFile()
                    ? void(QFile::remove(path))
                    : void(QDir(path).removeRecursively());
            }
    }

    void folderGoesToTheHomeTrashWithItsRecord() {
        const QString folder = In("data dir/" + kName);
        Write(folder + "/mine.txt", "the user's own");
        Write(folder + "/sub/edited.txt", "an edit");
        const QDateTime before = NowToTheSecond();
        QVERIFY(filesystem::MoveToTrash(folder));
        const QDateTime after = QDateTime::currentDateTime();
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(Entries(Home() + "/files"), QStringList{kName});
        QCOMPARE(Read(Home() + "/files/" + kName + "/mine.txt"), QByteArray("the user's own"));
        QCOMPARE(Read(Home() + "/files/" + kName + "/sub/edited.txt"), QByteArray("an edit"));
        QCOMPARE(Entries(Home() + "/info"), QStringList{kName + ".trashinfo"});
        const Record record = ReadRecord(Home() + "/info/" + kName + ".trashinfo");
        QVERIFY2(record.wellFormed, Read(Home() + "/info/" + kName + ".trashinfo").constData());
        QCOMPARE(record.path, QFileInfo(In("data dir")).canonicalFilePath() + "/" + kName);
        QVERIFY2(before <= record.deleted && record.deleted <= after,
                 qPrintable(record.deleted.toString(Qt::ISODate)));
        // The trash the desktop would make: for the user alone.
        for (const QString& made : {Home(), Home() + "/files", Home() + "/info"})
            QCOMPARE(ModeOf(made), mode_t(0700));
    }

    // The same name again, a record whose item is gone and an item whose record is gone: each
    // item gets a name no one holds, and what was there stays.
    void clashingNamesGetTheirOwn() {
        Write(Home() + "/info/" + kName + ".2.trashinfo", "[Trash Info]\nPath=/elsewhere\n");
        Write(Home() + "/files/" + kName + ".3/left.txt", "left");
        QStringList origins;
        const QStringList wheres{"first", "second", "third"};
        for (const QString& where : wheres) {
            const QString folder = In(where + "/" + kName);
            Write(folder + "/" + where + ".txt", where.toUtf8());
            QVERIFY(filesystem::MoveToTrash(folder));
            origins << QFileInfo(In(where)).canonicalFilePath() + "/" + kName;
        }
        const QStringList names{kName, kName + ".4", kName + ".5"};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(Read(Home() + "/files/" + names[i] + "/" + wheres[i] + ".txt"),
                     wheres[i].toUtf8());
            QCOMPARE(ReadRecord(Home() + "/info/" + names[i] + ".trashinfo").path, origins[i]);
        }
        QCOMPARE(Read(Home() + "/info/" + kName + ".2.trashinfo"),
                 QByteArray("[Trash Info]\nPath=/elsewhere\n"));
        QCOMPARE(Read(Home() + "/files/" + kName + ".3/left.txt"), QByteArray("left"));
        QVERIFY(!QFileInfo::exists(Home() + "/files/" + kName + ".2"));
    }

    void linkGoesAsTheLink() {
        Write(In("precious/keep.txt"), "kept");
        QVERIFY(QDir().mkpath(In("data dir")));
        QVERIFY(QFile::link(In("precious"), In("data dir/" + kName)));
        QVERIFY(filesystem::MoveToTrash(In("data dir/" + kName)));
        QVERIFY(QFileInfo(Home() + "/files/" + kName).isSymLink());
        QCOMPARE(Read(In("precious/keep.txt")), QByteArray("kept"));
    }

    // Nothing to take, or a job writing it: the item stays and the trash is not touched.
    void nothingThereOrHeldByAJobStays() {
        QVERIFY(!filesystem::MoveToTrash(In("missing")));
        const QString folder = In("data dir/" + kName);
        Write(folder + "/part.txt", "being written");
        const std::optional<filesystem::PathLock> job =
            filesystem::PathLock::TryLock(QFile::encodeName(folder).toStdString());
        QVERIFY(job.has_value());
        QVERIFY(!filesystem::MoveToTrash(folder));
        QCOMPARE(Read(folder + "/part.txt"), QByteArray("being written"));
        QVERIFY(!QFileInfo::exists(Home() + "/files/" + kName));
    }

    // A home trash that cannot be made (a file in its way): no trash takes the item, and none is
    // made at the top of the home file system in its stead.
    void unusableHomeTrashLeavesItInPlace() {
        Write(Home(), "a file in the way");
        const QString folder = In("data dir/" + kName);
        Write(folder + "/mine.txt", "the user's own");
        QVERIFY(!filesystem::MoveToTrash(folder));
        QCOMPARE(Read(folder + "/mine.txt"), QByteArray("the user's own"));
        QCOMPARE(Read(Home()), QByteArray("a file in the way"));
    }

    // The folder on another file system than the home trash: that file system's own trash, at
    // its top, with the record relative to it; the home trash is never made for it.
    void otherFileSystemUsesItsOwnTrash_data() {
        QTest::addColumn<QString>("shared"); // how $topdir/.Trash stands: none, sticky, plain, link
        QTest::addColumn<QString>("trash");  // where the item goes, relative to the top
        const QString uid = QString::number(::getuid());
        QTest::newRow("no shared trash") << "none"
                                         << ".Trash-" + uid;
        QTest::newRow("a shared trash with the sticky bit") << "sticky"
                                                            << ".Trash/" + uid;
        QTest::newRow("a shared trash without it") << "plain"
                                                   << ".Trash-" + uid;
        QTest::newRow("a link to a sticky folder") << "link"
                                                   << ".Trash-" + uid;
    }
    void otherFileSystemUsesItsOwnTrash() {
        QFETCH(QString, shared);
        QFETCH(QString, trash);
        const QString top = OtherFileSystem();
        if (top.isEmpty())
            QSKIP("needs a file system of its own: a tmpfs, mounted as root in a mount namespace");
        struct stat home {
        }, other{};
        QVERIFY(::stat(QFile::encodeName(root_.path()).constData(), &home) == 0);
        QVERIFY(::stat(QFile::encodeName(top).constData(), &other) == 0);
        QVERIFY(home.st_dev != other.st_dev);
        const QByteArray sharedPath = QFile::encodeName(top + "/.Trash");
        if (shared == "sticky" || shared == "plain")
            QVERIFY(::mkdir(sharedPath.constData(), shared == "sticky" ? 01777 : 0777) == 0 &&
                    ::chmod(sharedPath.constData(), shared == "sticky" ? 01777 : 0777) == 0);
        if (shared == "link") {
            QVERIFY(::mkdir(QFile::encodeName(top + "/sticky").constData(), 01777) == 0);
            QVERIFY(QFile::link(top + "/sticky", top + "/.Trash"));
        }
        const QString folder = top + "/archives/" + kName;
        Write(folder + "/mine.txt", "the user's own");
        QVERIFY(filesystem::MoveToTrash(folder));
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(Read(top + "/" + trash + "/files/" + kName + "/mine.txt"),
                 QByteArray("the user's own"));
        const Record record = ReadRecord(top + "/" + trash + "/info/" + kName + ".trashinfo");
        QVERIFY(record.wellFormed);
        QCOMPARE(record.path, "archives/" + kName);
        QCOMPARE(ModeOf(top + "/" + trash), mode_t(0700));
        QVERIFY(!QFileInfo::exists(Home()));
        if (shared == "link")
            QVERIFY(Entries(top + "/sticky").isEmpty());
    }

    // No trash can take it: no shared trash and the user's own cannot be made there.
    void noTrashLeavesItInPlace() {
        const QString top = OtherFileSystem();
        if (top.isEmpty())
            QSKIP("needs a file system of its own: a tmpfs, mounted as root in a mount namespace");
        Write(top + "/.Trash-" + QString::number(::getuid()), "a file in the way");
        const QString folder = top + "/" + kName;
        Write(folder + "/mine.txt", "the user's own");
        QVERIFY(!filesystem::MoveToTrash(folder));
        QCOMPARE(Read(folder + "/mine.txt"), QByteArray("the user's own"));
        QVERIFY(!QFileInfo::exists(Home()));
    }
};

QTEST_GUILESS_MAIN(TrashTest)
#include "tst_trash.moc"
