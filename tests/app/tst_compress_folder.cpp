// Button2, compress a folder, through the real window: the picker the system's version chooses,
// where it opens at every run, the picked folder's entries (not the folder) at the archive's top
// level, the work folder itself picked, the work folder missing, a cancel.

#include "command_fixture.h"
#include "test_main.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QTreeView>

using check::Entries;
using check::Write;

namespace {

QStringList EntriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

// Confirms what the folder browser has selected, with its OK button.
void ConfirmBrowser(QWidget* browser) {
    auto* buttons = browser->findChild<QDialogButtonBox*>();
    QVERIFY(buttons);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    QTRY_VERIFY(ok->isEnabled());
    QTest::mouseClick(ok, Qt::LeftButton);
}

} // namespace

class CompressFolderTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { check::EndLeftovers(); }

    // Below major version 6 the older folder browser, from 6.0 on the modern picker; either
    // opens on the program folder, and a cancel writes nothing and calls no shell.
    void pickerByVersion_data() {
        QTest::addColumn<int>("major");
        QTest::addColumn<int>("minor");
        QTest::addColumn<QString>("picker");
        QTest::newRow("5.1") << 5 << 1 << "FolderBrowser";
        QTest::newRow("6.0") << 6 << 0 << "FileOpenDialog";
        QTest::newRow("10.0") << 10 << 0 << "FileOpenDialog";
    }
    void pickerByVersion() {
        QFETCH(int, major);
        QFETCH(int, minor);
        QFETCH(QString, picker);
        CommandFixture fixture(ShellKind::Recording, true, {major, minor});
        Write(fixture.ArchiveB(), "an earlier archive");
        QString opened, instruction;
        bool editBox = true;
        QWidget* owner = nullptr;
        auto user = fixture.Click(
            fixture.form->Button2, {[&](QWidget* w) {
                owner = w->parentWidget();
                editBox = !w->findChildren<QLineEdit*>().isEmpty();
                if (auto* d = qobject_cast<QFileDialog*>(w)) {
                    opened = d->directory().absolutePath();
                    QCOMPARE(d->fileMode(), QFileDialog::Directory);
                } else if (auto* tree = w->findChild<QTreeView*>("FolderBrowserTree")) {
                    auto* model = qobject_cast<QFileSystemModel*>(tree->model());
                    QVERIFY(model);
                    opened = model->filePath(tree->currentIndex());
                    for (auto* label : w->findChildren<QLabel*>())
                        instruction += label->text();
                }
                user::Cancels()(w);
            }});
        QVERIFY(user.PlayedOut());
        QCOMPARE(user.Seen(), QStringList{picker});
        QCOMPARE(opened, fixture.ProgramFolder());
        if (picker == "FolderBrowser") {
            QCOMPARE(instruction, QStringLiteral("フォルダ指定"));
            QVERIFY(!editBox);
            QCOMPARE(owner, fixture.form.get());
        } else {
            QVERIFY(editBox); // a keyboard user types the folder's path
            QCOMPARE(owner, nullptr);
        }
        QVERIFY(fixture.log->calls.isEmpty());
        QVERIFY(fixture.boxes->shown.empty());
        QCOMPARE(check::Read(fixture.ArchiveB()), QByteArray("an earlier archive"));
        QCOMPARE(EntriesOf(fixture.WorkFolder()), QStringList{"TestB.ZIP"});
    }

    // The folder browser's confirmed folder goes to the shell with a separator added.
    void folderBrowserPicksAFolder() {
        CommandFixture fixture(ShellKind::Recording, true, {5, 1});
        QVERIFY(fixture.Click(fixture.form->Button2, {ConfirmBrowser}).PlayedOut());
        QCOMPARE(fixture.log->calls, (QStringList{
                                         "CreateShellApplication",
                                         "NameSpace " + fixture.ArchiveB() + " -> F1",
                                         "NameSpace " + fixture.ProgramFolder() + "/ -> F2",
                                         "Items F2 -> L1",
                                         "CopyHere F1 L1 0",
                                     }));
        QCOMPARE(QFileInfo(fixture.ArchiveB()).size(), qint64(22));
    }

    // A typed folder path reaches NameSpace with one separator at its end; the root keeps its
    // own. The picker opens on the program folder again at the next run.
    void pickedFolderReachesTheShellWithOneSeparator_data() {
        QTest::addColumn<QString>("typed"); // "@" stands for the temporary folder
        QTest::addColumn<QString>("folder");
        QTest::newRow("a folder") << "@/src"
                                  << "@/src/";
        QTest::newRow("a folder typed with its separator") << "@/src/"
                                                           << "@/src/";
        QTest::newRow("the root") << "/"
                                  << "/";
    }
    void pickedFolderReachesTheShellWithOneSeparator() {
        QFETCH(QString, typed);
        QFETCH(QString, folder);
        CommandFixture fixture(ShellKind::Recording);
        QVERIFY(QDir().mkpath(fixture.In("src")));
        typed.replace('@', fixture.Root());
        folder.replace('@', fixture.Root());
        QVERIFY(fixture.Click(fixture.form->Button2, {user::TypesFolder(typed)}).PlayedOut());
        QVERIFY2(fixture.log->calls.size() == 5, qPrintable(fixture.log->calls.join('\n')));
        QCOMPARE(fixture.log->calls[2], "NameSpace " + folder + " -> F2");

        QString opened;
        QVERIFY(fixture
                    .Click(fixture.form->Button2, {[&](QWidget* w) {
                               opened = qobject_cast<QFileDialog*>(w)->directory().absolutePath();
                               user::Cancels()(w);
                           }})
                    .PlayedOut());
        QCOMPARE(opened, fixture.ProgramFolder());
    }

    // The real shell: the folder's entries stand at the archive's top level, names in Japanese
    // and an empty folder included, contents as on disk.
    void folderEntriesAtTheTopLevel() {
        CommandFixture fixture;
        const QString source = fixture.In("picked");
        Write(source + "/a.txt", "alpha");
        Write(source + "/sub/b.txt", "beta in a folder");
        Write(source + "/日本語フォルダ/名前.txt", "日本語の中身");
        QVERIFY(QDir().mkpath(source + "/empty"));
        QVERIFY(fixture.Click(fixture.form->Button2, {user::TypesFolder(source)}).PlayedOut());
        const auto outcomes = check::JobsEnded();
        QVERIFY2(check::AllSucceeded(outcomes), qPrintable(check::Describe(outcomes)));
        QCOMPARE(Entries(fixture.ArchiveB()), check::Tree(source));
        const auto unzip = check::Tool("unzip", {"-tq", fixture.ArchiveB()});
        QVERIFY2(unzip.exitCode == 0, qPrintable(unzip.output));
        QVERIFY(fixture.boxes->shown.empty());
    }

    // The work folder itself picked: the program hands over every entry, the archive among them;
    // the shell must not put the archive into itself.
    void workFolderPicked() {
        CommandFixture fixture;
        Write(fixture.WorkFolder() + "/other.txt", "beside the archive");
        Write(fixture.ArchiveB(), QByteArray(4096, 'x')); // an earlier, broken archive
        QVERIFY(fixture.Click(fixture.form->Button2, {user::TypesFolder(fixture.WorkFolder())})
                    .PlayedOut());
        const auto outcomes = check::JobsEnded();
        QCOMPARE(outcomes.size(), std::size_t(1));
        QVERIFY2(outcomes[0].result == shell::JobOutcome::Result::Succeeded,
                 qPrintable(check::Describe(outcomes)));
        const auto entries = Entries(fixture.ArchiveB());
        QCOMPARE(entries.count("other.txt"), std::size_t(1));
        QCOMPARE(entries.at("other.txt"), check::Digest("beside the archive"));
        QCOMPARE(entries.count("TestB.ZIP"), std::size_t(0));
        const auto unzip = check::Tool("unzip", {"-tq", fixture.ArchiveB()});
        QVERIFY2(unzip.exitCode == 0, qPrintable(unzip.output));
        QVERIFY(fixture.boxes->shown.empty());
    }

    void noWorkFolder() {
        CommandFixture fixture(ShellKind::Recording, /*withWorkFolder=*/false);
        QVERIFY(QDir().mkpath(fixture.In("src")));
        QVERIFY(fixture.Click(fixture.form->Button2, {user::TypesFolder(fixture.In("src"))})
                    .PlayedOut());
        QCOMPARE(fixture.boxes->shown.size(), std::size_t(1));
        const ShownBox& report = fixture.boxes->shown[0];
        QCOMPARE(report.icon, toolkit::BoxIcon::Error);
        QVERIFY2(report.text.contains(fixture.ArchiveB()), qPrintable(report.text));
        QVERIFY(!QFileInfo::exists(fixture.WorkFolder()));
        QCOMPARE(fixture.log->calls, QStringList{"CreateShellApplication"});
    }

    // The shell yields no folder for the archive: the failure notice, then the archive is gone.
    void noArchiveFolder() {
        CommandFixture fixture(ShellKind::Recording);
        fixture.log->missingPaths.insert(fixture.ArchiveB());
        QVERIFY(QDir().mkpath(fixture.In("src")));
        QVERIFY(fixture.Click(fixture.form->Button2, {user::TypesFolder(fixture.In("src"))})
                    .PlayedOut());
        QCOMPARE(fixture.boxes->shown.size(), std::size_t(1));
        QCOMPARE(fixture.boxes->shown[0].text, toolkit::FailureNoticeText());
        QVERIFY(!QFileInfo::exists(fixture.ArchiveB()));
    }
};

PROJECT1_TEST_MAIN(CompressFolderTest, "/opt/Project1/Project1")
#include "tst_compress_folder.moc"
