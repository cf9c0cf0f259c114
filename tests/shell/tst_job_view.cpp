// What a user sees of a job besides the question: the report of the items an extraction left
// out (grouped by reason, within the screen, the whole list in its details), the boxes of a job
// that ended early, the shell's title on them, and the progress window's lines, read on a
// scripted clock. Pictures of the boxes and the window are kept in the build folder.
#include "platform/shell/ui/job_view.h"
#include "platform/shell/ui/messages.h"
#include "platform/shell/ui/qt/progress_window.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTextEdit>

namespace {

using zip::Problem;
using zip::ProblemKind;

// A job's context with no question to ask.
class QuietContext : public zip::JobContext {
public:
    std::optional<std::string> AskPassword(const std::string&, bool) override {
        return std::nullopt;
    }
};

QMessageBox* Box(const QString& objectName) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == objectName && w->isVisible())
            return qobject_cast<QMessageBox*>(w);
    return nullptr;
}

void CloseBoxes() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(w))
            w->close();
    QApplication::processEvents();
}

void KeepPicture(QWidget* w, const QString& name) {
    QDir().mkpath(QStringLiteral(PROJECT1_PICTURES_DIR));
    QVERIFY(w->grab().save(QStringLiteral(PROJECT1_PICTURES_DIR "/") + name));
}

// 5,000 entries of one folder refused for want of a password, as a Cancel on the question leaves
// them; two refused for reasons of their own, one of them a long name without spaces.
const QString kLongName = QStringLiteral("very_long_folder_name_without_any_spaces_").repeated(4) +
                          QStringLiteral("/最後のファイル名.txt");

std::vector<Problem> ManyRefused() {
    std::vector<Problem> problems;
    for (int i = 0; i < 5000; ++i)
        problems.push_back(Problem(ProblemKind::NoPassword)
                               .Subject("書類/2024/報告書_" + std::to_string(i) + ".pdf"));
    problems.push_back(Problem(ProblemKind::NameHasDotDot).Subject("../../etc/passwd"));
    problems.push_back(Problem(ProblemKind::CrcDiffers).Subject(kLongName.toStdString()));
    return problems;
}

// A width of 10 pixels a UTF-16 unit.
int FakeWidth(const QString& text) {
    return 10 * int(text.size());
}

} // namespace

class JobViewTest : public QObject {
    Q_OBJECT
private slots:
    void init() { QApplication::setApplicationDisplayName(QStringLiteral("Project1")); }
    void cleanup() { CloseBoxes(); }

    void manyRefusedEntriesAreOneLineForTheirReasonAndAllInTheDetails() {
        shell::JobEnd end;
        end.targetName = QStringLiteral("書類の解凍フォルダ");
        end.problems = ManyRefused();
        shell::JobView::ShowEnd(end);
        QMessageBox* box = Box(QStringLiteral("shellProblemsBox"));
        QVERIFY(box);
        QVERIFY(QTest::qWaitForWindowExposed(box));
        const QString text = box->text();
        const QString reason = shell::messages::ProblemReason(end.problems.front());
        // Once, as its group's heading, which drops the sentence's 「。」.
        const QString phrase = reason.endsWith(QStringLiteral("。")) ? reason.chopped(1) : reason;
        QCOMPARE(text.count(phrase), 1);
        QVERIFY2(text.contains(shell::messages::ReasonGroup(reason, 5000)), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("（5,002 件）")));
        QVERIFY(text.contains(shell::messages::MoreInGroup(4995)));
        QVERIFY(text.contains(QStringLiteral("../../etc/passwd")));
        QVERIFY(text.split(QLatin1Char('\n')).size() <= 30);

        // The details hold every name in full, once, read-only.
        const QStringList details = box->detailedText().split(QLatin1Char('\n'));
        QCOMPARE(details.size(), 5000 + 1 + 2);
        QCOMPARE(details.count(shell::messages::ReasonGroup(reason, 5000)), 1);
        QVERIFY(details.contains(
            shell::messages::GroupMember(QStringLiteral("書類/2024/報告書_4999.pdf"))));
        QVERIFY(box->detailedText().contains(kLongName));
        auto* area = box->findChild<QTextEdit*>();
        QVERIFY(area);
        QVERIFY(area->isReadOnly());

        // Within the screen, and no name runs off the box's right edge (a name has nowhere to
        // wrap; the sentences wrap).
        const QRect screen = box->screen()->availableGeometry();
        QVERIFY2(screen.contains(box->frameGeometry()),
                 qPrintable(QStringLiteral("%1x%2").arg(box->width()).arg(box->height())));
        auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        QVERIFY(label);
        const QFontMetrics metrics(label->font());
        int names = 0;
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            const QString name = line.startsWith(QStringLiteral("　"))
                                     ? line
                                     : line.left(line.lastIndexOf(QStringLiteral("：")));
            // Sentences and headings hold no name of their own; a name's line is "name：reason。".
            const bool member = line.startsWith(QStringLiteral("　"));
            if (name.isEmpty() || line.startsWith(QStringLiteral("「")) ||
                line.endsWith(QStringLiteral("：")) ||
                (!member && !line.contains(QStringLiteral("："))))
                continue;
            ++names;
            QVERIFY2(metrics.horizontalAdvance(name) <= label->width(), qPrintable(line));
        }
        QCOMPARE(names, 5 + 1 + 2); // the reason's names, the rest of them, two of their own
        KeepPicture(box, QStringLiteral("grouped_report.png"));
    }

    void aLongNameKeepsItsStartAndFileName() {
        const QFontMetrics metrics(QApplication::font());
        const shell::ProblemReport report = shell::GroupProblems(
            ManyRefused(), [&](const QString& s) { return metrics.horizontalAdvance(s); }, 300);
        QVERIFY(!report.lines.contains(kLongName));
        QString line;
        for (const QString& l : report.lines.split(QLatin1Char('\n')))
            if (l.startsWith(QStringLiteral("very_long")))
                line = l;
        QVERIFY2(line.contains(QChar(0x2026)), qPrintable(report.lines));
        QVERIFY2(line.contains(QStringLiteral("最後のファイル名.txt：")), qPrintable(line));
    }

    void aReasonOfOneItemIsItsOwnLine() {
        std::vector<Problem> problems{Problem(ProblemKind::NameHasDotDot).Subject("../a"),
                                      Problem(ProblemKind::NoPassword).Subject("b.txt")};
        const QFontMetrics metrics(QApplication::font());
        const shell::ProblemReport report = shell::GroupProblems(
            problems, [&](const QString& s) { return metrics.horizontalAdvance(s); }, 480);
        const QStringList lines = report.lines.split(QLatin1Char('\n'));
        QCOMPARE(lines.mid(0, 2), QStringList({shell::messages::Describe(problems[0]),
                                               shell::messages::Describe(problems[1])}));
        QCOMPARE(report.details.split(QLatin1Char('\n')), lines.mid(0, 2));
    }

    // With a width of 10 pixels a UTF-16 unit, what elision makes of a name is known exactly:
    // as many characters from its start as from its end, never half of a surrogate pair.
    void elisionKeepsBothEndsWithinTheWidth_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("shown");
        QTest::newRow("fits exactly")
            << QStringLiteral("short.txt") << 90 << QStringLiteral("short.txt");
        QTest::newRow("one unit over")
            << QStringLiteral("abcdefghij") << 90 << QStringLiteral("abcd…ghij");
        QTest::newRow("even room")
            << QStringLiteral("abcdefghij") << 80 << QStringLiteral("abc…hij");
        QTest::newRow("surrogate pairs")
            << QStringLiteral("𠀋𠀌𠀍𠀎𠀏") << 90 << QStringLiteral("𠀋𠀌…𠀎𠀏");
        QTest::newRow("pairs, odd room")
            << QStringLiteral("𠀋𠀌𠀍𠀎𠀏") << 80 << QStringLiteral("𠀋…𠀏");
        QTest::newRow("room for the mark only")
            << QStringLiteral("abcdef") << 15 << QStringLiteral("…");
    }
    void elisionKeepsBothEndsWithinTheWidth() {
        QFETCH(QString, name);
        QFETCH(int, width);
        QFETCH(QString, shown);
        QCOMPARE(shell::ElideMiddle(name, FakeWidth, width), shown);
    }

    // The report's lines hold each name within the width the box gives it (heading and reason
    // beside it), the details every name whole; a reason of many is one heading.
    void reportLinesKeepNamesWithinTheBoxsWidth() {
        const std::string longName = std::string(40, 'a') + "/" + std::string(40, 'b') + ".txt";
        std::vector<Problem> problems;
        for (int i = 0; i < 3; ++i)
            problems.push_back(
                Problem(ProblemKind::NoPassword).Subject(longName + std::to_string(i)));
        problems.push_back(Problem(ProblemKind::NameHasDotDot).Subject("../" + longName));
        constexpr int kNameWidth = 200;
        const shell::ProblemReport report = shell::GroupProblems(problems, FakeWidth, kNameWidth);
        const QStringList lines = report.lines.split(QLatin1Char('\n'));
        const QString reason = shell::messages::ProblemReason(problems.front());
        QCOMPARE(lines.size(), 1 + 3 + 1 + 2);
        QCOMPARE(lines[0], shell::messages::ReasonGroup(reason, 3));
        for (int i = 1; i <= 3; ++i) {
            QVERIFY2(lines[i].startsWith(shell::messages::GroupMember({})), qPrintable(lines[i]));
            const QString name = lines[i].mid(1);
            QVERIFY2(FakeWidth(name) <= kNameWidth, qPrintable(name));
            QVERIFY2(name.startsWith(QStringLiteral("aaaa")) && name.contains(QChar(0x2026)) &&
                         name.endsWith(QStringLiteral(".txt%1").arg(i - 1)),
                     qPrintable(name));
        }
        const QString own = lines[4].left(lines[4].lastIndexOf(QStringLiteral("：")));
        QVERIFY2(FakeWidth(own) <= kNameWidth && own.startsWith(QStringLiteral("../")),
                 qPrintable(lines[4]));
        QCOMPARE(lines[6], shell::messages::WholeListInDetails());
        const QStringList details = report.details.split(QLatin1Char('\n'));
        QCOMPARE(details.size(), 1 + 3 + 1);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(details[1 + i], shell::messages::GroupMember(
                                         QString::fromStdString(longName + std::to_string(i))));
        QCOMPARE(details[4], shell::messages::Describe(problems[3]));
    }

    void aCancelledExtractionSaysSoAndWhatRemains() {
        shell::JobEnd end;
        end.targetName = QStringLiteral("大きな書庫の解凍フォルダ");
        end.cancelled = true;
        end.filesWritten = 871;
        shell::JobView::ShowEnd(end);
        QMessageBox* box = Box(QStringLiteral("shellCancelledBox"));
        QVERIFY(box);
        QVERIFY(QTest::qWaitForWindowExposed(box));
        QVERIFY2(box->text().contains(QStringLiteral("キャンセルしました")),
                 qPrintable(box->text()));
        QVERIFY(box->text().contains(QStringLiteral("871 個のファイル")));
        QVERIFY(!Box(QStringLiteral("shellErrorBox")));
        KeepPicture(box, QStringLiteral("cancelled_box.png"));
    }

    void aFailedExtractionSaysWhatRemains() {
        shell::JobEnd end;
        end.targetName = QStringLiteral("写真の解凍フォルダ");
        end.error = QStringLiteral("ディスクがいっぱいです。");
        end.filesWritten = 1871;
        shell::JobView::ShowEnd(end);
        QMessageBox* box = Box(QStringLiteral("shellErrorBox"));
        QVERIFY(box);
        QVERIFY(
            box->text().startsWith(shell::messages::JobFailed(false, end.targetName, end.error)));
        QVERIFY2(box->text().contains(QStringLiteral("1,871 個のファイル")),
                 qPrintable(box->text()));
    }

    void theShellsBoxesCarryItsTitle() {
        shell::JobEnd end;
        end.targetName = QStringLiteral("a");
        end.error = QStringLiteral("x");
        end.problems = {Problem(ProblemKind::NameHasDotDot).Subject("../a")};
        shell::JobView::ShowEnd(end);
        end.error.clear();
        end.cancelled = true;
        end.problems.clear();
        shell::JobView::ShowEnd(end);
        for (const char* name : {"shellErrorBox", "shellProblemsBox", "shellCancelledBox"}) {
            QMessageBox* box = Box(QString::fromLatin1(name));
            QVERIFY2(box, name);
            QCOMPARE(box->windowTitle(), shell::messages::DefaultTitle());
        }
    }

    // Ten seconds of work at 10 MB/s with a minute on the password question between them: the
    // speed stays 10 MB/s and the time left follows from it.
    void speedAndTimeLeftLeaveOutTheQuestion() {
        QuietContext ctx;
        std::chrono::milliseconds now{0};
        ctx.SetTotalBytes(200'000'000);
        shell::ProgressWindow window(QStringLiteral("写真.zip"), shell::messages::Extracting(), ctx,
                                     nullptr, [&] { return now; });
        const auto at = [&](int ms, std::uint64_t done) {
            now = std::chrono::milliseconds(ms);
            ctx.AddBytesDone(done - ctx.BytesDone());
            window.Refresh();
        };
        auto* speed = window.findChild<QLabel*>(QStringLiteral("speed"));
        auto* timeLeft = window.findChild<QLabel*>(QStringLiteral("timeLeft"));
        at(5000, 50'000'000);
        const QString tenMBs = shell::FormatBytes(10'000'000) + QStringLiteral("/秒");
        QCOMPARE(speed->text(), tenMBs);
        ctx.BeginUserWait();
        at(35000, 50'000'000);
        at(65000, 50'000'000);
        ctx.EndUserWait();
        at(65100, 50'000'000); // the look that finds the question gone counts none of it
        at(70100, 100'000'000);
        QCOMPARE(speed->text(), tenMBs);
        QCOMPARE(timeLeft->text(), QStringLiteral("残り約 10 秒"));
        // A question that came and went between two looks is left out too.
        ctx.BeginUserWait();
        ctx.EndUserWait();
        at(130100, 100'000'000);
        QCOMPARE(speed->text(), tenMBs);
    }

    void theItemLineNamesTheBiggestBeingWrittenWithTheCounts() {
        QuietContext ctx;
        ctx.SetTotalBytes(600'000'000);
        ctx.SetTotalItems(1200);
        std::chrono::milliseconds now{0};
        shell::ProgressWindow window(QStringLiteral("写真.zip"), shell::messages::Extracting(), ctx,
                                     nullptr, [&] { return now; });
        const std::uint64_t big = ctx.BeginItem("動画/大きな動画.mp4", 500'000'000);
        for (int i = 0; i < 871; ++i) {
            const std::uint64_t small = ctx.BeginItem("メモ/" + std::to_string(i) + ".txt", 7);
            ctx.EndItem(small);
            ctx.AddItemDone();
        }
        const std::uint64_t last = ctx.BeginItem("メモ/最後.txt", 7);
        ctx.AddBytesDone(200'000'000);
        now = std::chrono::milliseconds(20000);
        window.Refresh();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        KeepPicture(&window, QStringLiteral("progress_window.png"));
        auto* item = window.findChild<QLabel*>(QStringLiteral("currentItem"));
        QCOMPARE(item->text(), QStringLiteral("動画/大きな動画.mp4"));
        QCOMPARE(window.findChild<QLabel*>(QStringLiteral("items"))->text(),
                 QStringLiteral("871 / 1,200 個のファイル"));
        ctx.EndItem(big);
        window.Refresh();
        QCOMPARE(item->text(), QStringLiteral("メモ/最後.txt"));
        ctx.EndItem(last);

        // The title names the archive; no line says it again.
        QCOMPARE(window.windowTitle(), QStringLiteral("写真.zip"));
        for (QLabel* label : window.findChildren<QLabel*>())
            QVERIFY2(label->text() != window.windowTitle(), qPrintable(label->objectName()));
        QCOMPARE(window.findChildren<QLabel*>().first()->text(), shell::messages::Extracting());
    }
};

QTEST_MAIN(JobViewTest)
#include "tst_job_view.moc"
