#pragma once
// What the Win32 drawing of the shell's windows shares: texts as the API takes them (UTF-16),
// the font the system's boxes use, and the keyboard of a dialog (Tab, Enter, Esc) for windows the
// application's message loop does not know of.

#include "platform/core/string.h"
#include "platform/toolkit/win32/message_loop.h"

#include <windows.h>

namespace shell::win32 {

// Texts as the API takes them and back, the program's module: the toolkit's.
using toolkit::win32::FromWide;
using toolkit::win32::Module;
using toolkit::win32::Wide;

// The font the system's message boxes use; lives as long as the process.
HFONT MessageFont();
// The pixels text takes in the message font.
int TextWidth(const core::String& text);
// The height of one line of the message font.
int LineHeight();

// Registers, once per process, the class of one of the shell's windows: the dialog face, the arrow
// cursor and the program's icon.
void RegisterWindowClass(const wchar_t* className, WNDPROC procedure);

// The object a window procedure works for: on WM_NCCREATE the creation parameter, kept in the
// window's user data from then on; null before that and after the window cleared it.
template <class T> T* WindowObject(HWND window, UINT message, LPARAM l) {
    if (message == WM_NCCREATE) {
        auto* object = static_cast<T*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(object));
        return object;
    }
    return reinterpret_cast<T*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Makes a child control in the message font.
HWND MakeControl(HWND parent, const wchar_t* className, const core::String& text, DWORD style,
                 int id, DWORD extendedStyle = 0);

// While registered, the window's keyboard works as a dialog's: Tab and Shift+Tab move between its
// controls, Enter is IDOK (or the default button), Esc IDCANCEL. Registered windows are
// unregistered when they are destroyed (call Unregister from WM_DESTROY).
void RegisterDialogKeys(HWND window);
void UnregisterDialogKeys(HWND window);

// The window placed centred over owner (or the primary screen's work area without one), kept
// within the work area.
void CentreOver(HWND window, HWND owner);

} // namespace shell::win32
