#pragma once
// Modal message boxes with one OK button. The program's two boxes (the failure notice and the
// standard error report) go through this interface, so that a test can stand in for the user.

#include "platform/core/string.h"
#include "platform/toolkit/controls.h"

#include <functional>
#include <memory>

namespace toolkit {

enum class BoxIcon { None, Error };

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // Shows the box modally, owned by owner (or the active window when owner is null), and
    // returns once the user has dismissed it.
    virtual void Show(TWinControl* owner, const core::String& caption, const core::String& text,
                      BoxIcon icon) = 0;
};

// The real boxes: plain text, the caption, the icon and one OK button, which Enter, Esc and the
// close box also dismiss (on Qt a QMessageBox; on Win32 the task dialog, or the plain box without
// visual styles). A box without an owner and without an active window is owned by what
// fallbackOwner gives (the application's main form), when it gives one.
std::shared_ptr<MessageBoxes> CreateMessageBoxes(std::function<TWinControl*()> fallbackOwner = {});

// The failure notice's text, shown exactly so (23 characters: full-width comma and full stop,
// ending in an ideographic space).
inline const core::String& FailureNoticeText() {
    static const core::String text = core::String("このシステムでは，この機能は使用できません．　");
    return text;
}

} // namespace toolkit
