#include "platform/shell/ui/job_view.h"

#include "platform/shell/ui/drawing.h"
#include "platform/shell/ui/messages.h"
#include "platform/toolkit/gui_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace shell {

using core::String;

namespace {

// The job's side of the questions: the password question is up on the GUI thread while the
// worker waits for the answer.
class QuestioningContext : public zip::JobContext {
public:
    // The job's windows; they go before the context does.
    std::shared_ptr<JobWindows> windows;

    // Blocks the worker until the user answers; a cancel (or the program ending) while the
    // question is up ends the wait as if the user had cancelled and takes the question down.
    std::optional<std::string> AskPassword(const std::string& archive, bool retry) override {
        struct Answer {
            std::mutex mutex;
            std::condition_variable ready;
            bool done = false;
            std::atomic<bool> withdrawn{false}; // nobody waits for the answer any more
            std::optional<String> password;
        };
        auto answer = std::make_shared<Answer>();
        const String archiveName = String::fromStdString(archive);
        // Runs on the GUI thread before the job's end is handled (both are posted there, in
        // order); should the windows have gone all the same (the program ending), nobody asks.
        auto ask = [answer, archiveName, retry, weak = std::weak_ptr<JobWindows>(windows)] {
            const std::shared_ptr<JobWindows> shown = weak.lock();
            if (!shown || answer->withdrawn.load())
                return;
            shown->AskPassword(
                archiveName, retry, [answer] { return answer->withdrawn.load(); },
                [answer](std::optional<String> password) {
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
        if (toolkit::OnGuiThread()) {
            ask();
            toolkit::ProcessMessagesUntil([&] {
                std::lock_guard lock(answer->mutex);
                return answer->done || CancelRequested();
            });
        } else {
            toolkit::PostToGuiThread(ask);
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
};

} // namespace

struct JobView::State {
    QuestioningContext ctx;
};

JobView::JobView(const String& targetName, bool compress) : state_(std::make_unique<State>()) {
    const String operation = compress ? messages::Compressing() : messages::Extracting();
    state_->ctx.windows = MakeJobWindows(targetName, operation, state_->ctx);
}

JobView::~JobView() {
    // At once, not later: the window reads the job's context, which goes with the view.
    state_->ctx.windows.reset();
}

zip::JobContext& JobView::Context() {
    return state_->ctx;
}

void JobView::ShowEnd(const JobEnd& end) {
    // An extraction that ended early says what it left; an archive stays as it was.
    const bool early = end.cancelled || !end.error.isEmpty();
    const String left = early && !end.compress ? messages::FilesRemain(end.filesWritten) : String();
    if (!end.error.isEmpty()) {
        String text = messages::JobFailed(end.compress, end.targetName, end.error);
        if (!left.isEmpty())
            text += String("\n\n") + left;
        ShowBox(BoxIcon::Error, "shellErrorBox", [text](const TextWidth&, int) {
            return BoxContent{text, {}};
        });
    } else if (end.cancelled) {
        const String text = messages::JobCancelled(end.compress, end.targetName, end.filesWritten);
        ShowBox(BoxIcon::Information, "shellCancelledBox", [text](const TextWidth&, int) {
            return BoxContent{text, {}};
        });
    }
    if (!end.problems.empty())
        ShowBox(BoxIcon::Warning, "shellProblemsBox",
                [&end](const TextWidth& width, int nameWidth) {
                    const ProblemReport report = GroupProblems(end.problems, width, nameWidth);
                    return BoxContent{messages::ItemsLeftOut(end.compress, end.targetName,
                                                             end.problems.size(), report.lines),
                                      report.details};
                });
}

} // namespace shell
