// The application object on Win32: the module, its icon and title, OLE and COM for the GUI
// thread, the common controls, and the message loop.
#include "platform/toolkit/application.h"

#include "platform/toolkit/win32/message_loop.h"

#include <commctrl.h>

namespace toolkit {

struct TApplication::Native {
    HICON icon = nullptr;
};

namespace {

// The executable's full path, however long.
core::String ModulePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD got = ::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (got < path.size())
            return win32::FromWide(path.data(), got);
        path.resize(path.size() * 2);
    }
}

} // namespace

TApplication::TApplication(int& /*argc*/, char** /*argv*/, std::optional<core::String> exeName)
    : native_(std::make_unique<Native>()) {
    Application = this;
    win32::StartGuiThread();
    // The buttons and boxes of the common controls in the manifest's version (6: visual styles).
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    ::InitCommonControlsEx(&controls);
    Begin(exeName ? *exeName : ModulePath());
    native_->icon = ::LoadIconW(win32::Module(), L"MAINICON");
}

TApplication::~TApplication() {
    forms_.clear();
    mainForm_ = nullptr;
    win32::EndGuiThread();
    End();
}

void TApplication::Adopt(std::unique_ptr<TForm> form) {
    if (!mainForm_)
        mainForm_ = form.get();
    forms_.push_back(std::move(form));
}

void TApplication::ShowMainFormCentred() {
    if (!mainForm_)
        return;
    mainForm_->PlaceForFirstShow();
    mainForm_->ShowAsStarted();
}

int TApplication::Run() {
    ShowMainFormCentred();
    while (win32::HandleNextMessage()) {
    }
    return 0;
}

} // namespace toolkit
