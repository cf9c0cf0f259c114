// Button1, compress picked files, through the real window: the files typed into the open-file
// dialog reach the shell one lookup and one copy each, in the dialog's order, each in its own
// folder; the archive the real shell makes holds the right files; the work folder missing, a
// failing shell stage and a cancel end the command as the user must see them.

#include "command_fixture.h"
#include "test_main.h"

#include <QFileDialog>

using check::Entries;
using check::Write;
using toolkit::TOpenOption;

class CompressFilesTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { check::EndLeftovers(); }

    void oneLookupAndOneCopyPerFileInListOrder_data() {
        QTest::addColumn<QStringList>("names");
        QTest::newRow("one file") << QStringList{"a.txt"};
        // Typed out of alphabetical order: the dialog's order is the order of the copies.
        QTest::newRow("three files") << QStringList{"c.txt", "a.txt", "b.txt"};
    }
    void oneLookupAndOneCopyPerFileInListOrder() {
        QFETCH(QStringList, names);
        CommandFixture fixture(ShellKind::Recording);
        QStringList paths;
        for (const QString& name : names) {
            paths << fixture.In("src/" + name);
            Write(paths.back(), name.toUtf8());
        }
        auto user = fixture.Click(fixture.form->Button1, {user::Types(user::Quoted(paths))});
        QVERIFY(user.PlayedOut());
        QCOMPARE(fixture.form->OpenDialog1->Files, paths);

        QStringList expected{"CreateShellApplication", "NameSpace " + fixture.ArchiveA() + " -> F1",
                             "NameSpace " + fixture.In("src") + " -> F2"};
        // Every file is looked up before the first copy is handed over.
        for (int i = 0; i < names.size(); ++i)
            expected << QStringLiteral("ParseName F2 %1 -> I%2").arg(names[i]).arg(i + 1);
        for (int i = 0; i < names.size(); ++i)
            expected << QStringLiteral("CopyHere F1 I%1 0").arg(i + 1);
        QCOMPARE(fixture.log->calls, expected);
        // The empty archive was written before the shell stage; nothing was reported.
        QCOMPARE(QFileInfo(fixture.ArchiveA()).size(), qint64(22));
        QVERIFY(fixture.boxes->shown.empty());
    }

    // Each file is looked up in its own folder, one folder object per folder, never by its name
    // in the first file's folder.
    void filesFromSeveralFoldersAreLookedUpEachInItsOwn() {
        CommandFixture fixture(ShellKind::Recording);
        const QStringList paths{fixture.In("A/x.txt"), fixture.In("B/x.txt"),
                                fixture.In("A/y.txt")};
        for (const QString& path : paths)
            Write(path, path.toUtf8());
        QVERIFY(
            fixture.Click(fixture.form->Button1, {user::Types(user::Quoted(paths))}).PlayedOut());
        QCOMPARE(fixture.log->calls, (QStringList{
                                         "CreateShellApplication",
                                         "NameSpace " + fixture.ArchiveA() + " -> F1",
                                         "NameSpace " + fixture.In("A") + " -> F2",
                                         "ParseName F2 x.txt -> I1",
                                         "NameSpace " + fixture.In("B") + " -> F3",
                                         "ParseName F3 x.txt -> I2",
                                         "ParseName F2 y.txt -> I3",
                                         "CopyHere F1 I1 0",
                                         "CopyHere F1 I2 0",
                                         "CopyHere F1 I3 0",
                                     }));
    }

    // The real shell: a file picked in a second folder is that file, not its namesake in the
    // first folder.
    void filesFromTwoFoldersRealShell() {
        CommandFixture fixture;
        Write(fixture.In("A/one.txt"), "one, from A");
        Write(fixture.In("A/two.txt"), "a namesake in A that was not picked");
        Write(fixture.In("B/two.txt"), "two, from B, the one picked");
        QVERIFY(fixture
                    .Click(fixture.form->Button1,
                           {user::Types(
                               user::Quoted({fixture.In("A/one.txt"), fixture.In("B/two.txt")}))})
                    .PlayedOut());
        const auto outcomes = check::JobsEnded();
        QVERIFY2(check::AllSucceeded(outcomes), qPrintable(check::Describe(outcomes)));
        const std::map<QString, QString> expected{
            {"one.txt", check::Digest("one, from A")},
            {"two.txt", check::Digest("two, from B, the one picked")}};
        QCOMPARE(Entries(fixture.ArchiveA()), expected);
        QVERIFY(fixture.boxes->shown.empty());
    }

    void sourceFolderPathKeepsOnlyTheRootsSeparator_data() {
        QTest::addColumn<QString>("file");   // typed; "@" stands for the temporary folder
        QTest::addColumn<QString>("folder"); // what NameSpace gets
        QTest::newRow("a file in a folder") << "@/src/a.txt"
                                            << "@/src";
        QTest::newRow("a file in a folder within a folder") << "@/src/deeper/a.txt"
                                                            << "@/src/deeper";
        QTest::newRow("a file in the root") << "/project1-no-such-file.txt"
                                            << "/";
    }
    void sourceFolderPathKeepsOnlyTheRootsSeparator() {
        QFETCH(QString, file);
        QFETCH(QString, folder);
        CommandFixture fixture(ShellKind::Recording);
        file.replace('@', fixture.Root());
        folder.replace('@', fixture.Root());
        if (!file.startsWith("/project1-"))
            Write(file, "x");
        QVERIFY(fixture.Click(fixture.form->Button1, {user::Types(file)}).PlayedOut());
        QVERIFY2(fixture.log->calls.size() > 2, qPrintable(fixture.log->calls.join('\n')));
        QCOMPARE(fixture.log->calls[2], "NameSpace " + folder + " -> F2");
        QCOMPARE(fixture.log->calls[3], "ParseName F2 " + QFileInfo(file).fileName() + " -> I1");
    }

    // No work folder: the creation error goes to the standard error report; no failure notice,
    // no archive, no call on the shell.
    void noWorkFolder() {
        CommandFixture fixture(ShellKind::Recording, /*withWorkFolder=*/false);
        Write(fixture.In("src/a.txt"), "a");
        QVERIFY(fixture.Click(fixture.form->Button1, {user::Types(fixture.In("src/a.txt"))})
                    .PlayedOut());
        QCOMPARE(fixture.boxes->shown.size(), std::size_t(1));
        const ShownBox& report = fixture.boxes->shown[0];
        QCOMPARE(report.icon, toolkit::BoxIcon::Error);
        QCOMPARE(report.caption, QStringLiteral("Project1"));
        QVERIFY2(report.text.contains(fixture.ArchiveA()), qPrintable(report.text));
        QVERIFY(report.text != toolkit::FailureNoticeText());
        QVERIFY(!QFileInfo::exists(fixture.WorkFolder()));
        QCOMPARE(fixture.log->calls, QStringList{"CreateShellApplication"});
    }

    void failingShellStageShowsTheNoticeAndRemovesTheArchive_data() {
        QTest::addColumn<int>("how");
        QTest::newRow("the shell's NameSpace fails") << 0;
        QTest::newRow("the shell yields no folder for the archive") << 1;
        QTest::newRow("real shell: a picked file that is not there") << 2;
    }
    void failingShellStageShowsTheNoticeAndRemovesTheArchive() {
        QFETCH(int, how);
        CommandFixture fixture(how == 2 ? ShellKind::Real : ShellKind::Recording);
        if (how == 0)
            fixture.log->failingPaths.insert(fixture.ArchiveA());
        if (how == 1)
            fixture.log->missingPaths.insert(fixture.ArchiveA());
        Write(fixture.In("src/here.txt"), "here");
        // An earlier archive is replaced, then removed with the failed one.
        Write(fixture.ArchiveA(), "an earlier archive");
        // The dialog does not insist that a typed name exists.
        const QString typed =
            how == 2 ? user::Quoted({fixture.In("src/here.txt"), fixture.In("src/vanished.txt")})
                     : fixture.In("src/here.txt");
        QVERIFY(fixture.Click(fixture.form->Button1, {user::Types(typed)}).PlayedOut());
        QCOMPARE(fixture.boxes->shown.size(), std::size_t(1));
        const ShownBox& notice = fixture.boxes->shown[0];
        QCOMPARE(notice.text, QStringLiteral("このシステムでは，この機能は使用できません．　"));
        QCOMPARE(notice.text.size(), 23);
        QCOMPARE(notice.caption, QStringLiteral("Project1"));
        QCOMPARE(notice.icon, toolkit::BoxIcon::None);
        check::JobsEnded();
        QVERIFY(!QFileInfo::exists(fixture.ArchiveA()));
        QCOMPARE(QDir(fixture.WorkFolder())
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
        QCOMPARE(check::Read(fixture.In("src/here.txt")), QByteArray("here"));
    }

    // A second run writes a fresh archive: what the first put there is gone.
    void secondRunReplacesTheArchive() {
        CommandFixture fixture;
        Write(fixture.In("src/first.txt"), "first");
        Write(fixture.In("src/second.txt"), "second");
        QVERIFY(fixture.Click(fixture.form->Button1, {user::Types(fixture.In("src/first.txt"))})
                    .PlayedOut());
        auto outcomes = check::JobsEnded();
        QVERIFY2(check::AllSucceeded(outcomes), qPrintable(check::Describe(outcomes)));
        QCOMPARE(Entries(fixture.ArchiveA()),
                 (std::map<QString, QString>{{"first.txt", check::Digest("first")}}));

        QVERIFY(fixture.Click(fixture.form->Button1, {user::Types(fixture.In("src/second.txt"))})
                    .PlayedOut());
        outcomes = check::JobsEnded();
        QVERIFY2(check::AllSucceeded(outcomes), qPrintable(check::Describe(outcomes)));
        QCOMPARE(Entries(fixture.ArchiveA()),
                 (std::map<QString, QString>{{"second.txt", check::Digest("second")}}));
        const auto unzip = check::Tool("unzip", {"-tq", fixture.ArchiveA()});
        QVERIFY2(unzip.exitCode == 0, qPrintable(unzip.output));
        QCOMPARE(QDir(fixture.WorkFolder())
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"TestA.ZIP"});
    }

    // Odd picks that a user can make: the same file twice, the archive itself among the files,
    // namesakes from two folders. The archive holds each name once (of namesakes the later in
    // the list, as a copy replaces what it meets) and never itself.
    void oddPicks_data() {
        QTest::addColumn<QStringList>("picked"); // under the temporary folder
        QTest::addColumn<QString>("kept");       // the a.txt that the archive holds
        QTest::newRow("the same file twice")
            << QStringList{"src/a.txt", "src/a.txt"} << "src/a.txt";
        QTest::newRow("the archive itself among the files")
            << QStringList{"prog/TEMP/a.txt", "prog/TEMP/TestA.ZIP"} << "prog/TEMP/a.txt";
        QTest::newRow("namesakes from two folders")
            << QStringList{"src/a.txt", "prog/TEMP/a.txt"} << "prog/TEMP/a.txt";
    }
    void oddPicks() {
        QFETCH(QStringList, picked);
        QFETCH(QString, kept);
        CommandFixture fixture;
        Write(fixture.In("src/a.txt"), "a in src");
        Write(fixture.In("prog/TEMP/a.txt"), "a in TEMP");
        Write(fixture.ArchiveA(), "an earlier archive");
        QStringList paths;
        for (const QString& p : picked)
            paths << fixture.In(p);
        QVERIFY(
            fixture.Click(fixture.form->Button1, {user::Types(user::Quoted(paths))}).PlayedOut());
        const auto outcomes = check::JobsEnded();
        QVERIFY2(check::AllSucceeded(outcomes), qPrintable(check::Describe(outcomes)));
        QCOMPARE(
            Entries(fixture.ArchiveA()),
            (std::map<QString, QString>{{"a.txt", check::Digest(check::Read(fixture.In(kept)))}}));
        const auto unzip = check::Tool("unzip", {"-tq", fixture.ArchiveA()});
        QVERIFY2(unzip.exitCode == 0, qPrintable(unzip.output));
    }

    // A second run while the shell still fills the archive of the first: the two never mix.
    // Either the second run is refused with a report (the archive is busy) and the archive is the
    // first run's, or the first had ended and the archive is the second run's.
    void secondRunWhileTheFirstJobRuns() {
        CommandFixture fixture;
        QByteArray big(64 * 1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < big.size(); ++i)
            big[i] = char((i * 2654435761u) >> 13);
        Write(fixture.In("src/big.bin"), big);
        Write(fixture.In("src/small.txt"), "small");
        QVERIFY(fixture.Click(fixture.form->Button1, {user::Types(fixture.In("src/big.bin"))})
                    .PlayedOut());
        QVERIFY(fixture.Click(fixture.form->Button1, {user::Types(fixture.In("src/small.txt"))})
                    .PlayedOut());
        const auto outcomes = check::JobsEnded();
        QVERIFY2(check::AllSucceeded(outcomes), qPrintable(check::Describe(outcomes)));
        const auto entries = Entries(fixture.ArchiveA());
        if (fixture.boxes->shown.empty()) {
            QCOMPARE(entries, (std::map<QString, QString>{{"small.txt", check::Digest("small")}}));
        } else {
            QCOMPARE(fixture.boxes->shown.size(), std::size_t(1));
            QCOMPARE(fixture.boxes->shown[0].icon, toolkit::BoxIcon::Error);
            QVERIFY2(fixture.boxes->shown[0].text.contains(fixture.ArchiveA()),
                     qPrintable(fixture.boxes->shown[0].text));
            QCOMPARE(entries, (std::map<QString, QString>{{"big.bin", check::Digest(big)}}));
        }
        const auto unzip = check::Tool("unzip", {"-tq", fixture.ArchiveA()});
        QVERIFY2(unzip.exitCode == 0, qPrintable(unzip.output));
        qDebug() << (fixture.boxes->shown.empty() ? "the first job had ended"
                                                  : "the second run was refused");
    }

    // A cancel writes nothing and calls no shell; the dialog keeps the settings the command made
    // (multiple selection on, the program folder, no file types, no name).
    void cancelled() {
        CommandFixture fixture(ShellKind::Recording);
        Write(fixture.ArchiveA(), "an earlier archive");
        QString opened;
        QStringList filters;
        bool multiple = false;
        auto user = fixture.Click(
            fixture.form->Button1, {[&](QWidget* w) {
                auto* dialog = qobject_cast<QFileDialog*>(w);
                QVERIFY(dialog);
                opened = dialog->directory().absolutePath();
                filters = dialog->nameFilters();
                auto* list = dialog->findChild<QAbstractItemView*>("listView");
                multiple = list && list->selectionMode() == QAbstractItemView::ExtendedSelection;
                user::Cancels()(w);
            }});
        QVERIFY(user.PlayedOut());
        QCOMPARE(user.Seen(), QStringList{"OpenDialog"});
        QCOMPARE(opened, fixture.ProgramFolder());
        QVERIFY2(filters.join("").indexOf("ZIP") < 0, qPrintable(filters.join("|")));
        QVERIFY(multiple);
        QVERIFY(fixture.log->calls.isEmpty());
        QVERIFY(fixture.boxes->shown.empty());
        QCOMPARE(check::Read(fixture.ArchiveA()), QByteArray("an earlier archive"));

        const toolkit::TOpenDialog& d = *fixture.form->OpenDialog1;
        QVERIFY(d.Options ==
                (toolkit::TOpenOptions{TOpenOption::ofHideReadOnly, TOpenOption::ofEnableSizing,
                                       TOpenOption::ofAllowMultiSelect}));
        QCOMPARE(d.InitialDir, fixture.ProgramFolder() + "/");
        QVERIFY(d.Filter.isEmpty());
        QVERIFY(d.FileName.isEmpty());
        QVERIFY(d.DefaultExt.isEmpty());
    }
};

PROJECT1_TEST_MAIN(CompressFilesTest, "/opt/Project1/Project1")
#include "tst_compress_files.moc"
