#include "platform/shell/ui/password_dialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace shell {

QDialog* AskPasswordDialog(QWidget* parent, const QString& archiveName, bool retry,
                           std::function<bool()> withdrawn,
                           std::function<void(std::optional<QString>)> answered) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("shellPasswordDialog"));
    dialog->setWindowTitle(QStringLiteral("パスワードの入力"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    if (retry) {
        auto* wrong = new QLabel(QStringLiteral("パスワードが違います。"), dialog);
        wrong->setObjectName(QStringLiteral("wrongPasswordLabel"));
        layout->addWidget(wrong);
    }
    auto* label = new QLabel(
        QStringLiteral("「%1」はパスワードで保護されています。パスワードを入力してください。")
            .arg(archiveName),
        dialog);
    label->setObjectName(QStringLiteral("archiveLabel"));
    label->setWordWrap(true);
    layout->addWidget(label);
    auto* edit = new QLineEdit(dialog);
    edit->setObjectName(QStringLiteral("passwordEdit"));
    edit->setEchoMode(QLineEdit::Password);
    edit->setAttribute(Qt::WA_InputMethodEnabled, false);
    layout->addWidget(edit);
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    buttons->addButton(QStringLiteral("キャンセル"), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);

    QObject::connect(dialog, &QDialog::finished, dialog,
                     [edit, answered = std::move(answered)](int result) {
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
    dialog->show();
    dialog->activateWindow();
    edit->setFocus();
    return dialog;
}

} // namespace shell
