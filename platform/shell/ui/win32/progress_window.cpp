/*
 * Shows a running job's progress and passes on the wish to cancel it. The constructor makes the
 * window hidden; inside that call WM_CREATE runs Make, which adds the controls and starts a poll
 * that copies the reckoner's lines to them. A second timer shows the window half a second later,
 * so a job whose object is gone by then never flashes one up. Cancelling only asks the job to stop
 * and leaves the window standing.
 */
#include "platform/shell/ui/win32/progress_window.h"

#include "platform/shell/ui/messages.h"
#include "platform/shell/ui/win32/native.h"

#include <commctrl.h>

namespace shell::win32 {

namespace {

constexpr wchar_t kClassName[] = L"Project1ShellProgress";
constexpr UINT_PTR kShowTimer = 1, kPollTimer = 2;
// The button shares its id with Esc, which IsDialogMessageW turns into IDCANCEL, so both reach
// Cancel by one path.
constexpr int kCancelId = IDCANCEL;

// Sized in the window's own pixels (the program is not DPI aware): room for a long file name
// beside the margins, the lines of the message font.
constexpr int kMargin = 11, kClientWidth = 420, kBarHeight = 16, kButtonWidth = 88,
              kButtonHeight = 25, kGap = 6;

// The progress bar's class, and the window's own.
void RegisterOnce(WNDPROC procedure) {
    // Runs once per process, and before the window is made, because Make needs the progress bar's
    // class.
    static const bool initialised = [] {
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
        return InitCommonControlsEx(&controls) != FALSE;
    }();
    (void)initialised;
    RegisterWindowClass(kClassName, procedure);
}

void SetText(HWND control, const core::String& text) {
    SetWindowTextW(control, Wide(text));
}

} // namespace

ProgressWindow::ProgressWindow(const core::String& targetName, const core::String& operation,
                               zip::JobContext& ctx)
    : ctx_(ctx), reckoner_(ctx), operation_(operation) {
    RegisterOnce(&ProgressWindow::Procedure);
    // A window of its own (on the task bar, found by its title), with a close box only.
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
    const DWORD extended = WS_EX_CONTROLPARENT;
    const int line = LineHeight();
    // Must add up to the steps Make takes: two lines, the bar, three lines, the button. With a
    // line height of 15 that is 11 + 42 + 22 + 63 + 25 + 11 = 174.
    const int height = kMargin + 2 * (line + kGap) + kBarHeight + kGap + 3 * (line + kGap) +
                       kButtonHeight + kMargin;
    RECT frame{0, 0, kClientWidth, height};
    AdjustWindowRectEx(&frame, style, FALSE, extended);
    // Make has already run when this returns, so the members it reads must be set before the call,
    // as the initialiser list does.
    window_ = CreateWindowExW(extended, kClassName, Wide(targetName), style, CW_USEDEFAULT,
                              CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top,
                              nullptr, nullptr, Module(), this);
    if (!window_)
        return;
    CentreOver(window_, nullptr);
    SetTimer(window_, kShowTimer, 500, nullptr);
}

ProgressWindow::~ProgressWindow() {
    // DestroyWindow sends WM_DESTROY before it returns, while the members the procedure touches
    // are still alive.
    if (window_)
        DestroyWindow(window_);
}

LRESULT CALLBACK ProgressWindow::Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    auto* self = WindowObject<ProgressWindow>(window, message, l);
    switch (message) {
    case WM_CREATE:
        self->Make(window);
        return 0;
    case WM_TIMER:
        if (w == kShowTimer) {
            // A window timer repeats until killed, and this one is wanted once.
            KillTimer(window, kShowTimer);
            self->Show();
        } else if (w == kPollTimer) {
            self->Refresh();
        }
        return 0;
    case WM_COMMAND:
        if (LOWORD(w) == kCancelId && self)
            self->Cancel();
        return 0;
    case WM_CLOSE:
        // The window goes when its job has stopped; closing it asks the job to stop.
        if (self)
            self->Cancel();
        return 0;
    case WM_DESTROY:
        UnregisterDialogKeys(window);
        // The object outlives the window here, and the null keeps its destructor from destroying a
        // dead handle.
        if (self)
            self->window_ = nullptr;
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, w, l);
}

void ProgressWindow::Make(HWND window) {
    // CreateWindowExW has not returned yet, so the constructor's own assignment is still to come.
    window_ = window;
    const int line = LineHeight();
    const int inner = kClientWidth - 2 * kMargin;
    int y = kMargin;
    const auto place = [&](HWND control, int x, int width, int height) {
        SetWindowPos(control, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    };
    operationLine_ = MakeControl(window, L"STATIC", operation_, SS_LEFT | SS_NOPREFIX, 0);
    place(operationLine_, kMargin, inner, line);
    y += line + kGap;
    // A long name loses its middle, never its file name.
    currentItem_ = MakeControl(window, L"STATIC", {}, SS_LEFT | SS_NOPREFIX | SS_PATHELLIPSIS, 0);
    place(currentItem_, kMargin, inner, line);
    y += line + kGap;
    bar_ = MakeControl(window, PROGRESS_CLASSW, {}, 0, 0);
    // The bar counts in thousandths, as permille does: 250 fills a quarter.
    SendMessageW(bar_, PBM_SETRANGE32, 0, 1000);
    place(bar_, kMargin, inner, kBarHeight);
    y += kBarHeight + kGap;
    items_ = MakeControl(window, L"STATIC", {}, SS_LEFT | SS_NOPREFIX, 0);
    place(items_, kMargin, inner, line);
    y += line + kGap;
    bytes_ = MakeControl(window, L"STATIC", {}, SS_LEFT | SS_NOPREFIX, 0);
    place(bytes_, kMargin, inner, line);
    y += line + kGap;
    speed_ = MakeControl(window, L"STATIC", {}, SS_LEFT | SS_NOPREFIX, 0);
    place(speed_, kMargin, inner / 2, line);
    // Speed and time left share one row: the 398 pixels between the margins give 199 each, and the
    // subtraction would hand an odd pixel to this one.
    timeLeft_ = MakeControl(window, L"STATIC", {}, SS_RIGHT | SS_NOPREFIX, 0);
    place(timeLeft_, kMargin + inner / 2, inner - inner / 2, line);
    y += line + kGap;
    cancel_ = MakeControl(window, L"BUTTON", messages::CancelButton(),
                          BS_DEFPUSHBUTTON | WS_TABSTOP, kCancelId);
    place(cancel_, kClientWidth - kMargin - kButtonWidth, kButtonWidth, kButtonHeight);
    RegisterDialogKeys(window);
    SetTimer(window, kPollTimer, 100, nullptr);
    Refresh();
}

// A question destroys itself once answered, so question_ may hold a dead handle; IsWindow rules
// that out before its visibility counts.
void ProgressWindow::Show() {
    if (!window_)
        return;
    // A question already up keeps the keyboard and stays in front: the user may be typing.
    const bool questionUp = question_ && IsWindow(question_) && IsWindowVisible(question_);
    ShowWindow(window_, questionUp ? SW_SHOWNOACTIVATE : SW_SHOW);
    // Showing the window can put it above the question even without activating it, so the question
    // is raised again, neither moved nor resized.
    if (questionUp)
        SetWindowPos(question_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    else {
        SetForegroundWindow(window_);
        SetFocus(cancel_);
    }
}

void ProgressWindow::Refresh() {
    const ProgressLines lines = reckoner_.Look();
    // Called ten times a second, so a control is written just when its text differs from the one
    // in shown_, which spares it needless repainting.
    const auto update = [](HWND control, const core::String& now, core::String& before) {
        if (now != before) {
            SetText(control, now);
            before = now;
        }
    };
    update(currentItem_, lines.currentItem, shown_.currentItem);
    update(items_, lines.items, shown_.items);
    update(bytes_, lines.bytes, shown_.bytes);
    update(speed_, lines.speed, shown_.speed);
    update(timeLeft_, lines.timeLeft, shown_.timeLeft);
    if (lines.permille != shown_.permille) {
        SendMessageW(bar_, PBM_SETPOS, WPARAM(lines.permille), 0);
        shown_.permille = lines.permille;
    }
}

void ProgressWindow::Cancel() {
    ctx_.RequestCancel();
    // Refresh never writes the operation line, so the notice put there stays while the job winds
    // down. The close box still works and can bring control here again.
    EnableWindow(cancel_, FALSE);
    SetText(operationLine_, messages::Cancelling());
}

} // namespace shell::win32
