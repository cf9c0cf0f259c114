// The password question: its title, masked entry, the line after a wrong password, OK and
// キャンセル, on the real widgets (offscreen).
#include "platform/shell/password_dialog.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

class PasswordDialogTest : public QObject {
    Q_OBJECT

    // Answers the dialog once it is shown: types text, then presses the button with caption.
    void AnswerLater(const QString& text, const QString& button, bool expectRetryLine) {
        QTimer::singleShot(0, this, [=, this] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            seenTitle_ = dialog->windowTitle();
            auto* edit = dialog->findChild<QLineEdit*>("passwordEdit");
            QVERIFY(edit);
            seenEcho_ = edit->echoMode();
            seenRetryLine_ = dialog->findChild<QLabel*>("wrongPasswordLabel") != nullptr;
            seenArchive_ = dialog->findChild<QLabel*>("archiveLabel")->text();
            edit_ = edit;
            QTest::keyClicks(edit, text);
            for (auto* b : dialog->findChildren<QPushButton*>())
                if (b->text() == button)
                    b->click();
            (void)expectRetryLine;
        });
    }
    QString seenTitle_, seenArchive_;
    QLineEdit::EchoMode seenEcho_ = QLineEdit::Normal;
    bool seenRetryLine_ = false;
    QPointer<QLineEdit> edit_;

private slots:
    void okReturnsTheText() {
        AnswerLater("pass word", "OK", false);
        const auto answer = shell::AskPasswordDialog(nullptr, "secret.zip", false);
        QCOMPARE(answer, std::optional<QString>("pass word"));
        QCOMPARE(seenTitle_, QString("パスワードの入力"));
        QCOMPARE(seenEcho_, QLineEdit::Password);
        QVERIFY(seenArchive_.contains("secret.zip"));
        QVERIFY(!seenRetryLine_);
    }
    void retrySaysTheLastWasWrong() {
        AnswerLater("again", "OK", true);
        const auto answer = shell::AskPasswordDialog(nullptr, "secret.zip", true);
        QCOMPARE(answer, std::optional<QString>("again"));
        QVERIFY(seenRetryLine_);
    }
    void cancelReturnsNothing() {
        AnswerLater("typed", "キャンセル", false);
        QCOMPARE(shell::AskPasswordDialog(nullptr, "secret.zip", false), std::nullopt);
    }
};

QTEST_MAIN(PasswordDialogTest)
#include "tst_password_dialog.moc"
