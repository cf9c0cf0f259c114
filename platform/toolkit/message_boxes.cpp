#include "platform/toolkit/message_boxes.h"

#include "platform/toolkit/application.h"

#include <QApplication>
#include <QMessageBox>

namespace toolkit {

namespace {

class QtMessageBoxes final : public MessageBoxes {
public:
    void Show(QWidget* owner, const QString& caption, const QString& text, BoxIcon icon) override {
        if (!owner)
            owner = QApplication::activeWindow();
        if (!owner && Application)
            owner = Application->MainForm();
        QMessageBox box(icon == BoxIcon::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                        caption, text, QMessageBox::Ok, owner);
        box.setObjectName(icon == BoxIcon::Error ? QStringLiteral("ErrorReport")
                                                 : QStringLiteral("MessageBox"));
        box.setTextFormat(Qt::PlainText);
        box.setWindowModality(Qt::ApplicationModal);
        box.setEscapeButton(QMessageBox::Ok);
        box.exec();
    }
};

} // namespace

std::shared_ptr<MessageBoxes> CreateQtMessageBoxes() {
    return std::make_shared<QtMessageBoxes>();
}

void ShowFailureNotice(MessageBoxes& boxes, QWidget* owner) {
    boxes.Show(owner, Application ? Application->Title() : QString(), FailureNoticeText(),
               BoxIcon::None);
}

} // namespace toolkit
