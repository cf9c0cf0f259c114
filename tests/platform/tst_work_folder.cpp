// The work folder: beside a program whose folder the user can write, as it always was, and
// never made there; for an installed copy, whose folder the user cannot write, the user's own
// under the data folder of the desktop's base directories, made when first asked for.

#include "platform/toolkit/work_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

class WorkFolderTest : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    QString In(const QString& relative) const { return QDir(root_.path()).filePath(relative); }

    // A folder this user cannot write: a read-only file system for root (who writes every
    // folder whatever its mode), a folder without write permission for anyone else.
    QString ReadOnlyProgramFolder() {
        if (::geteuid() == 0)
            return qEnvironmentVariable("PROJECT1_TEST_READONLY");
        const QString folder = In("installed/bin");
        QDir().mkpath(folder);
        QFile(folder + "/Project1").open(QIODevice::WriteOnly);
        ::chmod(QFile::encodeName(folder).constData(), 0555);
        return folder;
    }

private slots:
    void init() {
        QVERIFY(root_.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(In("data")));
        qputenv("HOME", QFile::encodeName(In("home")));
    }
    void cleanup() {
        ::chmod(QFile::encodeName(In("installed/bin")).constData(), 0755);
        QDir(root_.path()).removeRecursively();
        QDir().mkpath(root_.path());
    }

    // A copy run from its own folder: TEMP beside it, whether it is there or not, and nothing
    // made anywhere.
    void writableFolderKeepsItBeside() {
        QDir().mkpath(In("portable"));
        QCOMPARE(toolkit::WorkFolder(In("portable/Project1")), In("portable/TEMP/"));
        QVERIFY(!QFileInfo::exists(In("portable/TEMP")));
        QDir().mkpath(In("portable/TEMP"));
        QCOMPARE(toolkit::WorkFolder(In("portable/Project1")), In("portable/TEMP/"));
        QVERIFY(!QFileInfo::exists(In("data")));
    }

    // An installed copy: the user's own folder, made at the first call, the same at the next;
    // the data folder from XDG_DATA_HOME where it is an absolute path, else ~/.local/share.
    void readOnlyFolderUsesTheUsersOwn_data() {
        QTest::addColumn<QByteArray>("dataHome"); // XDG_DATA_HOME; null: unset
        QTest::addColumn<QString>("expected");    // relative to the temporary folder
        const QString own = "/io.github.project1.Project1/TEMP/";
        QTest::newRow("XDG_DATA_HOME") << QByteArray("data") << "data" + own;
        QTest::newRow("unset") << QByteArray() << "home/.local/share" + own;
        QTest::newRow("relative, so ignored")
            << QByteArray("relative/data") << "home/.local/share" + own;
    }
    void readOnlyFolderUsesTheUsersOwn() {
        QFETCH(QByteArray, dataHome);
        QFETCH(QString, expected);
        const QString folder = ReadOnlyProgramFolder();
        if (folder.isEmpty())
            QSKIP("root writes every folder: needs a read-only file system, mounted as root in a "
                  "mount namespace");
        QVERIFY(::access(QFile::encodeName(folder).constData(), W_OK) != 0);
        if (dataHome.isNull())
            qunsetenv("XDG_DATA_HOME");
        else if (!dataHome.startsWith('/'))
            qputenv("XDG_DATA_HOME", dataHome);
        if (dataHome == "data")
            qputenv("XDG_DATA_HOME", QFile::encodeName(In("data")));
        QVERIFY(!QFileInfo::exists(In(expected)));
        QCOMPARE(toolkit::WorkFolder(folder + "/Project1"), In(expected));
        QVERIFY(QFileInfo(In(expected)).isDir());
        QCOMPARE(toolkit::WorkFolder(folder + "/Project1"), In(expected));
        QVERIFY(!QFileInfo::exists(folder + "/TEMP"));
    }
};

QTEST_GUILESS_MAIN(WorkFolderTest)
#include "tst_work_folder.moc"
