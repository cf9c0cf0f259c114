#include "platform/toolkit/controls.h"

#include "platform/toolkit/form_description.h"
#include "platform/toolkit/guarded.h"
#include "platform/toolkit/open_dialog.h"
#include "platform/toolkit/win32/message_loop.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace toolkit {

namespace {

constexpr int kFirstControlId = 100; // clear of IDOK and IDCANCEL, which the dialog keys send

// The set's members as written, "[biSystemMenu,biMinimize]" -> {"biSystemMenu", "biMinimize"}.
std::vector<std::string> SetMembers(const std::string& value) {
    std::vector<std::string> members;
    std::string member;
    for (char c : value) {
        if (c == '[' || c == ']' || c == ' ')
            continue;
        if (c == ',') {
            members.push_back(member);
            member.clear();
        } else {
            member += c;
        }
    }
    if (!member.empty())
        members.push_back(member);
    return members;
}

std::string Property(const ObjectDescription& d, const std::string& name,
                     const std::string& fallback) {
    const auto found = d.properties.find(name);
    return found == d.properties.end() ? fallback : found->second;
}

bool Has(const std::vector<std::string>& set, const char* member) {
    return std::find(set.begin(), set.end(), member) != set.end();
}

struct FrameStyle {
    DWORD style;
    DWORD exStyle;
};

// The frame the description's BorderStyle and BorderIcons ask for; BorderStyle's default is a
// sizeable frame, BorderIcons' the system menu with both boxes.
FrameStyle FrameOf(const ObjectDescription& d) {
    const std::string border = Property(d, "BorderStyle", "bsSizeable");
    const std::vector<std::string> icons =
        SetMembers(Property(d, "BorderIcons", "[biSystemMenu,biMinimize,biMaximize]"));
    FrameStyle frame{WS_CLIPCHILDREN, 0};
    if (border == "bsNone") {
        frame.style |= WS_POPUP;
        return frame;
    }
    frame.style |= WS_CAPTION;
    if (border == "bsSizeable" || border == "bsSizeToolWin")
        frame.style |= WS_THICKFRAME;
    if (border == "bsDialog")
        frame.exStyle |= WS_EX_DLGMODALFRAME;
    if (border == "bsToolWindow" || border == "bsSizeToolWin")
        frame.exStyle |= WS_EX_TOOLWINDOW;
    if (Has(icons, "biSystemMenu")) {
        frame.style |= WS_SYSMENU;
        // A dialog frame or a tool window has no minimise or maximise box.
        if (border != "bsDialog" && border != "bsToolWindow" && border != "bsSizeToolWin") {
            if (Has(icons, "biMinimize"))
                frame.style |= WS_MINIMIZEBOX;
            if (Has(icons, "biMaximize"))
                frame.style |= WS_MAXIMIZEBOX;
        }
    }
    return frame;
}

// The window's colour: clBtnFace and the other system colours by name; clBtnFace by default.
int SystemColourOf(const ObjectDescription& d) {
    static const std::map<std::string, int> kColours = {
        {"clBtnFace", COLOR_BTNFACE}, {"clWindow", COLOR_WINDOW},
        {"clWhite", COLOR_WINDOW},    {"cl3DLight", COLOR_3DLIGHT},
        {"clInfoBk", COLOR_INFOBK},   {"clAppWorkSpace", COLOR_APPWORKSPACE},
    };
    const auto found = kColours.find(Property(d, "Color", "clBtnFace"));
    return found == kColours.end() ? COLOR_BTNFACE : found->second;
}

HFONT FontOf(const ObjectDescription& d) {
    const std::vector<std::string> style = SetMembers(Property(d, "Font.Style", "[]"));
    static const std::map<std::string, int> kCharsets = {
        {"ANSI_CHARSET", ANSI_CHARSET},
        {"DEFAULT_CHARSET", DEFAULT_CHARSET},
        {"SHIFTJIS_CHARSET", SHIFTJIS_CHARSET},
    };
    const auto named = kCharsets.find(Property(d, "Font.Charset", "DEFAULT_CHARSET"));
    const int charset =
        named != kCharsets.end() ? named->second : d.Integer("Font.Charset", DEFAULT_CHARSET);
    return ::CreateFontW(
        d.Integer("Font.Height", -11), 0, 0, 0, Has(style, "fsBold") ? FW_BOLD : FW_NORMAL,
        Has(style, "fsItalic"), Has(style, "fsUnderline"), Has(style, "fsStrikeOut"), BYTE(charset),
        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
        win32::Wide(d.Text("Font.Name", core::String("Tahoma"))));
}

LRESULT CALLBACK FormProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, LONG_PTR(create->lpCreateParams));
    }
    auto* form = reinterpret_cast<TForm*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!form)
        return ::DefWindowProcW(window, message, wParam, lParam);
    return form->HandleMessage(window, message, wParam, lParam);
}

// The form's window class, named after the description's class (TForm1), with MAINICON.
const wchar_t* RegisterFormClass(const core::String& className, int colour) {
    static std::map<core::String, std::u16string> registered;
    const auto found = registered.find(className);
    if (found != registered.end())
        return reinterpret_cast<const wchar_t*>(found->second.c_str());
    const std::u16string& name = registered[className] = className.toStdU16String();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = FormProcedure;
    wc.hInstance = win32::Module();
    wc.hIcon = ::LoadIconW(win32::Module(), L"MAINICON");
    wc.hIconSm = HICON(::LoadImageW(win32::Module(), L"MAINICON", IMAGE_ICON,
                                    ::GetSystemMetrics(SM_CXSMICON),
                                    ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = HBRUSH(INT_PTR(colour + 1));
    wc.lpszClassName = reinterpret_cast<const wchar_t*>(name.c_str());
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw std::runtime_error("the form's window class cannot be registered");
    return wc.lpszClassName;
}

} // namespace

TObject::~TObject() = default;

TWinControl::~TWinControl() {
    if (handle_ && ::IsWindow(handle_))
        ::DestroyWindow(handle_);
}

TButton::TButton(TForm& form, const ObjectDescription& d, int id) : id_(id) {
    Name = d.name;
    DWORD style = WS_CHILD | BS_PUSHBUTTON;
    if (Property(d, "Visible", "True") != "False")
        style |= WS_VISIBLE;
    if (Property(d, "TabStop", "True") != "False")
        style |= WS_TABSTOP;
    if (Property(d, "Enabled", "True") == "False")
        style |= WS_DISABLED;
    handle_ = ::CreateWindowExW(0, L"BUTTON", win32::Wide(d.Text("Caption")), style,
                                d.Integer("Left", 0), d.Integer("Top", 0), d.Integer("Width", 75),
                                d.Integer("Height", 25), form.Handle(),
                                reinterpret_cast<HMENU>(INT_PTR(id)), win32::Module(), nullptr);
    if (!handle_)
        throw std::runtime_error("a button's window cannot be made");
}

core::String TButton::Caption() const {
    return win32::WindowText(handle_);
}

void TButton::SetFocus() {
    ::SetFocus(handle_);
}

void TButton::Click() {
    if (!OnClick)
        return;
    Guarded([this] { OnClick(this); })();
}

TForm::TForm(const char* resourceName) {
    Build(LoadFormDescription(resourceName));
}

TForm::~TForm() {
    components_.clear();
    if (handle_ && ::IsWindow(handle_)) {
        ::DestroyWindow(handle_);
    }
    if (font_)
        ::DeleteObject(font_);
}

void TForm::Build(const ObjectDescription& d) {
    Name = d.name;
    const FrameStyle frame = FrameOf(d);
    const wchar_t* windowClass =
        RegisterFormClass(core::String::fromStdString(d.className), SystemColourOf(d));
    // The outer size for the client size the description holds, in the window's own pixels
    // (never rescaled: the program declares no awareness of the display's dpi).
    RECT outer{0, 0, d.Integer("ClientWidth", d.Integer("Width", 320)),
               d.Integer("ClientHeight", d.Integer("Height", 240))};
    if (d.properties.count("ClientWidth") || d.properties.count("ClientHeight"))
        ::AdjustWindowRectEx(&outer, frame.style, FALSE, frame.exStyle);
    left_ = d.Integer("Left", 0);
    top_ = d.Integer("Top", 0);
    const std::string position = Property(d, "Position", "poDesigned");
    centred_ = position == "poScreenCenter" || position == "poMainFormCenter" ||
               position == "poDesktopCenter";
    handle_ = ::CreateWindowExW(frame.exStyle, windowClass, win32::Wide(d.Text("Caption")),
                                frame.style, left_, top_, outer.right - outer.left,
                                outer.bottom - outer.top, nullptr, nullptr, win32::Module(), this);
    if (!handle_)
        throw std::runtime_error("the form's window cannot be made");
    win32::FormOpened(this);
    font_ = FontOf(d);
    // The focus is always drawn, not only once the keyboard has moved it.
    ::SendMessageW(handle_, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS), 0);

    // Controls in tab order: the window order is the order Tab visits them in.
    std::vector<const ObjectDescription*> controls;
    for (const ObjectDescription& child : d.children)
        controls.push_back(&child);
    std::stable_sort(controls.begin(), controls.end(), [](auto* a, auto* b) {
        return a->Integer("TabOrder", 0) < b->Integer("TabOrder", 0);
    });
    int id = kFirstControlId;
    for (const ObjectDescription* child : controls) {
        if (child->className == "TButton") {
            auto button = std::make_unique<TButton>(*this, *child, id++);
            ::SendMessageW(button->Handle(), WM_SETFONT, WPARAM(font_), FALSE);
            buttons_.push_back(button.get());
            components_.push_back(std::move(button));
        } else if (child->className == "TOpenDialog") {
            auto dialog = std::make_unique<TOpenDialog>(this);
            dialog->Name = child->name;
            components_.push_back(std::move(dialog));
        } else {
            throw std::invalid_argument("the description holds a component of class " +
                                        child->className + ", which this toolkit cannot make");
        }
    }
}

core::String TForm::Caption() const {
    return win32::WindowText(handle_);
}

void TForm::Update() {
    ::RedrawWindow(handle_, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
}

void TForm::Show() {
    ::ShowWindow(handle_, SW_SHOW);
}

void TForm::PlaceForFirstShow() {
    RECT outer;
    ::GetWindowRect(handle_, &outer);
    int x = left_, y = top_;
    if (centred_) {
        x = (::GetSystemMetrics(SM_CXSCREEN) - (outer.right - outer.left)) / 2;
        y = (::GetSystemMetrics(SM_CYSCREEN) - (outer.bottom - outer.top)) / 2;
    }
    ::SetWindowPos(handle_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm::ShowAsStarted() {
    ::ShowWindow(handle_, SW_SHOWDEFAULT);
    ::UpdateWindow(handle_);
}

bool TForm::IsOpen() const noexcept {
    return handle_ && ::IsWindow(handle_);
}

TButton* TForm::ButtonOf(HWND window) const {
    for (TButton* b : buttons_)
        if (b->Handle() == window)
            return b;
    return nullptr;
}

TButton* TForm::ButtonById(int id) const {
    for (TButton* b : buttons_)
        if (b->Id() == id)
            return b;
    return nullptr;
}

bool TForm::PreTranslateMessage(void* m) {
    MSG* msg = static_cast<MSG*>(m);
    if (!IsOpen() || (msg->hwnd != handle_ && !::IsChild(handle_, msg->hwnd)))
        return false;
    // Enter clicks the button that has the focus, as Space does.
    if (msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN) {
        if (TButton* button = ButtonOf(msg->hwnd)) {
            button->Click();
            return true;
        }
    }
    // Tab and Shift+Tab between the controls, Space on a button.
    return ::IsDialogMessageW(handle_, msg);
}

std::intptr_t TForm::HandleMessage(HWND window, unsigned message, std::uintptr_t wParam,
                                   std::intptr_t lParam) {
    if (!handle_)
        handle_ = window; // the messages of CreateWindowExW, before it returns
    switch (message) {
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED)
            if (TButton* button = ButtonById(LOWORD(wParam))) {
                button->Click();
                return 0;
            }
        break;
    case WM_ACTIVATE:
        // As a dialog does: the control that had the focus gets it back; at the first
        // activation, the first control in tab order.
        if (LOWORD(wParam) == WA_INACTIVE) {
            const HWND focus = ::GetFocus();
            if (focus && ::IsChild(handle_, focus))
                lastFocus_ = focus;
        } else if (!::IsIconic(handle_)) {
            if (lastFocus_ && ::IsWindow(lastFocus_))
                ::SetFocus(lastFocus_);
            else if (!buttons_.empty())
                ::SetFocus(buttons_.front()->Handle());
        }
        return 0;
    case WM_CTLCOLORBTN:
        // The button's corners in the form's colour.
        return reinterpret_cast<std::intptr_t>(::GetSysColorBrush(COLOR_BTNFACE));
    case WM_DESTROY:
        win32::FormClosed(this);
        break;
    case WM_NCDESTROY:
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        handle_ = nullptr;
        for (TButton* b : buttons_)
            b->handle_ = nullptr; // the children went with the form
        return ::DefWindowProcW(window, message, wParam, lParam);
    default:
        break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

} // namespace toolkit
