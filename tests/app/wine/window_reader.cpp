// Looks at a running program's windows from inside the same Wine desktop, for the scripts that
// drive the Windows edition with xdotool: X sees only top-level windows, not their controls.
//   window_reader describe TITLE   the top-level window of that exact title and every control in
//                                  it, one line each (UTF-8), fields key=value, tab-separated
// Exit 1 when no such window is visible.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& text) {
    if (text.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    // One line a window: line breaks in a text are shown as \n.
    std::string escaped;
    for (char c : out) {
        if (c == '\n')
            escaped += "\\n";
        else if (c != '\r' && c != '\t')
            escaped += c;
    }
    return escaped;
}

// The window's text as the window itself gives it (WM_GETTEXT, which the system carries across
// processes): GetWindowTextW on another process's window gives only its caption, never what an
// edit control holds.
std::wstring TextOf(HWND window) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length))
        return {};
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()),
                             SMTO_ABORTIFHUNG, 2000, &got))
        return {};
    text.resize(static_cast<size_t>(got));
    return text;
}

std::wstring ClassOf(HWND window) {
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return name;
}

struct Search {
    std::wstring title;
    HWND found = nullptr;
};

BOOL CALLBACK MatchTop(HWND window, LPARAM data) {
    auto* search = reinterpret_cast<Search*>(data);
    if (IsWindowVisible(window) && TextOf(window) == search->title) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

HWND FindTop(const std::wstring& title) {
    Search search{title};
    EnumWindows(MatchTop, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

struct Children {
    HWND parent;
    HWND focus;
};

BOOL CALLBACK PrintChild(HWND child, LPARAM data) {
    const auto* c = reinterpret_cast<const Children*>(data);
    RECT r{};
    GetWindowRect(child, &r);
    POINT topLeft{r.left, r.top};
    ScreenToClient(c->parent, &topLeft);
    const LONG style = GetWindowLongW(child, GWL_STYLE);
    std::printf("child\tclass=%s\tid=%d\ttext=%s\trect=%ld,%ld,%ld,%ld\tscreen=%ld,%ld\t"
                "visible=%d\ttabstop=%d\tfocused=%d\n",
                Utf8(ClassOf(child)).c_str(), GetDlgCtrlID(child), Utf8(TextOf(child)).c_str(),
                topLeft.x, topLeft.y, r.right - r.left, r.bottom - r.top, r.left, r.top,
                IsWindowVisible(child) ? 1 : 0, (style & WS_TABSTOP) ? 1 : 0,
                child == c->focus ? 1 : 0);
    return TRUE;
}

int Describe(HWND window) {
    RECT client{}, frame{}, work{};
    GetClientRect(window, &client);
    GetWindowRect(window, &frame);
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info);
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    std::printf("window\ttitle=%s\tclass=%s\tclient=%ldx%ld\tframe=%ld,%ld,%ld,%ld\t"
                "screen=%dx%d\tminimizebox=%d\tmaximizebox=%d\tsizeable=%d\tsysmenu=%d\t"
                "foreground=%d\n",
                Utf8(TextOf(window)).c_str(), Utf8(ClassOf(window)).c_str(), client.right,
                client.bottom, frame.left, frame.top, frame.right - frame.left,
                frame.bottom - frame.top, GetSystemMetrics(SM_CXSCREEN),
                GetSystemMetrics(SM_CYSCREEN), (style & WS_MINIMIZEBOX) ? 1 : 0,
                (style & WS_MAXIMIZEBOX) ? 1 : 0, (style & WS_THICKFRAME) ? 1 : 0,
                (style & WS_SYSMENU) ? 1 : 0, GetForegroundWindow() == window ? 1 : 0);
    Children children{window, info.hwndFocus};
    EnumChildWindows(window, PrintChild, reinterpret_cast<LPARAM>(&children));
    std::fflush(stdout);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const std::vector<std::wstring> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == L"describe") {
        const HWND window = FindTop(args[1]);
        return window ? Describe(window) : 1;
    }
    std::fprintf(stderr, "usage: window_reader describe TITLE\n");
    return 2;
}
