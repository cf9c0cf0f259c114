#pragma once
// Plays the user on the modal dialogs a piece of code brings up: each step acts on the next modal
// widget that comes up while the code runs, in order. A failed check inside a step, a step that
// is missing, or a dialog still open after 20 s rejects the dialog, so a suite never hangs.

#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <functional>
#include <type_traits>
#include <vector>

class SimulatedUser {
public:
    using Step = std::function<void(QWidget*)>;

    explicit SimulatedUser(std::vector<Step> steps) : steps_(std::move(steps)) {}

    // Runs run() while the steps play; returns what run() returns.
    template <class Run> auto Play(Run run) {
        QElapsedTimer clock;
        clock.start();
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || !modal->isVisible())
                return;
            if (modal != last_) {
                last_ = modal;
                seen_.push_back(modal->objectName());
                if (next_ < steps_.size()) {
                    // From a timer of its own: a dialog that the step brings up runs a nested
                    // loop, in which this poll must go on.
                    Step step = steps_[next_++];
                    QPointer<QWidget> target = modal;
                    QTimer::singleShot(0, modal, [step, target] {
                        if (target)
                            step(target);
                    });
                } else {
                    unexpected_ = true;
                    RejectLater(modal);
                }
                return;
            }
            if (QTest::currentTestFailed() || clock.elapsed() > 20000)
                RejectLater(modal);
        });
        poll.start(10);
        if constexpr (std::is_void_v<decltype(run())>) {
            run();
            poll.stop();
        } else {
            auto result = run();
            poll.stop();
            return result;
        }
    }

    // The object names of the modal widgets that came up, in order.
    const QStringList& Seen() const { return seen_; }
    // All steps were used and no modal widget came up beyond them.
    bool PlayedOut() const { return next_ == steps_.size() && !unexpected_; }

private:
    static void RejectLater(QWidget* modal) {
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            QTimer::singleShot(0, dialog, &QDialog::reject);
    }

    std::vector<Step> steps_;
    std::size_t next_ = 0;
    QPointer<QWidget> last_;
    QStringList seen_;
    bool unexpected_ = false;
};

// Steps a user takes in a file dialog.
namespace user {

// Types text into the dialog's file-name field, as a user does with the keyboard, and presses
// Enter. In a file dialog the completer's popup may take the first Enter; a second one confirms.
inline void TypeAndEnter(QWidget* dialog, const QString& text, bool secondEnter = true) {
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(edit);
    QApplication::setActiveWindow(dialog);
    edit->setFocus();
    QTRY_VERIFY(edit->hasFocus());
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
    if (secondEnter && dialog->isVisible())
        QTest::keyClick(edit, Qt::Key_Return);
}

inline SimulatedUser::Step Types(const QString& text) {
    return [text](QWidget* dialog) { TypeAndEnter(dialog, text); };
}

// In a folder picker one Enter confirms the typed folder; a second would act on its contents.
inline SimulatedUser::Step TypesFolder(const QString& path) {
    return [path](QWidget* dialog) { TypeAndEnter(dialog, path, false); };
}

inline SimulatedUser::Step Cancels() {
    return [](QWidget* dialog) {
        QApplication::setActiveWindow(dialog);
        QTest::keyClick(dialog, Qt::Key_Escape);
    };
}

// Several full paths typed at once, each in quotes, as the file-name field takes them.
inline QString Quoted(const QStringList& paths) {
    QStringList quoted;
    for (const QString& path : paths)
        quoted << QLatin1Char('"') + path + QLatin1Char('"');
    return quoted.join(QLatin1Char(' '));
}

} // namespace user
