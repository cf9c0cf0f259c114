// What the application object does the same way on both systems: the reports of an error that
// escaped a handler, and the failure notice.
#include "platform/toolkit/application.h"

#include "platform/toolkit/rules.h"

namespace toolkit {

TApplication* Application = nullptr;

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
