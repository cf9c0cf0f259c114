#pragma once
// Inside the Win32 edition of the toolkit: the GUI thread's message loop, shared by the
// application's Run, ProcessMessagesUntil and the posted tasks. Includes windows.h; only the
// edition's own sources include it.

#include <windows.h>

#include "platform/core/string.h"

namespace toolkit {
class TForm;
}

namespace toolkit::win32 {

// UTF-16 for the system's calls (wchar_t is 16 bits on Windows).
inline const wchar_t* Wide(const core::String& s) {
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    return reinterpret_cast<const wchar_t*>(s.utf16());
}
inline core::String FromWide(const wchar_t* s) {
    return s ? core::String(reinterpret_cast<const char16_t*>(s)) : core::String();
}
inline core::String FromWide(const wchar_t* s, std::size_t n) {
    return core::String(reinterpret_cast<const char16_t*>(s), core::String::size_type(n));
}

// The text of a window (a form's caption, a button's).
core::String WindowText(HWND window);

// The program's module (its resources: MAINICON, the descriptions).
HINSTANCE Module();

// Marks the calling thread as the GUI thread and makes the hidden window posted tasks arrive at.
void StartGuiThread();
// Runs what is still queued, then drops every later post.
void EndGuiThread();

// A form's window came or went: once none is left and no LoopKeeper lives, the loop ends.
void FormOpened(TForm* form);
void FormClosed(TForm* form);

// Waits for the next message and handles it (the forms' keys first, then the window's
// procedure). False when the message was WM_QUIT, which stays posted for outer loops.
bool HandleNextMessage();

} // namespace toolkit::win32
