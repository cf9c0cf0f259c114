#pragma once
// The Qt edition's components (see platform/toolkit/controls.h): Qt's own classes, so that Qt's
// tests and tools see the form as a QWidget and its buttons as QPushButtons, found by their
// object names.

#include "platform/core/string.h"

#include <QObject>
#include <QWidget>
#include <functional>

namespace toolkit {

using TObject = QObject;
using TWinControl = QWidget;
using TNotifyEvent = std::function<void(TObject* Sender)>;

} // namespace toolkit

#include "platform/toolkit/qt/button.h"

namespace toolkit {

class TForm : public QWidget {
    Q_OBJECT
public:
    // Builds the form and its controls from the description resource of that name (see
    // form_description.h); the native window is made at once, hidden.
    explicit TForm(const char* resourceName);

    // The control of that name, made from the description; null when there is none of that
    // class.
    template <class T> T* Component(const char* name) const {
        return findChild<T*>(QString::fromUtf8(name), Qt::FindDirectChildrenOnly);
    }

    core::String Caption() const { return windowTitle(); }
    // Paints what is invalid now, synchronously.
    void Update() { repaint(); }
    void Show() { show(); }
};

} // namespace toolkit
