/*
 * Shows modal message boxes with a single OK button, behind the MessageBoxes interface that
 * CreateMessageBoxes hands out. Show returns only once the box is closed.
 */
#include "platform/toolkit/message_boxes.h"

#include <QApplication>
#include <QMessageBox>

namespace toolkit {

namespace {

class QtMessageBoxes final : public MessageBoxes {
public:
    explicit QtMessageBoxes(std::function<QWidget*()> fallbackOwner)
        : fallbackOwner_(std::move(fallbackOwner)) {}

    void Show(QWidget* owner, const QString& caption, const QString& text, BoxIcon icon) override {
        // The owner is the one given, else the active window, else the fallback, which is asked at
        // each call and may still yield null.
        if (!owner)
            owner = QApplication::activeWindow();
        if (!owner && fallbackOwner_)
            owner = fallbackOwner_();
        QMessageBox box(icon == BoxIcon::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                        caption, text, QMessageBox::Ok, owner);
        box.setObjectName(icon == BoxIcon::Error ? QStringLiteral("ErrorReport")
                                                 : QStringLiteral("MessageBox"));
        // Markup in the text, such as <b>, is shown literally.
        box.setTextFormat(Qt::PlainText);
        box.setWindowModality(Qt::ApplicationModal);
        box.setEscapeButton(QMessageBox::Ok);
        box.exec();
    }

private:
    // May be empty; Show tests it before calling.
    std::function<QWidget*()> fallbackOwner_;
};

} // namespace

std::shared_ptr<MessageBoxes> CreateMessageBoxes(std::function<QWidget*()> fallbackOwner) {
    return std::make_shared<QtMessageBoxes>(std::move(fallbackOwner));
}

} // namespace toolkit
