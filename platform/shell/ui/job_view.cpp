#include "platform/shell/ui/job_view.h"

#include "platform/shell/ui/messages.h"
#include "platform/shell/ui/password_dialog.h"
#include "platform/shell/ui/progress_window.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace shell {

namespace {

// The shell's boxes speak for the shell, whichever application runs its jobs.
QString Title() {
    return messages::DefaultTitle();
}

QMessageBox* NewBox(QMessageBox::Icon icon, const QString& objectName, const QString& text) {
    auto* box = new QMessageBox(icon, Title(), QString());
    box->setObjectName(objectName);
    box->setTextFormat(Qt::PlainText); // names are never markup
    box->setText(text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

// A name shown in a box's lines: a long one keeps its start and its file name.
QString Elided(const QString& name, const QFontMetrics& metrics, int width) {
    return metrics.elidedText(name, Qt::ElideMiddle, width);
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
        // Time spent on the question is no work: the window's speed and time left skip it.
        struct Waiting {
            JobContext& ctx;
            ~Waiting() { ctx.EndUserWait(); }
        } waiting{*this};
        BeginUserWait();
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

ProblemReport GroupProblems(const std::vector<zip::Problem>& problems, const QFontMetrics& metrics,
                            int nameWidth) {
    struct Group {
        QString reason;
        std::vector<const zip::Problem*> members;
    };
    std::vector<Group> groups;
    QHash<QString, std::size_t> byReason;
    for (const zip::Problem& p : problems) {
        QString reason = messages::ProblemReason(p);
        auto it = byReason.find(reason);
        if (it == byReason.end()) {
            it = byReason.insert(reason, groups.size());
            groups.push_back({std::move(reason), {}});
        }
        groups[*it].members.push_back(&p);
    }
    // The box stays within the screen: a few lines, a few names of each reason.
    constexpr std::size_t kLines = 20, kNamesOfAReason = 5;
    QStringList lines, details;
    std::size_t used = 0, accounted = 0;
    const auto single = [&](const zip::Problem& p, bool elide) {
        if (!elide)
            return messages::Describe(p);
        zip::Problem shown = p;
        shown.subject = Elided(messages::ProblemSubject(p), metrics, nameWidth).toStdString();
        return messages::Describe(shown);
    };
    for (const Group& g : groups) {
        const std::size_t count = g.members.size();
        if (count == 1) {
            details << single(*g.members[0], false);
            if (used < kLines) {
                lines << single(*g.members[0], true);
                ++used;
                ++accounted;
            }
            continue;
        }
        details << messages::ReasonGroup(g.reason, count);
        for (const zip::Problem* p : g.members)
            details << messages::GroupMember(messages::ProblemSubject(*p));
        if (used >= kLines)
            continue;
        lines << messages::ReasonGroup(g.reason, count);
        ++used;
        const std::size_t names = std::min(
            {count, kNamesOfAReason, std::max<std::size_t>(1, kLines - std::min(kLines, used))});
        for (std::size_t i = 0; i < names; ++i)
            lines << messages::GroupMember(
                Elided(messages::ProblemSubject(*g.members[i]), metrics, nameWidth));
        used += names;
        if (names < count) {
            lines << messages::MoreInGroup(count - names);
            ++used;
        }
        accounted += count;
    }
    if (accounted < problems.size())
        lines << messages::MoreItems(problems.size() - accounted);
    lines << QString() << messages::WholeListInDetails();
    return {lines.join(QLatin1Char('\n')), details.join(QLatin1Char('\n'))};
}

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

void JobView::ShowEnd(const JobEnd& end) {
    // An extraction that ended early says what it left; an archive stays as it was.
    const bool early = end.cancelled || !end.error.isEmpty();
    const QString left =
        early && !end.compress ? messages::FilesRemain(end.filesWritten) : QString();
    if (!end.error.isEmpty()) {
        QString text = messages::JobFailed(end.compress, end.targetName, end.error);
        if (!left.isEmpty())
            text += QStringLiteral("\n\n") + left;
        NewBox(QMessageBox::Critical, QStringLiteral("shellErrorBox"), text)->show();
    } else if (end.cancelled) {
        NewBox(QMessageBox::Information, QStringLiteral("shellCancelledBox"),
               messages::JobCancelled(end.compress, end.targetName, end.filesWritten))
            ->show();
    }
    if (!end.problems.empty()) {
        QMessageBox* box = NewBox(QMessageBox::Warning, QStringLiteral("shellProblemsBox"), {});
        // A box is at most half the screen wide (500 pixels at most) before its lines wrap; a
        // name has nowhere to wrap, so it is elided to what is left of that beside the icon.
        const QScreen* screen = box->screen() ? box->screen() : QGuiApplication::primaryScreen();
        const int screenWidth = screen ? screen->availableGeometry().width() : 800;
        const int nameWidth = std::max(160, std::min(screenWidth / 2, 500) - 120);
        const ProblemReport report = GroupProblems(end.problems, box->fontMetrics(), nameWidth);
        box->setText(messages::ItemsLeftOut(end.compress, end.targetName, end.problems.size(),
                                            report.lines));
        box->setDetailedText(report.details);
        box->show();
    }
}

} // namespace shell
