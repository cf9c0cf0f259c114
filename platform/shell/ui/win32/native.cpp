/*
 * Holds what the shell's windows share: measuring in the message font, registering classes, making
 * controls, placing a window, and dialog keys. The keys work through a list of registered windows
 * and one message hook on the thread, set with the first window and removed with the last. The
 * list has no lock, so registering, unregistering and the hook must all run on one thread.
 */
#include "platform/shell/ui/win32/native.h"

#include <algorithm>
#include <vector>

namespace shell::win32 {

HFONT MessageFont() {
    // Made on the first call and kept; if the metrics or the font cannot be had, the stock GUI
    // font stands in.
    static const HFONT font = [] {
        NONCLIENTMETRICSW metrics{};
        metrics.cbSize = sizeof metrics;
        if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
            if (HFONT made = CreateFontIndirectW(&metrics.lfMessageFont))
                return made;
        return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    }();
    return font;
}

namespace {

// A screen DC with the message font selected, for measuring.
template <class F> auto Measured(F&& measure) {
    HDC dc = GetDC(nullptr);
    const HGDIOBJ before = SelectObject(dc, MessageFont());
    auto result = measure(dc);
    SelectObject(dc, before);
    ReleaseDC(nullptr, dc);
    return result;
}

} // namespace

int TextWidth(const core::String& text) {
    return Measured([&](HDC dc) {
        SIZE size{};
        GetTextExtentPoint32W(dc, Wide(text), int(text.size()), &size);
        return int(size.cx);
    });
}

int LineHeight() {
    return Measured([](HDC dc) {
        TEXTMETRICW metrics{};
        GetTextMetricsW(dc, &metrics);
        return int(metrics.tmHeight + metrics.tmExternalLeading);
    });
}

void RegisterWindowClass(const wchar_t* className, WNDPROC procedure) {
    WNDCLASSEXW known{};
    known.cbSize = sizeof known;
    // A name already taken keeps its first procedure, so windows with different procedures need
    // different names.
    if (GetClassInfoExW(Module(), className, &known))
        return;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = procedure;
    wc.hInstance = Module();
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    // A system colour is passed as its index plus one, which keeps index zero apart from a null
    // brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = className;
    wc.hIcon = LoadIconW(Module(), L"MAINICON");
    RegisterClassExW(&wc);
}

HWND MakeControl(HWND parent, const wchar_t* className, const core::String& text, DWORD style,
                 int id, DWORD extendedStyle) {
    // The control starts with no size, and the caller places it. For a child window the menu
    // argument carries the control's id.
    HWND control = CreateWindowExW(
        extendedStyle, className, Wide(text), WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, parent,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), Module(), nullptr);
    if (control)
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(MessageFont()), FALSE);
    return control;
}

namespace {

// The windows whose keyboard works as a dialog's, and the hook that gives it to them: it sees
// each message the thread's loop takes, whoever runs the loop (the application's, a box's).
struct DialogKeys {
    std::vector<HWND> windows;
    HHOOK hook = nullptr;
};

DialogKeys& Keys() {
    static DialogKeys keys;
    return keys;
}

LRESULT CALLBACK TakeDialogKeys(int code, WPARAM removed, LPARAM param) {
    auto* message = reinterpret_cast<MSG*>(param);
    // A peek that leaves the message queued will show it again, so only the removing read counts;
    // otherwise one key press could act twice.
    if (code == HC_ACTION && removed == PM_REMOVE && message->message >= WM_KEYFIRST &&
        message->message <= WM_KEYLAST) {
        for (HWND window : Keys().windows)
            if ((message->hwnd == window || IsChild(window, message->hwnd)) &&
                IsDialogMessageW(window, message)) {
                // Handled: the loop's own dispatch sees nothing.
                message->message = WM_NULL;
                // The loop must end here: the key may have closed a window, whose WM_DESTROY
                // erases it from this very vector and invalidates the iterators.
                break;
            }
    }
    return CallNextHookEx(nullptr, code, removed, param);
}

} // namespace

void RegisterDialogKeys(HWND window) {
    DialogKeys& keys = Keys();
    keys.windows.push_back(window);
    // If the hook could not be set it stays null, and the next registration tries again.
    if (!keys.hook)
        keys.hook = SetWindowsHookExW(WH_GETMESSAGE, TakeDialogKeys, nullptr, GetCurrentThreadId());
}

void UnregisterDialogKeys(HWND window) {
    DialogKeys& keys = Keys();
    keys.windows.erase(std::remove(keys.windows.begin(), keys.windows.end(), window),
                       keys.windows.end());
    if (keys.windows.empty() && keys.hook) {
        UnhookWindowsHookEx(keys.hook);
        keys.hook = nullptr;
    }
}

void CentreOver(HWND window, HWND owner) {
    RECT frame{};
    GetWindowRect(window, &frame);
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    RECT over = area;
    if (owner && IsWindowVisible(owner))
        GetWindowRect(owner, &over);
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    int left = over.left + (over.right - over.left - width) / 2;
    int top = over.top + (over.bottom - over.top - height) / 2;
    // The outer max wins, so a window larger than the work area keeps its top left corner in view.
    // In an area 1920 wide, a 600 wide frame over an owner spanning 1700 to 2000 would start at
    // 1550 and is pulled back to 1320.
    left = std::max<int>(area.left, std::min<int>(left, area.right - width));
    top = std::max<int>(area.top, std::min<int>(top, area.bottom - height));
    SetWindowPos(window, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

} // namespace shell::win32
