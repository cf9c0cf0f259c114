#pragma once
// The form's push button: Enter or Return clicks the button that has the focus, as Space does,
// and the focus is always drawn, not only after the keyboard moved it.

#include <QPushButton>

class QKeyEvent;
class QStyleOptionButton;

namespace toolkit {

class TButton : public QPushButton {
    Q_OBJECT
public:
    explicit TButton(QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void initStyleOption(QStyleOptionButton* option) const override;
};

} // namespace toolkit
