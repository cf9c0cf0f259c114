// The job's windows and boxes drawn with the Win32 API.
#include "platform/shell/ui/drawing.h"

#include "platform/shell/ui/messages.h"
#include "platform/shell/ui/win32/list_window.h"
#include "platform/shell/ui/win32/native.h"
#include "platform/shell/ui/win32/password_dialog.h"
#include "platform/shell/ui/win32/progress_window.h"
#include "platform/toolkit/gui_thread.h"

#include <algorithm>
#include <commctrl.h>
#include <memory>

namespace shell {

namespace {

using win32::Module;
using win32::Wide;

class Win32JobWindows : public JobWindows {
public:
    Win32JobWindows(const core::String& targetName, const core::String& operation,
                    zip::JobContext& ctx)
        : window_(targetName, operation, ctx) {}

    void AskPassword(const core::String& archiveName, bool retry, std::function<bool()> withdrawn,
                     std::function<void(std::optional<core::String>)> answered) override {
        // Owned by the progress window, shown or not yet: in front of it, and gone with it.
        HWND question = win32::AskPasswordDialog(window_.Handle(), archiveName, retry,
                                                 std::move(withdrawn), std::move(answered));
        window_.SetQuestionUp(question);
    }

private:
    win32::ProgressWindow window_;
};

// TaskDialogIndirect where comctl32 6 gives it and visual styles are in force (found at run time:
// without the manifest's common controls the program still starts), else nothing.
using TaskDialogIndirectFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
TaskDialogIndirectFunction TaskDialogWhereStyled() {
    using IsAppThemedFunction = BOOL(WINAPI*)();
    HMODULE theme = GetModuleHandleW(L"uxtheme.dll");
    if (!theme)
        theme = LoadLibraryW(L"uxtheme.dll");
    const auto themed = theme ? reinterpret_cast<IsAppThemedFunction>(
                                    reinterpret_cast<void*>(GetProcAddress(theme, "IsAppThemed")))
                              : nullptr;
    if (!themed || !themed())
        return nullptr;
    HMODULE controls = GetModuleHandleW(L"comctl32.dll");
    if (!controls)
        return nullptr;
    return reinterpret_cast<TaskDialogIndirectFunction>(
        reinterpret_cast<void*>(GetProcAddress(controls, "TaskDialogIndirect")));
}

PCWSTR TaskIcon(BoxIcon icon) {
    switch (icon) {
    case BoxIcon::Error:
        return TD_ERROR_ICON;
    case BoxIcon::Information:
        return TD_INFORMATION_ICON;
    case BoxIcon::Warning:
        return TD_WARNING_ICON;
    }
    return nullptr;
}

UINT BoxStyle(BoxIcon icon) {
    switch (icon) {
    case BoxIcon::Error:
        return MB_ICONERROR;
    case BoxIcon::Information:
        return MB_ICONINFORMATION;
    case BoxIcon::Warning:
        return MB_ICONWARNING;
    }
    return 0;
}

// The details fit the task dialog's expanded part up to this many lines; a longer list has a
// window of its own, which scrolls.
constexpr std::size_t kExpandedLines = 30;
constexpr int kListButton = 100;

std::size_t Lines(const std::wstring& text) {
    return text.empty() ? 0 : std::size_t(std::count(text.begin(), text.end(), L'\n')) + 1;
}

struct Box {
    BoxIcon icon;
    core::String title;
    core::String text;
    core::String details;
    int width; // pixels
};

HRESULT CALLBACK OnTaskDialog(HWND, UINT notification, WPARAM w, LPARAM, LONG_PTR data) {
    const Box& box = *reinterpret_cast<const Box*>(data);
    if (notification == TDN_BUTTON_CLICKED && int(w) == kListButton) {
        win32::ShowListWindow(box.title, box.details);
        return S_FALSE; // the box stays
    }
    return S_OK;
}

// Shows one box and returns once the user has dismissed it. The details: the task dialog's
// expanded part, which the user opens and can select, or a window of their own for a long list
// (also beside the plain box, which has no room for them).
void RunBox(const Box& box) {
    const std::wstring title = Wide(box.title), text = Wide(box.text);
    const std::wstring details = Wide(box.details);
    const bool ownWindow = Lines(details) > kExpandedLines;
    if (const TaskDialogIndirectFunction taskDialog = TaskDialogWhereStyled()) {
        const std::wstring more = Wide(messages::ShowDetails());
        const std::wstring less = Wide(messages::HideDetails());
        const TASKDIALOG_BUTTON listButton{kListButton, more.c_str()};
        TASKDIALOGCONFIG config{};
        config.cbSize = sizeof config;
        config.hInstance = Module();
        config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
        config.dwCommonButtons = TDCBF_OK_BUTTON;
        config.pszWindowTitle = title.c_str();
        config.pszMainIcon = TaskIcon(box.icon);
        config.pszContent = text.c_str();
        if (!details.empty() && !ownWindow) {
            config.pszExpandedInformation = details.c_str();
            config.pszExpandedControlText = less.c_str();
            config.pszCollapsedControlText = more.c_str();
        } else if (!details.empty()) {
            config.cButtons = 1;
            config.pButtons = &listButton;
        }
        config.nDefaultButton = IDOK;
        config.pfCallback = OnTaskDialog;
        config.lpCallbackData = reinterpret_cast<LONG_PTR>(&box);
        // Dialog units: four to the dialog font's average character width.
        const LONG base = LOWORD(GetDialogBaseUnits());
        config.cxWidth = UINT(MulDiv(box.width, 4, base > 0 ? int(base) : 8));
        if (SUCCEEDED(taskDialog(&config, nullptr, nullptr, nullptr)))
            return;
    }
    if (!details.empty())
        win32::ShowListWindow(box.title, box.details);
    MessageBoxW(nullptr, text.c_str(), title.c_str(),
                MB_OK | MB_SETFOREGROUND | BoxStyle(box.icon));
}

} // namespace

std::unique_ptr<JobWindows> MakeJobWindows(const core::String& targetName,
                                           const core::String& operation, zip::JobContext& ctx) {
    return std::make_unique<Win32JobWindows>(targetName, operation, ctx);
}

void ShowBox(BoxIcon icon, const char*, const BoxContentMaker& content) {
    // A box is at most half the screen wide (500 pixels at most) before its lines wrap; a name
    // has nowhere to wrap, so it is elided to what is left of that beside the icon.
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    const int screenWidth = int(area.right - area.left) > 0 ? int(area.right - area.left) : 800;
    const int boxWidth = std::min(screenWidth / 2, 500);
    const int nameWidth = std::max(160, boxWidth - 120);
    const BoxContent shown =
        content([](const core::String& text) { return win32::TextWidth(text); }, nameWidth);
    // The system's boxes wait for their answer in a loop of their own: the box comes up once the
    // job's end has been handled, and holds the program open until it is dismissed, as a window.
    auto keeper = std::make_shared<toolkit::LoopKeeper>();
    auto box = std::make_shared<const Box>(
        Box{icon, messages::DefaultTitle(), shown.text, shown.details, boxWidth});
    toolkit::PostToGuiThread([keeper, box] { RunBox(*box); });
}

} // namespace shell
