#pragma once
// The shell's password question for an encrypted archive ("パスワードの入力"), drawn with the
// Win32 API: masked entry, a box that shows what was typed, OK and キャンセル. Runs on the GUI
// thread. The password is never logged or stored, and shown only when the user asks.

#include "platform/core/string.h"

#include <functional>
#include <optional>
#include <windows.h>

namespace shell::win32 {

// Puts the question up over owner (the job's progress window) and returns at once; answered gets
// the password, or nullopt for キャンセル, on the GUI thread. The question blocks no other window,
// so that the progress window's own キャンセル stays in reach while it is up. Once withdrawn()
// turns true (the job no longer waits: it was cancelled) the question closes itself and answers
// nullopt. retry: the previous password was wrong (the question says so, and comes up where the
// last one stood). OK on an empty entry asks for a password and keeps the question up. A question
// still up when its owner is destroyed goes with it and answers nothing. Returns the question's
// window, which destroys itself once answered.
HWND AskPasswordDialog(HWND owner, const core::String& archiveName, bool retry,
                       std::function<bool()> withdrawn,
                       std::function<void(std::optional<core::String>)> answered);

} // namespace shell::win32
