#include "platform/shell/ui/qt/password_dialog.h"

#include "platform/shell/ui/messages.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace shell {

namespace {

// Where the last question stood, so that one asked again after a wrong password comes up in the
// same place, also where the user had moved it and when the progress window came up between.
constexpr char kLastPlace[] = "project1PasswordQuestionPlace";

// Wide enough for the archive's sentence on one line, up to a width that still reads as a
// question; a longer name wraps.
int QuestionWidth(const QWidget& dialog, const QString& sentence, int margins) {
    const int text = dialog.fontMetrics().horizontalAdvance(sentence) + margins;
    const QScreen* screen = dialog.screen() ? dialog.screen() : QGuiApplication::primaryScreen();
    const int most = screen ? std::min(640, screen->availableGeometry().width() * 4 / 5) : 640;
    return std::clamp(text, std::min(400, most), most);
}

} // namespace

QDialog* AskPasswordDialog(QWidget* parent, const QString& archiveName, bool retry,
                           std::function<bool()> withdrawn,
                           std::function<void(std::optional<QString>)> answered) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("shellPasswordDialog"));
    dialog->setWindowTitle(messages::PasswordTitle());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    const QString sentence = messages::PasswordProtected(archiveName);
    auto* label = new QLabel(sentence + QLatin1Char('\n') + messages::EnterPassword(), dialog);
    label->setObjectName(QStringLiteral("archiveLabel"));
    label->setWordWrap(true);
    layout->addWidget(label);
    auto* edit = new QLineEdit(dialog);
    edit->setObjectName(QStringLiteral("passwordEdit"));
    edit->setEchoMode(QLineEdit::Password);
    edit->setAttribute(Qt::WA_InputMethodEnabled, false);
    layout->addWidget(edit);
    auto* show = new QCheckBox(messages::ShowPassword(), dialog);
    show->setObjectName(QStringLiteral("showPasswordBox"));
    QObject::connect(show, &QCheckBox::toggled, edit, [edit](bool shown) {
        edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
    layout->addWidget(show);
    // The line that says what was wrong with the last answer; its room is kept when it is
    // empty, so that the question has one size whether asked first or again.
    auto* status = new QLabel(messages::WrongPassword(), dialog);
    status->setObjectName(QStringLiteral("statusLabel"));
    status->setFixedHeight(status->sizeHint().height());
    if (!retry)
        status->clear();
    layout->addWidget(status);
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* ok = buttons->addButton(messages::OkButton(), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    buttons->addButton(messages::CancelButton(), QDialogButtonBox::RejectRole);
    // An empty entry is not an answer: the question says so and stays.
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [dialog, edit, status] {
        if (edit->text().isEmpty()) {
            status->setText(messages::EnterPassword());
            edit->setFocus();
            return;
        }
        dialog->accept();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    const QMargins margins = layout->contentsMargins();
    dialog->resize(QuestionWidth(*dialog, sentence, margins.left() + margins.right()),
                   dialog->sizeHint().height());

    QObject::connect(dialog, &QDialog::finished, dialog,
                     [dialog, edit, answered = std::move(answered)](int result) {
                         qApp->setProperty(kLastPlace, dialog->pos());
                         std::optional<QString> password;
                         if (result == QDialog::Accepted)
                             password = edit->text();
                         // Leave no copy of the password in the widget once it has been read.
                         edit->clear();
                         answered(std::move(password));
                     });
    auto* poll = new QTimer(dialog);
    QObject::connect(poll, &QTimer::timeout, dialog, [dialog, withdrawn = std::move(withdrawn)] {
        if (withdrawn())
            dialog->reject();
    });
    poll->start(100);
    if (retry && qApp->property(kLastPlace).isValid())
        dialog->move(qApp->property(kLastPlace).toPoint());
    dialog->show();
    dialog->activateWindow();
    edit->setFocus();
    return dialog;
}

} // namespace shell
