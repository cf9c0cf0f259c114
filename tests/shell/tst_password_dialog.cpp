// The password question: its title, masked entry, the line after a wrong password, OK and
// キャンセル, on the real widgets (offscreen); and, in a real extraction job, that the question
// leaves the progress window's キャンセル in reach and goes away when the job is cancelled.
#include "platform/shell/job_engine.h"
#include "platform/shell/ui/password_dialog.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

namespace {

QWidget* FindTopLevel(const QString& objectName) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == objectName && w->isVisible())
            return w;
    return nullptr;
}

// Closes any question still up after a while, so that a fault cannot hang the suite.
void CloseLeftQuestionsLater() {
    QTimer::singleShot(15000, qApp, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible())
                dialog->reject();
    });
}

} // namespace

class PasswordDialogTest : public QObject {
    Q_OBJECT

    // Puts the question up and waits for its answer; meanwhile the user types text and presses
    // the button with caption (none: the user does nothing).
    std::optional<QString> Ask(
        bool retry, const QString& text, const QString& button,
        std::function<bool()> withdrawn = [] { return false; }) {
        QTimer::singleShot(0, this, [=, this] {
            auto* dialog = FindTopLevel("shellPasswordDialog");
            QVERIFY(dialog);
            seenTitle_ = dialog->windowTitle();
            auto* edit = dialog->findChild<QLineEdit*>("passwordEdit");
            QVERIFY(edit);
            seenEcho_ = edit->echoMode();
            seenRetryLine_ = dialog->findChild<QLabel*>("wrongPasswordLabel") != nullptr;
            seenArchive_ = dialog->findChild<QLabel*>("archiveLabel")->text();
            QTest::keyClicks(edit, text);
            for (auto* b : dialog->findChildren<QPushButton*>())
                if (b->text() == button)
                    b->click();
        });
        std::optional<QString> answer;
        int answers = 0;
        QEventLoop loop;
        shell::AskPasswordDialog(nullptr, "secret.zip", retry, std::move(withdrawn),
                                 [&](std::optional<QString> password) {
                                     answer = std::move(password);
                                     ++answers;
                                     loop.quit();
                                 });
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        // Closed once answered (deleted a moment later).
        for (int i = 0; i < 200 && FindTopLevel("shellPasswordDialog"); ++i)
            QTest::qWait(10);
        closed_ = !FindTopLevel("shellPasswordDialog");
        answers_ = answers;
        return answer;
    }
    QString seenTitle_, seenArchive_;
    QLineEdit::EchoMode seenEcho_ = QLineEdit::Normal;
    bool seenRetryLine_ = false;
    int answers_ = 0;
    bool closed_ = false;

private slots:
    void okReturnsTheText() {
        QCOMPARE(Ask(false, "pass word", "OK"), std::optional<QString>("pass word"));
        QCOMPARE(answers_, 1);
        QVERIFY(closed_);
        QCOMPARE(seenTitle_, QString("パスワードの入力"));
        QCOMPARE(seenEcho_, QLineEdit::Password);
        QVERIFY(seenArchive_.contains("secret.zip"));
        QVERIFY(!seenRetryLine_);
    }
    void retrySaysTheLastWasWrong() {
        QCOMPARE(Ask(true, "again", "OK"), std::optional<QString>("again"));
        QVERIFY(seenRetryLine_);
    }
    void cancelReturnsNothing() {
        QCOMPARE(Ask(false, "typed", "キャンセル"), std::nullopt);
        QCOMPARE(answers_, 1);
    }
    // Withdrawn (the job was cancelled): the question closes by itself and answers nothing.
    void withdrawnClosesIt() {
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(Ask(false, "typed", QString(), [&] { return clock.elapsed() > 300; }),
                 std::nullopt);
        QCOMPARE(answers_, 1);
        QVERIFY(closed_);
    }

    // An encrypted archive extracted by a real job: while the question is up the progress
    // window is not blocked (a click on its キャンセル, sent as the window system sends it,
    // reaches it), and cancelling the job takes the question down.
    void jobCancelStaysInReach() {
        if (QStandardPaths::findExecutable("zip").isEmpty())
            QSKIP("zip not installed");
        QTemporaryDir dir;
        const QString archive = dir.filePath("secret.zip"), dest = dir.filePath("out");
        QVERIFY(QDir().mkpath(dest));
        QCOMPARE(QProcess::execute("sh", {"-c", QStringLiteral("cd '%1' && echo x > a.txt && "
                                                               "zip -q -P pw secret.zip a.txt")
                                                    .arg(dir.path())}),
                 0);
        CloseLeftQuestionsLater();
        shell::JobEngine::Instance().EnqueueExtraction(dest.toStdString(), archive.toStdString(),
                                                       {});
        QTRY_VERIFY_WITH_TIMEOUT(FindTopLevel("shellProgressWindow"), 10000);
        QWidget* progress = FindTopLevel("shellProgressWindow");
        QVERIFY(FindTopLevel("shellPasswordDialog"));
        // The window that came up after the question leaves it the keyboard.
        QTest::qWait(100);
        QCOMPARE(QApplication::activeWindow(), FindTopLevel("shellPasswordDialog"));
        auto* cancel = progress->findChild<QPushButton*>("cancel");
        QVERIFY(cancel && progress->windowHandle());
        QTest::mouseClick(progress->windowHandle(), Qt::LeftButton, {},
                          cancel->mapTo(progress, cancel->rect().center()));
        QTRY_VERIFY_WITH_TIMEOUT(shell::JobEngine::Instance().Idle(), 10000);
        const auto outcomes = shell::JobEngine::Instance().TakeOutcomes();
        QCOMPARE(outcomes.size(), std::size_t(1));
        QCOMPARE(int(outcomes.front().result), int(shell::JobOutcome::Result::Cancelled));
        QTRY_VERIFY(!FindTopLevel("shellPasswordDialog"));
        QVERIFY(!QFile::exists(dest + "/a.txt"));
    }
};

QTEST_MAIN(PasswordDialogTest)
#include "tst_password_dialog.moc"
