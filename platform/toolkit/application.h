#pragma once
// The application object: owns the system's application and the program's forms, sets up and
// undoes the thread's apartment, runs the message loop, and reports an error that escapes a
// handler.

#include "platform/core/exceptions.h"
#include "platform/core/string.h"
#include "platform/toolkit/controls.h"
#include "platform/toolkit/message_boxes.h"

#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace toolkit {

class TApplication {
public:
    // Makes the system's application (on Qt with Qt's catalogue for the system's language),
    // initialises OLE for this thread, takes the title from the executable's name (exeName,
    // when given, stands for the executable's full path) and loads the icon MAINICON.
    TApplication(int& argc, char** argv, std::optional<core::String> exeName = std::nullopt);
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    const core::String& Title() const noexcept { return title_; }
    const core::String& ExeName() const noexcept { return exeName_; }
    bool MainFormOnTaskBar = false;
    TForm* MainForm() const noexcept { return mainForm_; }

    // Initialises COM for the GUI thread.
    void Initialize();

    // Makes a form (its native window at once, not shown); the first one becomes the main form.
    // The application owns it until it ends.
    template <class T, class... Args> void CreateForm(T*& reference, Args&&... args) {
        auto form = std::make_unique<T>(std::forward<Args>(args)...);
        reference = form.get();
        Adopt(std::move(form));
    }

    // Shows the main form centred on the whole primary screen and runs the message loop until
    // the last window closes. Returns the exit code, 0.
    int Run();

    // What the loop does with an error that escaped a handler: nothing for EAbort, else
    // ShowException. Takes the error in flight when called without an argument from a catch.
    void HandleException(std::exception_ptr error = std::current_exception()) noexcept;
    void ShowException(const core::Exception& error);

    // The boxes the application's own reports use; replaceable for tests.
    const std::shared_ptr<MessageBoxes>& Boxes() const noexcept { return boxes_; }
    void SetBoxes(std::shared_ptr<MessageBoxes> boxes) { boxes_ = std::move(boxes); }

private:
    // The system's side of it (the Qt application and its translator; the Win32 module and its
    // icon), defined by each edition.
    struct Native;

    // What both editions do once the system's application is up: OLE for this thread, the
    // executable's path and the title taken from it, the boxes of the application's reports.
    void Begin(core::String exePath);
    // What both do last, once the forms are gone: the thread's apartments undone, the one
    // application object no more.
    void End() noexcept;

    void Adopt(std::unique_ptr<TForm> form);
    void ShowMainFormCentred();

    std::unique_ptr<Native> native_;
    bool oleInitialized_ = false;
    bool comInitialized_ = false;
    core::String exeName_;
    core::String title_;
    std::shared_ptr<MessageBoxes> boxes_;
    std::vector<std::unique_ptr<TForm>> forms_;
    TForm* mainForm_ = nullptr;
};

// The one application object, while it lives.
extern TApplication* Application;

// The failure notice (FailureNoticeText) shown by the caller's boxes: the application object's
// title as caption, no icon, one OK button.
void ShowFailureNotice(MessageBoxes& boxes, TWinControl* owner = nullptr);

} // namespace toolkit
