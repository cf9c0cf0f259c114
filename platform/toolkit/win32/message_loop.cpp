// The GUI thread's message loop on Win32: tasks posted from any thread arrive as a message at a
// hidden message-only window and run there in the order they were posted.
#include "platform/toolkit/win32/message_loop.h"

#include "platform/toolkit/application.h"
#include "platform/toolkit/controls.h"
#include "platform/toolkit/gui_thread.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace toolkit {

namespace win32 {

namespace {

constexpr UINT kTasksPosted = WM_APP + 1;

struct GuiThread {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks; // guarded by mutex
    HWND window = nullptr;                   // guarded by mutex; null: posts are dropped
    DWORD threadId = 0;
    std::vector<TForm*> forms; // GUI thread only
    int keepers = 0;           // GUI thread only
};

GuiThread& State() {
    static GuiThread state;
    return state;
}

// Runs queued tasks one at a time, so that a task that runs a modal loop of its own sees the
// later ones run after it began, still in order.
void RunQueuedTasks() {
    GuiThread& s = State();
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(s.mutex);
            if (s.tasks.empty())
                return;
            task = std::move(s.tasks.front());
            s.tasks.pop_front();
        }
        try {
            task();
        } catch (...) {
            if (Application)
                Application->HandleException(std::current_exception());
        }
    }
}

LRESULT CALLBACK TaskWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kTasksPosted) {
        RunQueuedTasks();
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

void QuitWhenNothingKeepsTheLoop() {
    GuiThread& s = State();
    if (s.keepers == 0 && s.forms.empty())
        ::PostQuitMessage(0);
}

} // namespace

core::String WindowText(HWND window) {
    const int length = ::GetWindowTextLengthW(window);
    std::wstring text(std::size_t(std::max(length, 0)) + 1, L'\0');
    const int got = ::GetWindowTextW(window, text.data(), int(text.size()));
    return FromWide(text.data(), std::size_t(std::max(got, 0)));
}

HINSTANCE Module() {
    return ::GetModuleHandleW(nullptr);
}

void StartGuiThread() {
    GuiThread& s = State();
    s.threadId = ::GetCurrentThreadId();
    static const wchar_t kClass[] = L"Project1Tasks";
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = TaskWindowProcedure;
    wc.hInstance = Module();
    wc.lpszClassName = kClass;
    ::RegisterClassExW(&wc);
    const HWND window =
        ::CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Module(), nullptr);
    std::lock_guard lock(s.mutex);
    s.window = window;
}

void EndGuiThread() {
    RunQueuedTasks();
    GuiThread& s = State();
    HWND window;
    {
        std::lock_guard lock(s.mutex);
        window = std::exchange(s.window, nullptr);
        s.tasks.clear();
    }
    if (window)
        ::DestroyWindow(window);
}

void FormOpened(TForm* form) {
    State().forms.push_back(form);
}

void FormClosed(TForm* form) {
    auto& forms = State().forms;
    const auto found = std::find(forms.begin(), forms.end(), form);
    if (found == forms.end())
        return;
    forms.erase(found);
    QuitWhenNothingKeepsTheLoop();
}

bool HandleNextMessage() {
    MSG msg;
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
        // For the loop that ends the program, when this one was a nested one.
        ::PostQuitMessage(int(msg.wParam));
        return false;
    }
    if (got < 0)
        return false;
    for (TForm* form : State().forms)
        if (form->PreTranslateMessage(&msg))
            return true;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
    return true;
}

} // namespace win32

void PostToGuiThread(std::function<void()> task) {
    win32::GuiThread& s = win32::State();
    std::lock_guard lock(s.mutex);
    if (!s.window)
        return;
    s.tasks.push_back(std::move(task));
    // One message per task: a lost wake-up cannot strand the queue, and an extra one finds it
    // empty.
    ::PostMessageW(s.window, win32::kTasksPosted, 0, 0);
}

bool OnGuiThread() {
    return win32::State().threadId != 0 && ::GetCurrentThreadId() == win32::State().threadId;
}

void ProcessMessagesUntil(const std::function<bool()>& done) {
    while (!done())
        if (!win32::HandleNextMessage())
            return;
}

LoopKeeper::LoopKeeper() {
    ++win32::State().keepers;
}

LoopKeeper::~LoopKeeper() {
    if (--win32::State().keepers == 0)
        win32::QuitWhenNothingKeepsTheLoop();
}

} // namespace toolkit
