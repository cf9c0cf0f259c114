// What the application object does the same way on both systems: the apartments and the title,
// the reports of an error that escaped a handler, and the failure notice.
#include "platform/toolkit/application.h"

#include "platform/automation/automation.h"
#include "platform/toolkit/rules.h"

#include <utility>

namespace toolkit {

TApplication* Application = nullptr;

void TApplication::Begin(core::String exePath) {
    // "Already initialised" counts as success too: either way it is undone at the end.
    oleInitialized_ = automation::Succeeded(automation::OleInitialize());
    exeName_ = std::move(exePath);
    title_ = ApplicationTitle(exeName_);
    boxes_ = CreateMessageBoxes([this]() -> TWinControl* { return mainForm_; });
}

void TApplication::End() noexcept {
    if (comInitialized_)
        automation::CoUninitialize();
    if (oleInitialized_)
        automation::OleUninitialize();
    if (Application == this)
        Application = nullptr;
}

void TApplication::Initialize() {
    comInitialized_ = automation::Succeeded(automation::CoInitialize());
}

void TApplication::HandleException(std::exception_ptr error) noexcept {
    if (!error)
        return;
    try {
        try {
            std::rethrow_exception(error);
        } catch (const core::EAbort&) {
            // the silent abort shows nothing
        } catch (const core::Exception& e) {
            ShowException(e);
        } catch (const std::exception& e) {
            // The library's texts are UTF-8 on both systems (the Windows edition runs in the
            // UTF-8 code page).
            ShowException(core::Exception(core::String::fromUtf8(e.what())));
        } catch (...) {
            ShowException(core::Exception(core::String("不明なエラーが発生しました")));
        }
    } catch (...) {
        // Reporting failed too (no memory, say): the loop must go on regardless.
    }
}

void TApplication::ShowException(const core::Exception& error) {
    if (boxes_)
        boxes_->Show(nullptr, title_, ErrorReportText(error), BoxIcon::Error);
}

void ShowFailureNotice(MessageBoxes& boxes, TWinControl* owner) {
    boxes.Show(owner, Application ? Application->Title() : core::String(), FailureNoticeText(),
               BoxIcon::None);
}

} // namespace toolkit
