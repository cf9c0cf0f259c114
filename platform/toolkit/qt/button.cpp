#include "platform/toolkit/qt/button.h"

#include <QKeyEvent>
#include <QStyleOptionButton>

namespace toolkit {

TButton::TButton(QWidget* parent) : QPushButton(parent) {}

void TButton::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Outside a dialog QPushButton takes Enter only when it is a default button; a key held
    // down clicks once, not once a repeat.
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (!event->isAutoRepeat())
            click();
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

void TButton::initStyleOption(QStyleOptionButton* option) const {
    QPushButton::initStyleOption(option);
    // Styles draw the focus only after a Tab; the form's user must see it from the start.
    if (hasFocus())
        option->state |= QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
}

} // namespace toolkit
