// Button3, extract an archive, through the real window with the real shell: the extraction
// folder's name, a second extraction replacing the folder, a file in the way, archives that are
// not there or not archives, a cancel; the open-file dialog's settings carried from one command
// to the other; and every button usable again right after an error escaped a command.

#include "command_fixture.h"
#include "test_main.h"

#include <QFileDialog>
#include <QListView>
#include <QMessageBox>
#include <QUrl>

using check::Write;

namespace {

const std::map<QString, QByteArray> kMembers{
    {"hello.txt", "hello"},
    {"フォルダ/名前.txt", "日本語の名前"},
    {"empty/", ""},
};

std::map<QString, QString> ExpectedTree() {
    return {{"hello.txt", check::Digest("hello")},
            {"フォルダ/", "dir"},
            {"フォルダ/名前.txt", check::Digest("日本語の名前")},
            {"empty/", "dir"}};
}

QStringList EntriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

// Picks a file in the dialog's list, as a user clicks it, and presses Enter. The list shows
// every file once the user has typed "*" into the name field.
SimulatedUser::Step PicksInTheList(const QString& name) {
    return [name](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        QVERIFY(dialog);
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        // The list or the detail view, whichever the dialog shows.
        QAbstractItemView* list = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
        if (!list || !list->isVisible())
            list = dialog->findChild<QAbstractItemView*>(QStringLiteral("treeView"));
        QVERIFY(edit && list && list->isVisible());
        dialog->setNameFilter(QStringLiteral("*"));
        QApplication::setActiveWindow(dialog);
        list->setFocus();
        QTRY_VERIFY(list->hasFocus());
        auto find = [&] {
            for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row) {
                const QModelIndex index = list->model()->index(row, 0, list->rootIndex());
                if (index.data().toString() == name)
                    return index;
            }
            return QModelIndex();
        };
        QTRY_VERIFY(find().isValid() && list->visualRect(find()).isValid());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(find()).center());
        QTRY_COMPARE(edit->text(), name);
        QTest::keyClick(edit, Qt::Key_Return);
    };
}

} // namespace

class ExtractTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { check::EndLeftovers(); }

    void extractionFolderIsNamedAfterTheArchive_data() {
        QTest::addColumn<QString>("archive");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("typed"); // else picked in the list
        QTest::newRow("photos.zip") << "photos.zip"
                                    << "photosの解凍フォルダ" << true;
        QTest::newRow("only the last extension goes") << "backup.tar.zip"
                                                      << "backup.tarの解凍フォルダ" << true;
        QTest::newRow("the case stays") << "ARCHIVE.ZIP"
                                        << "ARCHIVEの解凍フォルダ" << true;
        QTest::newRow("nothing before the dot") << ".zip"
                                                << "の解凍フォルダ" << true;
        QTest::newRow("a name without a dot, picked") << "archive"
                                                      << "archiveの解凍フォルダ" << false;
    }
    void extractionFolderIsNamedAfterTheArchive() {
        QFETCH(QString, archive);
        QFETCH(QString, folder);
        QFETCH(bool, typed);
        CommandFixture fixture;
        const QString data = fixture.In("data");
        check::MakeZip(data + "/" + archive, kMembers);
        auto user = fixture.Click(fixture.form->Button3,
                                  {typed ? user::Types(data + "/" + archive) : [&](QWidget* w) {
                                      // The list opens in the program folder; go to the data.
                                      qobject_cast<QFileDialog*>(w)->setDirectory(data);
                                      PicksInTheList(archive)(w);
                                  }});
        QVERIFY(user.PlayedOut());
        QCOMPARE(fixture.form->OpenDialog1->FileName, data + "/" + archive);
        const auto outcomes = check::JobsEnded();
        QVERIFY2(check::AllSucceeded(outcomes), qPrintable(check::Describe(outcomes)));
        QVERIFY(fixture.boxes->shown.empty());
        QCOMPARE(EntriesOf(data), (QStringList{archive, folder}));
        QCOMPARE(check::Tree(data + "/" + folder), ExpectedTree());
    }

    // A second extraction clears the first folder away with all it holds, the user's own file
    // too, so that the folder holds only the new extraction; what was there goes to the trash,
    // with a record of where it came from.
    void secondExtractionReplacesTheFolder() {
        CommandFixture fixture;
        const QString archive = fixture.In("data/photos.zip");
        const QString folder = fixture.In("data/photosの解凍フォルダ");
        check::MakeZip(archive, {{"first.txt", "first"}});
        QVERIFY(fixture.Click(fixture.form->Button3, {user::Types(archive)}).PlayedOut());
        auto outcomes = check::JobsEnded();
        QVERIFY2(check::AllSucceeded(outcomes), qPrintable(check::Describe(outcomes)));
        Write(folder + "/mine.txt", "the user's own");
        Write(folder + "/first.txt", "edited by the user");
        check::MakeZip(archive, {{"second.txt", "second"}});
        QVERIFY(fixture.Click(fixture.form->Button3, {user::Types(archive)}).PlayedOut());
        outcomes = check::JobsEnded();
        QVERIFY2(check::AllSucceeded(outcomes), qPrintable(check::Describe(outcomes)));
        QCOMPARE(check::Tree(folder),
                 (std::map<QString, QString>{{"second.txt", check::Digest("second")}}));
        const QString trash = fixture.DataHome() + "/Trash";
        QCOMPARE(check::Tree(trash + "/files"),
                 (std::map<QString, QString>{
                     {"photosの解凍フォルダ/", "dir"},
                     {"photosの解凍フォルダ/mine.txt", check::Digest("the user's own")},
                     {"photosの解凍フォルダ/first.txt", check::Digest("edited by the user")}}));
        const QByteArray record = check::Read(trash + "/info/photosの解凍フォルダ.trashinfo");
        QVERIFY2(record.startsWith("[Trash Info]\nPath=" +
                                   QUrl::toPercentEncoding(QFile::encodeName(folder), "/") +
                                   "\nDeletionDate="),
                 record.constData());
    }

    // A run that fails clears away only the folder it made itself, for good; the earlier one,
    // the user's, is in the trash.
    void failedRunRemovesOnlyItsOwnFolder() {
        CommandFixture fixture;
        const QString folder = fixture.In("data/photosの解凍フォルダ");
        Write(folder + "/mine.txt", "the user's own");
        Write(fixture.In("data/photos.zip"), "not an archive");
        QVERIFY(fixture.Click(fixture.form->Button3, {user::Types(fixture.In("data/photos.zip"))})
                    .PlayedOut());
        QCOMPARE(fixture.boxes->shown.size(), std::size_t(1));
        QVERIFY(!QFileInfo::exists(folder));
        const QString trash = fixture.DataHome() + "/Trash";
        QCOMPARE(EntriesOf(trash + "/files"), QStringList{"photosの解凍フォルダ"});
        QCOMPARE(EntriesOf(trash + "/info"), QStringList{"photosの解凍フォルダ.trashinfo"});
        QCOMPARE(check::Read(trash + "/files/photosの解凍フォルダ/mine.txt"),
                 QByteArray("the user's own"));
    }

    // A second extraction while the shell still writes the first into the same folder: the two
    // never mix. Either the second is refused with a report and the folder is the first's, or the
    // first had ended and the folder is the second's; both hold the same here, complete.
    void secondExtractionWhileTheFirstRuns() {
        CommandFixture fixture;
        const QString archive = fixture.In("data/big.zip");
        std::map<QString, QByteArray> members;
        for (int i = 0; i < 200; ++i)
            members[QStringLiteral("dir%1/file%2.txt").arg(i % 7).arg(i)] =
                QByteArray::number(i).repeated(20000);
        check::MakeZip(archive, members);
        std::map<QString, QString> expected;
        for (const auto& [name, content] : members) {
            expected[name] = check::Digest(content);
            expected[name.section('/', 0, 0) + "/"] = "dir";
        }
        QVERIFY(fixture.Click(fixture.form->Button3, {user::Types(archive)}).PlayedOut());
        QVERIFY(fixture.Click(fixture.form->Button3, {user::Types(archive)}).PlayedOut());
        const auto outcomes = check::JobsEnded();
        for (const auto& o : outcomes)
            QVERIFY2(o.result == shell::JobOutcome::Result::Succeeded,
                     qPrintable(check::Describe(outcomes)));
        for (const auto& box : fixture.boxes->shown)
            QVERIFY2(box.icon == toolkit::BoxIcon::Error && box.text.contains("big"),
                     qPrintable(box.text));
        QVERIFY(fixture.boxes->shown.size() <= 1);
        QCOMPARE(check::Tree(fixture.In("data/bigの解凍フォルダ")), expected);
        qDebug() << (fixture.boxes->shown.empty() ? "the first job had ended"
                                                  : "the second run was refused");
    }

    // A file that bears the folder's name is not the run's to remove: the failure notice, and
    // the file stays as it was.
    void fileInTheWaySurvives() {
        CommandFixture fixture;
        const QString archive = fixture.In("data/photos.zip");
        check::MakeZip(archive, kMembers);
        Write(fixture.In("data/photosの解凍フォルダ"), "a file the user owns");
        QVERIFY(fixture.Click(fixture.form->Button3, {user::Types(archive)}).PlayedOut());
        check::JobsEnded();
        QCOMPARE(fixture.boxes->shown.size(), std::size_t(1));
        QCOMPARE(fixture.boxes->shown[0].text,
                 QStringLiteral("このシステムでは，この機能は使用できません．　"));
        QCOMPARE(fixture.boxes->shown[0].icon, toolkit::BoxIcon::None);
        QCOMPARE(check::Read(fixture.In("data/photosの解凍フォルダ")),
                 QByteArray("a file the user owns"));
        QCOMPARE(EntriesOf(fixture.In("data")),
                 (QStringList{"photos.zip", "photosの解凍フォルダ"}));
    }

    // A link at the extraction folder's path to a folder of the user's: the earlier "folder"
    // that goes is the link, never what the linked folder holds.
    void linkAtTheFolderPathKeepsItsTarget() {
        CommandFixture fixture;
        const QString archive = fixture.In("data/photos.zip");
        check::MakeZip(archive, kMembers);
        Write(fixture.In("precious/keep.txt"), "the user's own");
        QVERIFY(QFile::link(fixture.In("precious"), fixture.In("data/photosの解凍フォルダ")));
        QVERIFY(fixture.Click(fixture.form->Button3, {user::Types(archive)}).PlayedOut());
        const auto outcomes = check::JobsEnded();
        QCOMPARE(check::Read(fixture.In("precious/keep.txt")), QByteArray("the user's own"));
        QCOMPARE(check::Tree(fixture.In("precious")),
                 (std::map<QString, QString>{{"keep.txt", check::Digest("the user's own")}}));
        QVERIFY2(check::AllSucceeded(outcomes), qPrintable(check::Describe(outcomes)));
        QVERIFY(!QFileInfo(fixture.In("data/photosの解凍フォルダ")).isSymLink());
        QCOMPARE(check::Tree(fixture.In("data/photosの解凍フォルダ")), ExpectedTree());
    }

    // The shell yields no folder for the picked file: the failure notice, and the folder this
    // run made is gone again.
    void notAnArchive_data() {
        QTest::addColumn<QByteArray>("content"); // empty: no file at all
        QTest::newRow("a text file named .zip") << QByteArray("not an archive, only text\n");
        QTest::newRow("a file too short for an archive") << QByteArray("PK");
        QTest::newRow("a name that names no file") << QByteArray();
    }
    void notAnArchive() {
        QFETCH(QByteArray, content);
        CommandFixture fixture;
        const QString archive = fixture.In("data/bad.zip");
        QVERIFY(QDir().mkpath(fixture.In("data")));
        if (!content.isEmpty())
            Write(archive, content);
        QVERIFY(fixture.Click(fixture.form->Button3, {user::Types(archive)}).PlayedOut());
        QCOMPARE(fixture.boxes->shown.size(), std::size_t(1));
        QCOMPARE(fixture.boxes->shown[0].text, toolkit::FailureNoticeText());
        QCOMPARE(EntriesOf(fixture.In("data")),
                 content.isEmpty() ? QStringList() : QStringList{"bad.zip"});
        if (!content.isEmpty())
            QCOMPARE(check::Read(archive), content); // only read, never written
    }

    // The real failure notice: shown over the window with the program's title, while the
    // target still stands; the clean-up follows once the user has dismissed it.
    void failureNoticeComesBeforeTheCleanUp_data() {
        QTest::addColumn<int>("button");
        QTest::newRow("Button1, a picked file that is not there") << 1;
        QTest::newRow("Button3, not an archive") << 3;
    }
    void failureNoticeComesBeforeTheCleanUp() {
        QFETCH(int, button);
        CommandFixture fixture(ShellKind::Real, true, {}, toolkit::CreateMessageBoxes());
        Write(fixture.In("data/bad.zip"), "not an archive");
        const QString target =
            button == 1 ? fixture.ArchiveA() : fixture.In("data/badの解凍フォルダ");
        QString title, text;
        bool targetStood = false;
        QWidget* owner = nullptr;
        auto user = fixture.Click(
            button == 1 ? fixture.form->Button1 : fixture.form->Button3,
            {user::Types(button == 1 ? fixture.In("data/gone.txt") : fixture.In("data/bad.zip")),
             [&](QWidget* w) {
                 auto* box = qobject_cast<QMessageBox*>(w);
                 QVERIFY(box);
                 title = box->windowTitle();
                 text = box->text();
                 owner = box->parentWidget();
                 targetStood = QFileInfo::exists(target);
                 QCOMPARE(box->icon(), QMessageBox::NoIcon);
                 QApplication::setActiveWindow(box);
                 QTest::keyClick(box, Qt::Key_Return);
             }});
        QVERIFY(user.PlayedOut());
        QCOMPARE(user.Seen(), (QStringList{"OpenDialog", "MessageBox"}));
        QCOMPARE(title, QStringLiteral("Project1"));
        QCOMPARE(text, QStringLiteral("このシステムでは，この機能は使用できません．　"));
        QCOMPARE(owner, fixture.form.get());
        QVERIFY(targetStood);
        QVERIFY(!QFileInfo::exists(target));
    }

    // A cancel leaves an earlier extraction folder alone; the settings the command made stay.
    void cancelLeavesTheFolderAlone() {
        CommandFixture fixture(ShellKind::Recording);
        Write(fixture.In("data/photosの解凍フォルダ/kept.txt"), "kept");
        QString opened;
        QStringList filters;
        auto user = fixture.Click(fixture.form->Button3, {[&](QWidget* w) {
                                      auto* d = qobject_cast<QFileDialog*>(w);
                                      opened = d->directory().absolutePath();
                                      filters = d->nameFilters();
                                      user::Cancels()(w);
                                  }});
        QVERIFY(user.PlayedOut());
        QCOMPARE(opened, fixture.ProgramFolder());
        QCOMPARE(filters, QStringList{"ZIP書庫ファイル(*.ZIP) (*.ZIP)"});
        QCOMPARE(check::Read(fixture.In("data/photosの解凍フォルダ/kept.txt")), QByteArray("kept"));
        QVERIFY(fixture.log->calls.isEmpty());
        QVERIFY(fixture.boxes->shown.empty());
        const toolkit::TOpenDialog& d = *fixture.form->OpenDialog1;
        QCOMPARE(d.InitialDir, fixture.ProgramFolder() + "/");
        QCOMPARE(d.DefaultExt, QStringLiteral("ZIP"));
        QCOMPARE(d.Filter, QStringLiteral("ZIP書庫ファイル(*.ZIP)|*.ZIP"));
        QVERIFY(d.FileName.isEmpty());
        QVERIFY(!d.Options.Contains(toolkit::TOpenOption::ofAllowMultiSelect));
    }

    // After compress-files the extract dialog takes several files; only the first is extracted.
    void extractAfterCompressFiles() {
        CommandFixture fixture;
        QVERIFY(fixture.Click(fixture.form->Button1, {user::Cancels()}).PlayedOut());
        check::MakeZip(fixture.In("data/first.zip"), {{"one.txt", "one"}});
        check::MakeZip(fixture.In("data/second.zip"), {{"two.txt", "two"}});
        bool multiple = false;
        QVERIFY(fixture
                    .Click(fixture.form->Button3, {[&](QWidget* w) {
                               auto* list = w->findChild<QAbstractItemView*>("listView");
                               multiple = list && list->selectionMode() ==
                                                      QAbstractItemView::ExtendedSelection;
                               user::TypeAndEnter(w, user::Quoted({fixture.In("data/first.zip"),
                                                                   fixture.In("data/second.zip")}));
                           }})
                    .PlayedOut());
        QVERIFY(multiple);
        QCOMPARE(fixture.form->OpenDialog1->Files.size(), 2);
        const auto outcomes = check::JobsEnded();
        QVERIFY2(check::AllSucceeded(outcomes), qPrintable(check::Describe(outcomes)));
        QCOMPARE(EntriesOf(fixture.In("data")),
                 (QStringList{"first.zip", "firstの解凍フォルダ", "second.zip"}));
        QCOMPARE(check::Tree(fixture.In("data/firstの解凍フォルダ")),
                 (std::map<QString, QString>{{"one.txt", check::Digest("one")}}));
    }

    // After extract, compress-files shows every file but gives a typed name without an
    // extension ".ZIP".
    void compressAfterExtract() {
        CommandFixture fixture;
        QVERIFY(fixture.Click(fixture.form->Button3, {user::Cancels()}).PlayedOut());
        Write(fixture.In("src/data.ZIP"), "not really an archive, a file like any");
        Write(fixture.In("src/data"), "the name typed, without its extension");
        QStringList filters;
        QVERIFY(fixture
                    .Click(fixture.form->Button1, {[&](QWidget* w) {
                               filters = qobject_cast<QFileDialog*>(w)->nameFilters();
                               user::TypeAndEnter(w, fixture.In("src/data"));
                           }})
                    .PlayedOut());
        QVERIFY2(filters.join("").indexOf("ZIP") < 0, qPrintable(filters.join("|")));
        QCOMPARE(fixture.form->OpenDialog1->Files, QStringList{fixture.In("src/data.ZIP")});
        const auto outcomes = check::JobsEnded();
        QVERIFY2(check::AllSucceeded(outcomes), qPrintable(check::Describe(outcomes)));
        QCOMPARE(check::Entries(fixture.ArchiveA()),
                 (std::map<QString, QString>{
                     {"data.ZIP", check::Digest("not really an archive, a file like any")}}));
    }

    // An error that escapes a command (here: no work folder) leaves all three buttons usable at
    // once: each click right after opens its dialog.
    void errorLeavesEveryButtonUsable_data() {
        QTest::addColumn<int>("failing"); // the button whose command fails
        QTest::newRow("Button1") << 1;
        QTest::newRow("Button2") << 2;
    }
    void errorLeavesEveryButtonUsable() {
        QFETCH(int, failing);
        CommandFixture fixture(ShellKind::Real, /*withWorkFolder=*/false);
        Write(fixture.In("src/a.txt"), "a");
        QPushButton* buttons[] = {fixture.form->Button1, fixture.form->Button2,
                                  fixture.form->Button3};
        const auto pick = failing == 1 ? user::Types(fixture.In("src/a.txt"))
                                       : user::TypesFolder(fixture.In("src"));
        QVERIFY(fixture.Click(buttons[failing - 1], {pick}).PlayedOut());
        QCOMPARE(fixture.boxes->shown.size(), std::size_t(1));
        QCOMPARE(fixture.boxes->shown[0].icon, toolkit::BoxIcon::Error);
        const QStringList dialogs{"OpenDialog", "FileOpenDialog", "OpenDialog"};
        for (int i = 0; i < 3; ++i) {
            QVERIFY2(buttons[i]->isEnabled(), qPrintable(buttons[i]->objectName()));
            const auto user = fixture.Click(buttons[i], {user::Cancels()});
            QVERIFY(user.PlayedOut());
            QCOMPARE(user.Seen(), QStringList{dialogs[i]});
        }
        QCOMPARE(fixture.boxes->shown.size(), std::size_t(1));
    }
};

PROJECT1_TEST_MAIN(ExtractTest, "/opt/Project1/Project1")
#include "tst_extract.moc"
