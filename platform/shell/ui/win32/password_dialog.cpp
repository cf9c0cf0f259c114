#include "platform/shell/ui/win32/password_dialog.h"

#include "platform/shell/ui/messages.h"
#include "platform/shell/ui/win32/native.h"

#include <algorithm>
#include <commctrl.h>
#include <vector>

namespace shell::win32 {

namespace {

constexpr wchar_t kClassName[] = L"Project1ShellPassword";
constexpr int kEditId = 101, kShowId = 102;
constexpr UINT_PTR kPollTimer = 1;
constexpr int kMargin = 11, kGap = 7, kEditHeight = 23, kButtonWidth = 88, kButtonHeight = 25;

// Where the last question stood, so that one asked again after a wrong password comes up in the
// same place, also where the user had moved it.
std::optional<POINT>& LastPlace() {
    static std::optional<POINT> place;
    return place;
}

struct Question {
    std::function<bool()> withdrawn;
    std::function<void(std::optional<core::String>)> answered;
    core::String label;
    bool retry = false;
    HWND window = nullptr;
    HWND edit = nullptr;
    HWND status = nullptr;
    wchar_t maskCharacter = 0;

    // Reads what was typed, wipes every copy of it, and gives the answer once.
    void Answer(bool ok) {
        std::optional<core::String> password;
        if (ok) {
            const int length = GetWindowTextLengthW(edit);
            std::vector<wchar_t> typed(std::size_t(length) + 1);
            const int got = GetWindowTextW(edit, typed.data(), length + 1);
            password = FromWide(typed.data(), std::size_t(std::max(got, 0)));
            SecureZeroMemory(typed.data(), typed.size() * sizeof(wchar_t));
        }
        SetWindowTextW(edit, L"");
        RECT frame{};
        GetWindowRect(window, &frame);
        LastPlace() = POINT{frame.left, frame.top};
        auto give = std::move(answered);
        answered = nullptr;
        DestroyWindow(window);
        if (give)
            give(std::move(password));
    }
};

// The width that holds the archive's sentence on one line, up to a width that still reads as a
// question; a longer name wraps.
int QuestionWidth(const core::String& sentence) {
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    const int most = std::min(640, int(area.right - area.left) * 4 / 5);
    return std::clamp(TextWidth(sentence) + 2 * kMargin, std::min(400, most), most);
}

// The height text takes wrapped to width in the message font.
int WrappedHeight(const core::String& text, int width) {
    const std::wstring wide = Wide(text);
    HDC dc = GetDC(nullptr);
    const HGDIOBJ before = SelectObject(dc, MessageFont());
    RECT rect{0, 0, width, 0};
    DrawTextW(dc, wide.c_str(), int(wide.size()), &rect,
              DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
    SelectObject(dc, before);
    ReleaseDC(nullptr, dc);
    return int(rect.bottom - rect.top);
}

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    auto* q = WindowObject<Question>(window, message, l);
    switch (message) {
    case WM_NCCREATE:
        q->window = window;
        break;
    case WM_TIMER:
        if (w == kPollTimer && q && q->withdrawn && q->withdrawn())
            q->Answer(false);
        return 0;
    case WM_COMMAND:
        if (!q)
            return 0;
        switch (LOWORD(w)) {
        case IDOK:
            // An empty entry is not an answer: the question says so and stays.
            if (GetWindowTextLengthW(q->edit) == 0) {
                SetWindowTextW(q->status, Wide(messages::EnterPassword()));
                SetFocus(q->edit);
                return 0;
            }
            q->Answer(true);
            return 0;
        case IDCANCEL:
            q->Answer(false);
            return 0;
        case kShowId:
            if (HIWORD(w) == BN_CLICKED) {
                const bool shown =
                    SendMessageW(reinterpret_cast<HWND>(l), BM_GETCHECK, 0, 0) == BST_CHECKED;
                SendMessageW(q->edit, EM_SETPASSWORDCHAR, shown ? 0 : WPARAM(q->maskCharacter), 0);
                InvalidateRect(q->edit, nullptr, TRUE);
            }
            return 0;
        default:
            return 0;
        }
    case WM_CLOSE:
        if (q)
            q->Answer(false);
        return 0;
    case WM_DESTROY:
        UnregisterDialogKeys(window);
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        if (q) {
            // Gone with its owner before an answer: nobody is told anything.
            SendMessageW(q->edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
            delete q;
        }
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, w, l);
}

} // namespace

HWND AskPasswordDialog(HWND owner, const core::String& archiveName, bool retry,
                       std::function<bool()> withdrawn,
                       std::function<void(std::optional<core::String>)> answered) {
    RegisterWindowClass(kClassName, Procedure);
    auto* q = new Question;
    q->withdrawn = std::move(withdrawn);
    q->answered = std::move(answered);
    q->retry = retry;
    const core::String sentence = messages::PasswordProtected(archiveName);
    q->label = sentence + core::String("\n") + messages::EnterPassword();

    const int width = QuestionWidth(sentence);
    const int inner = width - 2 * kMargin;
    const int line = LineHeight();
    const int labelHeight = WrappedHeight(q->label, inner);
    const int height = kMargin + labelHeight + kGap + kEditHeight + kGap + line + kGap + line +
                       kGap + kButtonHeight + kMargin;
    // On the task bar of its own: the progress window it stands over may not be up yet.
    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
    const DWORD extended = WS_EX_CONTROLPARENT | WS_EX_DLGMODALFRAME | WS_EX_APPWINDOW;
    RECT frame{0, 0, width, height};
    AdjustWindowRectEx(&frame, style, FALSE, extended);
    HWND window = CreateWindowExW(extended, kClassName, Wide(messages::PasswordTitle()), style, 0,
                                  0, frame.right - frame.left, frame.bottom - frame.top, owner,
                                  nullptr, Module(), q);
    if (!window) {
        // Nothing to ask with: the answer is that none was given.
        auto give = std::move(q->answered);
        delete q;
        if (give)
            give(std::nullopt);
        return nullptr;
    }
    int y = kMargin;
    const auto place = [&](HWND control, int x, int w, int h) {
        SetWindowPos(control, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    };
    HWND label = MakeControl(window, L"STATIC", q->label, SS_LEFT | SS_NOPREFIX, 0);
    place(label, kMargin, inner, labelHeight);
    y += labelHeight + kGap;
    q->edit = MakeControl(window, L"EDIT", {}, ES_PASSWORD | ES_AUTOHSCROLL | WS_TABSTOP, kEditId,
                          WS_EX_CLIENTEDGE);
    q->maskCharacter = wchar_t(SendMessageW(q->edit, EM_GETPASSWORDCHAR, 0, 0));
    if (q->maskCharacter == 0)
        q->maskCharacter = L'*';
    place(q->edit, kMargin, inner, kEditHeight);
    y += kEditHeight + kGap;
    HWND show = MakeControl(window, L"BUTTON", messages::ShowPassword(),
                            BS_AUTOCHECKBOX | WS_TABSTOP, kShowId);
    place(show, kMargin, inner, line + 2);
    y += line + kGap;
    // The line that says what was wrong with the last answer; its room is kept when it is
    // empty, so that the question has one size whether asked first or again.
    q->status = MakeControl(window, L"STATIC", retry ? messages::WrongPassword() : core::String(),
                            SS_LEFT | SS_NOPREFIX, 0);
    place(q->status, kMargin, inner, line);
    y += line + kGap;
    HWND ok =
        MakeControl(window, L"BUTTON", messages::OkButton(), BS_DEFPUSHBUTTON | WS_TABSTOP, IDOK);
    HWND cancel = MakeControl(window, L"BUTTON", messages::CancelButton(),
                              BS_PUSHBUTTON | WS_TABSTOP, IDCANCEL);
    place(ok, width - kMargin - 2 * kButtonWidth - kGap, kButtonWidth, kButtonHeight);
    place(cancel, width - kMargin - kButtonWidth, kButtonWidth, kButtonHeight);

    if (retry && LastPlace())
        SetWindowPos(window, nullptr, LastPlace()->x, LastPlace()->y, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    else
        CentreOver(window, owner);
    RegisterDialogKeys(window);
    SetTimer(window, kPollTimer, 100, nullptr);
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
    SetFocus(q->edit);
    return window;
}

} // namespace shell::win32
