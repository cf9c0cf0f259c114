#include "platform/shell/ui/job_view.h"

#include "platform/shell/ui/drawing.h"
#include "platform/shell/ui/messages.h"
#include "platform/toolkit/gui_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

namespace shell {

using core::String;
using core::StringList;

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

bool HighSurrogate(unsigned unit) {
    return unit >= 0xD800 && unit < 0xDC00;
}

} // namespace

String ElideMiddle(const String& text, const TextWidth& width, int maxWidth) {
    if (width(text) <= maxWidth)
        return text;
    // Where each character starts: a pair of surrogates is one character, never cut apart.
    const auto* units = text.utf16();
    const int size = int(text.size());
    std::vector<int> starts;
    for (int i = 0; i < size; ++i) {
        starts.push_back(i);
        if (HighSurrogate(unsigned(units[i])) && i + 1 < size)
            ++i;
    }
    const int characters = int(starts.size());
    const String ellipsis = String("…");
    // kept characters from each end, as many of them from the start as from the end.
    const auto shortened = [&](int kept) {
        const int left = kept < characters ? starts[std::size_t(kept)] : size;
        const int right = characters - kept > 0 ? starts[std::size_t(characters - kept)] : 0;
        return text.left(left) + ellipsis + text.mid(std::max(left, right));
    };
    // The most characters that fit; a width grows with the characters kept.
    int fits = 0, tooMany = (characters + 1) / 2;
    while (tooMany - fits > 1) {
        const int kept = fits + (tooMany - fits) / 2;
        (width(shortened(kept)) <= maxWidth ? fits : tooMany) = kept;
    }
    return shortened(fits);
}

ProblemReport GroupProblems(const std::vector<zip::Problem>& problems, const TextWidth& width,
                            int nameWidth) {
    struct Group {
        String reason;
        std::vector<const zip::Problem*> members;
    };
    std::vector<Group> groups;
    std::unordered_map<std::string, std::size_t> byReason;
    for (const zip::Problem& p : problems) {
        String reason = messages::ProblemReason(p);
        const auto [it, added] = byReason.emplace(reason.toStdString(), groups.size());
        if (added)
            groups.push_back({std::move(reason), {}});
        groups[it->second].members.push_back(&p);
    }
    const auto elided = [&](const String& name) { return ElideMiddle(name, width, nameWidth); };
    // The box stays within the screen: a few lines, a few names of each reason.
    constexpr std::size_t kLines = 20, kNamesOfAReason = 5;
    StringList lines, details;
    std::size_t used = 0, accounted = 0;
    const auto single = [&](const zip::Problem& p, bool elide) {
        if (!elide)
            return messages::Describe(p);
        zip::Problem shown = p;
        shown.subject = elided(messages::ProblemSubject(p)).toStdString();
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
            lines << messages::GroupMember(elided(messages::ProblemSubject(*g.members[i])));
        used += names;
        if (names < count) {
            lines << messages::MoreInGroup(count - names);
            ++used;
        }
        accounted += count;
    }
    if (accounted < problems.size())
        lines << messages::MoreItems(problems.size() - accounted);
    lines << String() << messages::WholeListInDetails();
    return {lines.join(String("\n")), details.join(String("\n"))};
}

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
