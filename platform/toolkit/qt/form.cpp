// The form on Qt, built from its window description: a QWidget whose children are named as the
// description names them.
#include "platform/toolkit/controls.h"

#include "platform/toolkit/form_description.h"
#include "platform/toolkit/guarded.h"
#include "platform/toolkit/open_dialog.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace toolkit {

namespace {

// The description's font (the name, its height in pixels as a negative Height); where the face
// is missing, one that holds Japanese text, so that no caption shows as boxes.
QFont FontOf(const ObjectDescription& form) {
    const QString face = form.Text("Font.Name", QStringLiteral("Tahoma"));
    QFont font(face);
    font.setFamilies({face, QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans JP")});
    const int height = form.Integer("Font.Height", -11);
    font.setPixelSize(height < 0 ? -height : height);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

// The frame's boxes: the system menu with the close box, and the minimise and maximise boxes
// only where the description names them.
Qt::WindowFlags FlagsOf(const ObjectDescription& form) {
    const auto found = form.properties.find("BorderIcons");
    const std::string icons =
        found == form.properties.end() ? "[biSystemMenu,biMinimize,biMaximize]" : found->second;
    const auto has = [&](const char* icon) {
        const std::string name = icon;
        return icons.find("[" + name + ",") != std::string::npos ||
               icons.find("," + name + ",") != std::string::npos ||
               icons.find("," + name + "]") != std::string::npos || icons == "[" + name + "]";
    };
    Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint;
    if (has("biSystemMenu"))
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (has("biMinimize"))
        flags |= Qt::WindowMinimizeButtonHint;
    if (has("biMaximize"))
        flags |= Qt::WindowMaximizeButtonHint;
    return flags;
}

} // namespace

TForm::TForm(const char* resourceName) {
    const ObjectDescription form = LoadFormDescription(resourceName);
    setObjectName(QString::fromStdString(form.name));
    setWindowTitle(form.Text("Caption"));
    setWindowFlags(FlagsOf(form));
    if (form.properties.count("Color") && form.properties.at("Color") == "clBtnFace") {
        setBackgroundRole(QPalette::Button);
        setAutoFillBackground(true);
    }
    const QFont font = FontOf(form);
    setFont(font);
    // Dialogs and boxes take the window's font too.
    QApplication::setFont(font);
    // The client area's place and size; the application centres its main form when it shows it.
    setGeometry(form.Integer("Left", 0), form.Integer("Top", 0), form.Integer("ClientWidth", 0),
                form.Integer("ClientHeight", 0));

    // The controls in the order written; the tab goes by TabOrder, where written, else by that
    // order.
    std::vector<std::pair<int, TButton*>> tabOrder;
    for (const ObjectDescription& control : form.children) {
        const QString name = QString::fromStdString(control.name);
        if (control.className == "TOpenDialog") {
            auto* dialog = new TOpenDialog(this);
            dialog->setObjectName(name);
            continue;
        }
        if (control.className != "TButton")
            throw std::invalid_argument(form.name + ": no control of the class " +
                                        control.className);
        auto* button = new TButton(this);
        button->setObjectName(name);
        button->setGeometry(control.Integer("Left", 0), control.Integer("Top", 0),
                            control.Integer("Width", 75), control.Integer("Height", 25));
        button->setText(control.Text("Caption"));
        // The form is the connection's context: taking the form's connections off a button
        // takes its handler off too.
        connect(button, &QPushButton::clicked, this, Guarded([button] {
                    if (button->OnClick)
                        button->OnClick(button);
                }));
        tabOrder.emplace_back(control.Integer("TabOrder", static_cast<int>(tabOrder.size())),
                              button);
    }
    std::stable_sort(tabOrder.begin(), tabOrder.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < tabOrder.size(); ++i)
        QWidget::setTabOrder(tabOrder[i - 1].second, tabOrder[i].second);
    // The first control in tab order has the focus when the window is first activated.
    if (!tabOrder.empty())
        tabOrder.front().second->setFocus(Qt::OtherFocusReason);
}

} // namespace toolkit
