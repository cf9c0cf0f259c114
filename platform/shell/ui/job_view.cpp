#include "platform/shell/ui/job_view.h"

#include "platform/shell/ui/messages.h"
#include "platform/shell/ui/password_dialog.h"
#include "platform/shell/ui/progress_window.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace shell {

namespace {

QString Title() {
    const QString name = QGuiApplication::applicationDisplayName();
    return name.isEmpty() ? messages::DefaultTitle() : name;
}

// The job's side of the questions: the password dialog runs on the GUI thread while the worker
// waits for the answer.
class QuestioningContext : public zip::JobContext {
public:
    explicit QuestioningContext(QObject* guiObject) : guiObject_(guiObject) {}
    QPointer<QWidget> dialogParent;
    QPointer<QWidget> question; // the password question while it is up (GUI thread)

    // Blocks the worker until the user answers; a cancel (or the program ending) while the
    // question is up ends the wait as if the user had cancelled and takes the question down.
    std::optional<std::string> AskPassword(const std::string& archive, bool retry) override {
        struct Answer {
            std::mutex mutex;
            std::condition_variable ready;
            bool done = false;
            std::atomic<bool> withdrawn{false}; // nobody waits for the answer any more
            std::optional<QString> password;
        };
        auto answer = std::make_shared<Answer>();
        const QString archiveName = QString::fromStdString(archive);
        // Runs before the job's end is handled (both are queued to guiObject_, in order), so
        // the context is still there.
        auto ask = [this, answer, archiveName, retry] {
            if (answer->withdrawn.load())
                return;
            question = AskPasswordDialog(
                dialogParent.data(), archiveName, retry,
                [answer] { return answer->withdrawn.load(); },
                [answer](std::optional<QString> password) {
                    std::lock_guard lock(answer->mutex);
                    answer->password = std::move(password);
                    answer->done = true;
                    answer->ready.notify_all();
                });
        };
        if (QThread::currentThread() == guiObject_->thread()) {
            ask();
            while (!answer->done && !CancelRequested())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        } else {
            QMetaObject::invokeMethod(guiObject_, ask, Qt::QueuedConnection);
            std::unique_lock lock(answer->mutex);
            while (!answer->done && !CancelRequested())
                answer->ready.wait_for(lock, std::chrono::milliseconds(100));
        }
        std::lock_guard lock(answer->mutex);
        if (!answer->done) {
            answer->withdrawn.store(true);
            return std::nullopt;
        }
        if (!answer->password)
            return std::nullopt;
        return answer->password->toStdString();
    }

private:
    QObject* guiObject_;
};

} // namespace

struct JobView::State {
    explicit State(QObject* guiObject) : ctx(guiObject) {}
    QuestioningContext ctx;
    QPointer<ProgressWindow> window;
    std::unique_ptr<QTimer> showTimer;
};

JobView::JobView(QObject* guiObject, const QString& targetName, bool compress)
    : state_(std::make_unique<State>(guiObject)) {
    const QString operation = compress ? messages::Compressing() : messages::Extracting();
    state_->showTimer = std::make_unique<QTimer>();
    state_->showTimer->setSingleShot(true);
    State* state = state_.get();
    QObject::connect(state->showTimer.get(), &QTimer::timeout, [state, targetName, operation] {
        state->window = new ProgressWindow(targetName, operation, state->ctx);
        state->ctx.dialogParent = state->window.data();
        // A question already up keeps the keyboard and stays in front: the user may be typing.
        QPointer<QWidget> question = state->ctx.question;
        state->window->setAttribute(Qt::WA_ShowWithoutActivating, bool(question));
        state->window->show();
        if (question) {
            question->raise();
            question->activateWindow();
        }
    });
    state_->showTimer->start(500);
}

JobView::~JobView() {
    state_->showTimer.reset();
    // At once, not later: the window's timer reads the job's context, which goes with the view.
    delete state_->window.data();
}

zip::JobContext& JobView::Context() {
    return state_->ctx;
}

void JobView::ShowEnd(bool compress, const QString& targetName, const QString& error,
                      const std::vector<QString>& problems) {
    if (!error.isEmpty()) {
        auto* box = new QMessageBox(QMessageBox::Critical, Title(),
                                    messages::JobFailed(compress, targetName, error));
        box->setObjectName(QStringLiteral("shellErrorBox"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
    }
    if (!problems.empty()) {
        QStringList lines;
        constexpr std::size_t kShown = 30;
        for (std::size_t i = 0; i < problems.size() && i < kShown; ++i)
            lines << problems[i];
        if (problems.size() > kShown)
            lines << messages::MoreItems(problems.size() - kShown);
        auto* box = new QMessageBox(
            QMessageBox::Warning, Title(),
            messages::ItemsLeftOut(compress, targetName, lines.join(QLatin1Char('\n'))));
        box->setObjectName(QStringLiteral("shellProblemsBox"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
    }
}

} // namespace shell
