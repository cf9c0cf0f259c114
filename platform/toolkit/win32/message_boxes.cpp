// The boxes on Win32: the error report as the system's message box with the error icon; a box
// without an icon (the failure notice) as a task dialog, its text the content with no main
// instruction, where the common controls of version 6 give one on a system of version 6 or
// later, else as the plain message box.
#include "platform/toolkit/message_boxes.h"

#include "platform/toolkit/system_version.h"
#include "platform/toolkit/win32/message_loop.h"

#include <commctrl.h>

namespace toolkit {

namespace {

using TaskDialogIndirectFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// TaskDialogIndirect of the common controls the manifest bound the program to; null for the
// older ones, which lack it.
TaskDialogIndirectFunction TaskDialogOfLoadedControls() {
    const HMODULE controls = ::GetModuleHandleW(L"comctl32.dll");
    if (!controls)
        return nullptr;
    return reinterpret_cast<TaskDialogIndirectFunction>(
        reinterpret_cast<void (*)()>(::GetProcAddress(controls, "TaskDialogIndirect")));
}

class Win32MessageBoxes final : public MessageBoxes {
public:
    explicit Win32MessageBoxes(std::function<TWinControl*()> fallbackOwner)
        : fallbackOwner_(std::move(fallbackOwner)) {}

    void Show(TWinControl* owner, const core::String& caption, const core::String& text,
              BoxIcon icon) override {
        HWND window = owner ? owner->Handle() : ::GetActiveWindow();
        if (!window && fallbackOwner_)
            if (TWinControl* fallback = fallbackOwner_())
                window = fallback->Handle();
        if (icon == BoxIcon::None && CurrentSystemVersion().Major >= 6)
            if (const auto taskDialog = TaskDialogOfLoadedControls()) {
                TASKDIALOGCONFIG config{};
                config.cbSize = sizeof config;
                config.hwndParent = window;
                config.hInstance = win32::Module();
                // Esc and the close box dismiss it too, as they do the plain box.
                config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
                config.dwCommonButtons = TDCBF_OK_BUTTON;
                config.pszWindowTitle = win32::Wide(caption);
                config.pszContent = win32::Wide(text);
                int button = 0;
                if (SUCCEEDED(taskDialog(&config, &button, nullptr, nullptr)))
                    return;
            }
        ::MessageBoxW(window, win32::Wide(text), win32::Wide(caption),
                      MB_OK | (icon == BoxIcon::Error ? MB_ICONERROR : 0));
    }

private:
    std::function<TWinControl*()> fallbackOwner_;
};

} // namespace

std::shared_ptr<MessageBoxes> CreateMessageBoxes(std::function<TWinControl*()> fallbackOwner) {
    return std::make_shared<Win32MessageBoxes>(std::move(fallbackOwner));
}

} // namespace toolkit
