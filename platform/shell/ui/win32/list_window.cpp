/*
 * Puts up a resizable window with a read-only text and an OK button, and returns while it is still
 * open. The List object is made first, handed over as the creation parameter and from then on
 * belongs to the window, whose WM_DESTROY deletes it. Both controls are made after the window
 * itself, so the procedure has to cope with a List that has none yet.
 */
#include "platform/shell/ui/win32/list_window.h"

#include "platform/shell/ui/messages.h"
#include "platform/shell/ui/win32/native.h"
#include "platform/toolkit/gui_thread.h"

#include <algorithm>

namespace shell::win32 {

namespace {

constexpr wchar_t kClassName[] = L"Project1ShellList";
constexpr int kTextId = 101;
constexpr int kMargin = 11, kButtonWidth = 88, kButtonHeight = 25;

struct List {
    toolkit::LoopKeeper keeper;
    HWND text = nullptr;
    HWND ok = nullptr;
};

void Layout(HWND window, List& list) {
    RECT client{};
    GetClientRect(window, &client);
    const int width = int(client.right), height = int(client.bottom);
    // With a client area of 500 by 300 the text gets 478 by 242 and the button starts at 401, 264,
    // one margin below the text. The text's size stops at zero when the window is too small for
    // it.
    SetWindowPos(list.text, nullptr, kMargin, kMargin, std::max(0, width - 2 * kMargin),
                 std::max(0, height - 3 * kMargin - kButtonHeight), SWP_NOZORDER);
    SetWindowPos(list.ok, nullptr, width - kMargin - kButtonWidth, height - kMargin - kButtonHeight,
                 kButtonWidth, kButtonHeight, SWP_NOZORDER);
}

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    auto* list = WindowObject<List>(window, message, l);
    switch (message) {
    case WM_SIZE:
        if (list && list->text)
            Layout(window, *list);
        return 0;
    case WM_COMMAND:
        // No control carries IDCANCEL here: it is the command IsDialogMessageW makes of Esc.
        if (LOWORD(w) == IDOK || LOWORD(w) == IDCANCEL)
            DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        UnregisterDialogKeys(window);
        // Messages such as WM_NCDESTROY still follow and must find null, not the deleted List.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        delete list;
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, w, l);
}

// The edit control's lines end in CR LF.
std::wstring WithCrLf(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size() + text.size() / 16);
    for (wchar_t c : text) {
        // Expects bare LF: the CR is added without a look at what came before.
        if (c == L'\n')
            out += L'\r';
        out += c;
    }
    return out;
}

} // namespace

void ShowListWindow(const core::String& title, const core::String& text) {
    RegisterWindowClass(kClassName, Procedure);
    auto* list = new List;
    HWND window = CreateWindowExW(WS_EX_CONTROLPARENT, kClassName, Wide(title),
                                  WS_OVERLAPPEDWINDOW & ~WS_MINIMIZEBOX, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 600, 420, nullptr, nullptr, Module(), list);
    if (!window) {
        delete list;
        return;
    }
    list->text = MakeControl(window, L"EDIT", {},
                             ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | ES_AUTOHSCROLL |
                                 WS_VSCROLL | WS_HSCROLL | WS_TABSTOP,
                             kTextId, WS_EX_CLIENTEDGE);
    // A list of many thousand names is more than an edit control takes by default.
    SendMessageW(list->text, EM_SETLIMITTEXT, 0, 0);
    SetWindowTextW(list->text, WithCrLf(Wide(text)).c_str());
    list->ok =
        MakeControl(window, L"BUTTON", messages::OkButton(), BS_DEFPUSHBUTTON | WS_TABSTOP, IDOK);
    // A WM_SIZE that came before the text existed was passed over, so the first layout is done
    // here.
    Layout(window, *list);
    CentreOver(window, nullptr);
    RegisterDialogKeys(window);
    ShowWindow(window, SW_SHOW);
    SetFocus(list->text);
}

} // namespace shell::win32
