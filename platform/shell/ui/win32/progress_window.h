#pragma once
// The window that shows a running job, drawn with the Win32 API: what it does, the file being
// written, a progress bar, files and bytes done of the total, speed, time left, and キャンセル.
// Made hidden with its job; it shows itself once the job has run for half a second. It polls the
// job's counters on a timer on the GUI thread; the worker never touches it.
//
// Its title is the target's name, as the Qt window's; the button is the one with the caption
// キャンセル (IDCANCEL). Closing it by hand asks the job to stop, as キャンセル does.

#include "platform/core/string.h"
#include "platform/shell/ui/progress_lines.h"
#include "zip/job_context.h"

#include <windows.h>

namespace shell::win32 {

class ProgressWindow {
public:
    // operation: "圧縮しています…" or "展開しています…".
    ProgressWindow(const core::String& targetName, const core::String& operation,
                   zip::JobContext& ctx);
    ~ProgressWindow(); // destroys the window and what it owns (a question up over it)
    ProgressWindow(const ProgressWindow&) = delete;
    ProgressWindow& operator=(const ProgressWindow&) = delete;

    HWND Handle() const { return window_; }
    // Shown without taking the keyboard from a question up over it.
    void SetQuestionUp(HWND question) { question_ = question; }

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l);
    void Make(HWND window);
    void Show();
    void Refresh();
    void Cancel();

    zip::JobContext& ctx_;
    ProgressReckoner reckoner_;
    core::String operation_;
    HWND window_ = nullptr;
    HWND question_ = nullptr;
    HWND operationLine_ = nullptr;
    HWND currentItem_ = nullptr;
    HWND bar_ = nullptr;
    HWND items_ = nullptr;
    HWND bytes_ = nullptr;
    HWND speed_ = nullptr;
    HWND timeLeft_ = nullptr;
    HWND cancel_ = nullptr;
    ProgressLines shown_; // what the lines say now: a line is set again only when it changed
};

} // namespace shell::win32
