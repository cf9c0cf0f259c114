// The application object's rules and reports: the title rule, the error-report text, the failure
// notice, HandleException through guarded handlers inside a running event loop, the real boxes,
// and the filter parser of the open dialog.

#include "platform/automation/automation.h"
#include "platform/toolkit/application.h"
#include "platform/toolkit/guarded.h"
#include "platform/toolkit/open_dialog.h"
#include "platform/toolkit/rules.h"
#include "recording_boxes.h"
#include "test_main.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <stdexcept>

using toolkit::Application;
using toolkit::BoxIcon;

namespace {

std::shared_ptr<const core::Exception> Chain(std::initializer_list<QString> messages) {
    // messages from the innermost outwards
    std::shared_ptr<const core::Exception> error;
    for (const QString& m : messages)
        error = std::make_shared<core::Exception>(m, error);
    return error;
}

class AbortSubclass : public core::EAbort {
public:
    AbortSubclass() : core::EAbort(QStringLiteral("quiet")) {}
};

} // namespace

class ToolkitTest : public QObject {
    Q_OBJECT

private slots:
    void applicationTitle_data() {
        QTest::addColumn<QString>("exeName");
        QTest::addColumn<QString>("title");
        QTest::newRow("capitals, cut at the dot") << "C:/Tools/ZIPTOOL.EXE"
                                                  << "Ziptool";
        QTest::newRow("cut at the first dot") << "/opt/zip.tool.exe"
                                              << "zip";
        QTest::newRow("no dot: whole, first kept") << "/usr/bin/Project1"
                                                   << "Project1";
        QTest::newRow("no dot, capitals") << "/usr/bin/PROJECT1"
                                          << "Project1";
        QTest::newRow("first character lower stays") << "/x/zIPTOOL"
                                                     << "ziptool";
        QTest::newRow("dots in the folder do not count") << "/a.b/c.d/Name"
                                                         << "Name";
        QTest::newRow("leading dot: empty") << "/x/.hidden"
                                            << "";
        QTest::newRow("non-ASCII lower-cased") << "/x/ÄRGER.BIN"
                                               << "Ärger";
        QTest::newRow("no case: unchanged") << "/x/圧縮ツール.exe"
                                            << "圧縮ツール";
        QTest::newRow("bare name") << "ZIP"
                                   << "Zip";
        // Only the first 255 characters are looked at: the name is cut with the path.
        QTest::newRow("path cut at 255")
            << QString(250, QLatin1Char('d')).replace(249, 1, "/") + "ABCDEFGHIJ.EXE"
            << "Abcde";
    }
    void applicationTitle() {
        QFETCH(QString, exeName);
        QFETCH(QString, title);
        QCOMPARE(toolkit::ApplicationTitle(exeName), title);
    }

    void errorReportText_data() {
        QTest::addColumn<QStringList>("innermostFirst");
        QTest::addColumn<QString>("text");
        auto row = [](const char* name, QStringList chain, QString text) {
            QTest::newRow(name) << chain << text;
        };
        row("full stop unchanged", {"終わり."}, "終わり.");
        row("closing parenthesis unchanged", {"失敗 (5)"}, "失敗 (5)");
        row("exclamation mark unchanged", {"だめ!"}, "だめ!");
        row("space unchanged", {"abc "}, "abc ");
        row("comma unchanged (below U+002E)", {"a,"}, "a,");
        row("hyphen unchanged (below U+002E)", {"a-"}, "a-");
        row("slash gets a full stop (above U+002E)", {"a/"}, "a/.");
        row("letter gets a full stop", {"Disk full"}, "Disk full.");
        row("digit gets a full stop", {"code 5"}, "code 5.");
        row("Japanese full stop gets one", {"できません。"}, "できません。.");
        row("ideographic space gets one", {"だめ　"}, "だめ　.");
        row("surrogate pair at the end gets one", {"zip 📦"}, "zip 📦.");
        row("empty stays empty", {""}, "");
        row("innermost message wins", {"内側", "外側"}, "内側.");
        row("empty inner keeps the outer", {"", "外側"}, "外側.");
        row("innermost non-empty of three", {"", "中", "外"}, "中.");
        row("all empty", {"", "", ""}, "");
    }
    void errorReportText() {
        QFETCH(QStringList, innermostFirst);
        QFETCH(QString, text);
        std::shared_ptr<const core::Exception> error;
        for (const QString& m : innermostFirst)
            error = std::make_shared<core::Exception>(m, error);
        QCOMPARE(toolkit::ErrorReportText(*error), text);
    }

    void failureNoticeIsExactlyTheTwentyThreeCharacters() {
        const QString& text = toolkit::FailureNoticeText();
        QCOMPARE(text.size(), 23);
        QCOMPARE(text, QString::fromUtf8("このシステムでは，この機能は使用できません．　"));
        QCOMPARE(text.at(8).unicode(), 0xFF0C);  // full-width comma
        QCOMPARE(text.at(21).unicode(), 0xFF0E); // full-width full stop
        QCOMPARE(text.at(22).unicode(), 0x3000); // ideographic space
        RecordingBoxes boxes;
        toolkit::ShowFailureNotice(boxes);
        QCOMPARE(boxes.shown.size(), size_t(1));
        QCOMPARE(boxes.shown[0].text, text); // nothing appended
        QCOMPARE(boxes.shown[0].caption, QStringLiteral("Ziptool"));
        QVERIFY(boxes.shown[0].icon == BoxIcon::None);
    }

    void handleExceptionReportsWhatEscapes_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("text");
        QTest::newRow("EAbort shows nothing") << 0 << false << "";
        QTest::newRow("EAbort's subclass shows nothing") << 1 << false << "";
        QTest::newRow("core error: innermost text") << 2 << true << "ディスクがいっぱいです.";
        QTest::newRow("automation error: its description") << 3 << true << "説明です.";
        QTest::newRow("std::exception: what()") << 4 << true << "bad thing.";
        QTest::newRow("anything else: still a report")
            << 5 << true << "不明なエラーが発生しました.";
    }
    void handleExceptionReportsWhatEscapes() {
        QFETCH(int, kind);
        QFETCH(bool, shown);
        QFETCH(QString, text);
        auto boxes = std::make_shared<RecordingBoxes>();
        auto saved = Application->Boxes();
        Application->SetBoxes(boxes);
        auto raise = [kind] {
            switch (kind) {
            case 0:
                throw core::EAbort(QStringLiteral("quiet"));
            case 1:
                throw AbortSubclass();
            case 2:
                throw core::Exception(QStringLiteral("外側"),
                                      Chain({QStringLiteral("ディスクがいっぱいです")}));
            case 3:
                throw automation::EOleException(QStringLiteral("説明です"), automation::kFail);
            case 4:
                throw std::runtime_error("bad thing");
            default:
                throw 42;
            }
        };
        toolkit::Guarded(raise)();
        Application->SetBoxes(saved);
        QCOMPARE(boxes->shown.size(), size_t(shown ? 1 : 0));
        if (shown) {
            QCOMPARE(boxes->shown[0].text, text);
            QCOMPARE(boxes->shown[0].caption, Application->Title());
            QVERIFY(boxes->shown[0].icon == BoxIcon::Error);
        }
    }

    // An error escaping a click handler inside the running loop is reported, the loop goes on
    // and the same button (and the others) keep working.
    void escapingErrorLeavesTheLoopAndButtonsUsable() {
        auto boxes = std::make_shared<RecordingBoxes>();
        auto saved = Application->Boxes();
        Application->SetBoxes(boxes);
        QWidget window;
        auto* failing = new QPushButton(QStringLiteral("fail"), &window);
        auto* other = new QPushButton(QStringLiteral("other"), &window);
        other->move(0, 40);
        int failingRuns = 0, otherRuns = 0;
        QObject::connect(failing, &QPushButton::clicked, &window, toolkit::Guarded([&] {
                             ++failingRuns;
                             throw core::Exception(QStringLiteral("作成できません"));
                         }));
        QObject::connect(other, &QPushButton::clicked, &window,
                         toolkit::Guarded([&] { ++otherRuns; }));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QEventLoop loop;
        QTimer::singleShot(0, &loop, [&] {
            QTest::mouseClick(failing, Qt::LeftButton);
            QTest::mouseClick(failing, Qt::LeftButton);
            QTest::mouseClick(other, Qt::LeftButton);
            // A queued call that throws inside the loop itself.
            QTimer::singleShot(0, &loop, toolkit::Guarded([] { throw std::logic_error("late"); }));
            QTimer::singleShot(10, &loop, [&] { loop.exit(7); });
        });
        QCOMPARE(loop.exec(), 7);
        Application->SetBoxes(saved);
        QCOMPARE(failingRuns, 2);
        QCOMPARE(otherRuns, 1);
        QCOMPARE(boxes->shown.size(), size_t(3));
        QCOMPARE(boxes->shown[0].text, QStringLiteral("作成できません."));
        QCOMPARE(boxes->shown[2].text, QStringLiteral("late."));
        QVERIFY(failing->isEnabled() && other->isEnabled());
    }

    // The real boxes: plain text, the caption, the icon, one OK, dismissed by Esc or Enter.
    void realBoxes_data() {
        QTest::addColumn<bool>("error");
        QTest::addColumn<int>("key");
        QTest::newRow("failure notice, Esc") << false << int(Qt::Key_Escape);
        QTest::newRow("error report, Enter") << true << int(Qt::Key_Return);
    }
    void realBoxes() {
        QFETCH(bool, error);
        QFETCH(int, key);
        QWidget owner;
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
        QString caption, text;
        QMessageBox::Icon icon = QMessageBox::Information;
        QList<QAbstractButton*> buttons;
        QWidget* parent = nullptr;
        bool seen = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || seen)
                return;
            seen = true;
            caption = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = box->buttons();
            parent = box->parentWidget();
            QTest::keyClick(box, Qt::Key(key));
        });
        poll.start(10);
        const QString message = QStringLiteral("<b>そのまま</b>");
        if (error)
            Application->ShowException(core::Exception(message));
        else
            toolkit::ShowFailureNotice(*toolkit::CreateMessageBoxes(), &owner);
        poll.stop();
        QVERIFY(seen);
        QCOMPARE(caption, QStringLiteral("Ziptool"));
        QCOMPARE(text, error ? message + "." : toolkit::FailureNoticeText());
        QCOMPARE(icon, error ? QMessageBox::Critical : QMessageBox::NoIcon);
        QCOMPARE(buttons.size(), 1);
        if (!error)
            QCOMPARE(parent, &owner);
    }

    // A box shown without an owner while no window is active is owned by what its boxes fall
    // back to: for the application's boxes, the main form.
    void realBoxesFallBackToTheirOwner() {
        QWidget fallback;
        QVERIFY(!QApplication::activeWindow());
        QWidget* parent = nullptr;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            parent = box->parentWidget();
            QTest::keyClick(box, Qt::Key_Escape);
        });
        poll.start(10);
        toolkit::CreateMessageBoxes([&] {
            return &fallback;
        })->Show(nullptr, QStringLiteral("Ziptool"), QStringLiteral("text"), BoxIcon::None);
        poll.stop();
        QCOMPARE(parent, &fallback);
    }

    void parseFilter_data() {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QStringList>("masks"); // per entry, joined by " "
        QTest::newRow("empty: no list") << "" << QStringList{} << QStringList{};
        QTest::newRow("the ZIP filter")
            << "ZIP書庫ファイル(*.ZIP)|*.ZIP" << QStringList{"ZIP書庫ファイル(*.ZIP)"}
            << QStringList{"*.ZIP"};
        QTest::newRow("two types, several masks")
            << "書庫|*.zip;*.lzh|すべて|*.*" << QStringList{"書庫", "すべて"}
            << QStringList{"*.zip *.lzh", "*.*"};
        QTest::newRow("empty pattern lists all")
            << "全部|" << QStringList{"全部"} << QStringList{"*"};
        QTest::newRow("text without a pattern")
            << "a|*.a|b" << QStringList{"a", "b"} << QStringList{"*.a", "*"};
    }
    void parseFilter() {
        QFETCH(QString, filter);
        QFETCH(QStringList, texts);
        QFETCH(QStringList, masks);
        const auto entries = toolkit::ParseFilter(filter);
        QCOMPARE(qsizetype(entries.size()), texts.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            QCOMPARE(entries[i].text, texts[i]);
            QCOMPARE(entries[i].masks.join(' '), masks[i]);
        }
    }

    void applicationObjectSetUp() {
        QCOMPARE(Application->ExeName(), QStringLiteral("/opt/tools/ZIPTOOL.EXE"));
        QCOMPARE(Application->Title(), QStringLiteral("Ziptool"));
        QVERIFY(automation::IsApartmentInitialized());
        QVERIFY(qgetenv("QT_SCALE_FACTOR").isEmpty());
    }
};

PROJECT1_TEST_MAIN(ToolkitTest, "/opt/tools/ZIPTOOL.EXE")
#include "tst_toolkit.moc"
