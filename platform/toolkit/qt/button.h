#pragma once
// The form's push button on Qt: Enter or Return clicks the button that has the focus, as Space
// does, and the focus is always drawn, not only after the keyboard moved it. Included by
// platform/toolkit/qt/controls.h.

#include "platform/core/string.h"

#include <QPushButton>
#include <functional>

class QKeyEvent;
class QStyleOptionButton;

namespace toolkit {

class TButton : public QPushButton {
    Q_OBJECT
public:
    explicit TButton(QWidget* parent = nullptr);

    core::String Caption() const { return text(); }
    // Run on a click (mouse, Space or Enter) through Guarded, connected by the form that made
    // the button with the form as the connection's context.
    std::function<void(QObject* Sender)> OnClick;
    void SetFocus() { setFocus(Qt::OtherFocusReason); }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void initStyleOption(QStyleOptionButton* option) const override;
};

} // namespace toolkit
