// The password question: its title, masked entry, the line after a wrong password, OK and
// キャンセル, on the real widgets (offscreen); and, in a real extraction job, that the question
// leaves the progress window's キャンセル in reach and goes away when the job is cancelled.
#include "platform/shell/job_engine.h"
#include "platform/shell/ui/qt/password_dialog.h"

#include <QApplication>
#include <QCheckBox>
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

    // Puts the question up over parent and waits for its answer; meanwhile act plays the user on
    // it.
    std::optional<QString> AskWith(
        bool retry, std::function<void(QDialog*)> act,
        std::function<bool()> withdrawn = [] { return false; }, QWidget* parent = nullptr) {
        QTimer::singleShot(0, this, [=] {
            auto* dialog = qobject_cast<QDialog*>(FindTopLevel("shellPasswordDialog"));
            QVERIFY(dialog);
            act(dialog);
        });
        std::optional<QString> answer;
        int answers = 0;
        QEventLoop loop;
        shell::AskPasswordDialog(parent, "secret.zip", retry, std::move(withdrawn),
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
    // The user types text and presses the button with caption (none: the user does nothing).
    std::optional<QString> Ask(
        bool retry, const QString& text, const QString& button,
        std::function<bool()> withdrawn = [] { return false; }) {
        return AskWith(
            retry,
            [=, this](QDialog* dialog) {
                seenTitle_ = dialog->windowTitle();
                auto* edit = dialog->findChild<QLineEdit*>("passwordEdit");
                QVERIFY(edit);
                seenEcho_ = edit->echoMode();
                const auto* status = dialog->findChild<QLabel*>("statusLabel");
                QVERIFY(status);
                seenStatus_ = status->text();
                seenArchive_ = dialog->findChild<QLabel*>("archiveLabel")->text();
                QTest::keyClicks(edit, text);
                Press(dialog, button);
            },
            std::move(withdrawn));
    }
    static void Press(QDialog* dialog, const QString& button) {
        for (auto* b : dialog->findChildren<QPushButton*>())
            if (b->text() == button)
                b->click();
    }
    // Keeps a picture of the question beside the suite's build.
    static void KeepPicture(QWidget* dialog, const char* name) {
        const QString path = QStringLiteral(QT_TESTCASE_BUILDDIR "/%1.png").arg(name);
        QVERIFY2(dialog->grab().save(path), qPrintable(path));
    }
    QString seenTitle_, seenArchive_, seenStatus_;
    QLineEdit::EchoMode seenEcho_ = QLineEdit::Normal;
    int answers_ = 0;
    bool closed_ = false;

private slots:
    void okReturnsTheText() {
        QCOMPARE(Ask(false, "pass word", "OK"), std::optional<QString>("pass word"));
        QCOMPARE(answers_, 1);
        QVERIFY(closed_);
        QCOMPARE(seenTitle_, QString("パスワードの入力"));
        QCOMPARE(seenEcho_, QLineEdit::Password);
        QCOMPARE(seenArchive_, QString("「secret.zip」はパスワードで保護されています。\n"
                                       "パスワードを入力してください。"));
        QCOMPARE(seenStatus_, QString());
    }
    void retrySaysTheLastWasWrong() {
        QCOMPARE(Ask(true, "again", "OK"), std::optional<QString>("again"));
        QCOMPARE(seenStatus_, QString("パスワードが違います。"));
    }

    // OK on an empty entry asks for a password and keeps the question up; the answer is the
    // password typed then. Pictures of the question first asked, asked again, and after an
    // empty entry are kept.
    void emptyEntryAsksForAPassword() {
        QString status;
        bool stillUp = false;
        const auto answer = AskWith(false, [&](QDialog* dialog) {
            KeepPicture(dialog, "password_question");
            Press(dialog, "OK");
            const auto* line = dialog->findChild<QLabel*>("statusLabel");
            if (line)
                status = line->text();
            stillUp = dialog->isVisible();
            KeepPicture(dialog, "password_question_empty");
            QTest::keyClicks(dialog->findChild<QLineEdit*>("passwordEdit"), "typed then");
            QTest::keyClick(dialog->findChild<QLineEdit*>("passwordEdit"), Qt::Key_Return);
        });
        QCOMPARE(status, QString("パスワードを入力してください。"));
        QVERIFY(stillUp);
        QCOMPARE(answer, std::optional<QString>("typed then"));
        QCOMPARE(answers_, 1);
        AskWith(true, [&](QDialog* dialog) {
            KeepPicture(dialog, "password_question_again");
            dialog->reject();
        });
    }

    // The box shows the password as typed and hides it again; the answer is the same.
    void showPasswordBox() {
        QList<QLineEdit::EchoMode> modes;
        const auto answer = AskWith(false, [&](QDialog* dialog) {
            auto* box = dialog->findChild<QCheckBox*>("showPasswordBox");
            auto* edit = dialog->findChild<QLineEdit*>("passwordEdit");
            QVERIFY(box && edit);
            QCOMPARE(box->text(), QString("パスワードを表示する"));
            QVERIFY(!box->isChecked());
            modes << edit->echoMode();
            QTest::keyClicks(edit, "seen");
            box->click();
            modes << edit->echoMode();
            box->click();
            modes << edit->echoMode();
            Press(dialog, "OK");
        });
        QCOMPARE(modes, (QList<QLineEdit::EchoMode>{QLineEdit::Password, QLineEdit::Normal,
                                                    QLineEdit::Password}));
        QCOMPARE(answer, std::optional<QString>("seen"));
    }

    // Wide enough for the archive's sentence on one line; asked again, the question has the
    // same size and stands where the last one stood, also after the user moved it and when a
    // window to stand over came up in between.
    void wideAndInPlace() {
        QRect first, again;
        int sentence = 0, room = 0;
        AskWith(false, [&](QDialog* dialog) {
            const auto* label = dialog->findChild<QLabel*>("archiveLabel");
            sentence = label->fontMetrics().horizontalAdvance(
                "「secret.zip」はパスワードで保護されています。");
            room = label->contentsRect().width();
            dialog->move(dialog->pos() + QPoint(40, 30));
            QTest::qWait(20);
            first = dialog->frameGeometry();
            Press(dialog, "キャンセル");
        });
        QWidget progress;
        progress.resize(500, 200);
        progress.show();
        QVERIFY(QTest::qWaitForWindowExposed(&progress));
        AskWith(
            true,
            [&](QDialog* dialog) {
                again = dialog->frameGeometry();
                Press(dialog, "キャンセル");
            },
            [] { return false; }, &progress);
        QVERIFY2(sentence <= room, qPrintable(QStringLiteral("%1 > %2").arg(sentence).arg(room)));
        QVERIFY(first.width() > 240);
        QCOMPARE(again, first);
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
