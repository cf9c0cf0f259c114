#pragma once
// The application object: owns the Qt application and the program's forms, sets up and undoes
// the thread's apartment, runs the message loop, and reports an error that escapes a handler.

#include "platform/core/exceptions.h"
#include "platform/toolkit/message_boxes.h"

#include <QString>
#include <QWidget>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

class QApplication;
class QIcon;
class QLocale;
class QTranslator;

namespace toolkit {

// Before the Qt application is made: every size stays in the window's own pixels. Clears the
// scale-factor variables and turns Qt's high-DPI scaling off.
void UseFixedPixelDisplay();

// Qt's own catalogue for locale's language (qtbase_<language> from Qt's translations folder),
// installed in the running application: the toolkit's dialogs and standard buttons speak that
// language, the program's own texts are untouched. Null when Qt has no catalogue for it; they
// then stay in English. The catalogue is in force while the translator lives.
std::unique_ptr<QTranslator> InstallQtTranslations(const QLocale& locale);

class TApplication {
public:
    // Makes the Qt application with Qt's catalogue for the system's language, initialises OLE
    // for this thread, takes the title from the executable's name (exeName, when given, stands
    // for the executable's full path) and loads the icon MAINICON.
    TApplication(int& argc, char** argv, std::optional<QString> exeName = std::nullopt);
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    const QString& Title() const noexcept { return title_; }
    const QString& ExeName() const noexcept { return exeName_; }
    bool MainFormOnTaskBar = false;
    QWidget* MainForm() const noexcept { return mainForm_; }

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
    void Adopt(std::unique_ptr<QWidget> form);
    void ShowMainFormCentred();

    std::unique_ptr<QApplication> qt_;
    std::unique_ptr<QTranslator> qtTranslations_;
    bool oleInitialized_ = false;
    bool comInitialized_ = false;
    QString exeName_;
    QString title_;
    std::shared_ptr<MessageBoxes> boxes_;
    std::vector<std::unique_ptr<QWidget>> forms_;
    QWidget* mainForm_ = nullptr;
};

// The one application object, while it lives.
extern TApplication* Application;

// The failure notice (FailureNoticeText) shown by the caller's boxes: the application object's
// title as caption, no icon, one OK button.
void ShowFailureNotice(MessageBoxes& boxes, QWidget* owner = nullptr);

// The icon MAINICON, in all its sizes (empty when the resources are not linked in).
QIcon LoadMainIcon();

} // namespace toolkit
