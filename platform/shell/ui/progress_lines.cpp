#include "platform/shell/ui/progress_lines.h"

#include "platform/shell/ui/messages.h"

namespace shell {

ProgressReckoner::ProgressReckoner(const zip::JobContext& ctx, Clock clock)
    : ctx_(ctx), clock_(std::move(clock)) {
    if (!clock_)
        clock_ = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
        };
    lastLook_ = clock_();
    lastWaits_ = ctx_.UserWaitCounts();
    lastDone_ = ctx_.BytesDone();
}

ProgressLines ProgressReckoner::Look() {
    const std::uint64_t done = ctx_.BytesDone();
    const std::uint64_t total = ctx_.TotalBytes();
    const std::uint64_t totalItems = ctx_.TotalItems();
    const std::chrono::milliseconds now = clock_();
    const zip::JobContext::UserWaits waits = ctx_.UserWaitCounts();
    // A look that finds a question up, or one that came and went since the last look, counts
    // the time since as waiting, and what was done meanwhile as done in no time it measured.
    if (!waits.Waiting() && waits == lastWaits_ && now > lastLook_) {
        worked_ += now - lastLook_;
        workedBytes_ += done > lastDone_ ? done - lastDone_ : 0;
    }
    lastLook_ = now;
    lastWaits_ = waits;
    lastDone_ = done;

    ProgressLines lines;
    lines.currentItem = core::String::fromStdString(ctx_.CurrentItem());
    if (totalItems)
        lines.items = messages::ItemsProgress(ctx_.ItemsDone(), totalItems);
    lines.bytes = messages::BytesProgress(done, total);
    lines.permille = total ? static_cast<int>(1000.0 * double(done) / double(total)) : 0;
    const double seconds = double(worked_.count()) / 1000.0;
    if (seconds > 0.2 && workedBytes_ > 0) {
        const double rate = double(workedBytes_) / seconds;
        lines.speed = messages::Speed(static_cast<std::uint64_t>(rate));
        if (total > done)
            lines.timeLeft = messages::TimeLeft(double(total - done) / rate);
    }
    return lines;
}

} // namespace shell
