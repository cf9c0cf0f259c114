#pragma once
// What the progress window says, reckoned from the job's counters on each look: the file being
// written, files and bytes done of the total, the bar, speed and time left. Both editions' windows
// show these lines; the reckoning is here once.

#include "platform/core/string.h"
#include "zip/job_context.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace shell {

struct ProgressLines {
    core::String currentItem;
    core::String items; // files done of the total; empty while the total is unknown
    core::String bytes;
    int permille = 0; // the bar: bytes done of the total, in thousandths
    core::String speed;
    core::String timeLeft;
};

class ProgressReckoner {
public:
    // A monotonic clock; speed and time left are reckoned on it.
    using Clock = std::function<std::chrono::milliseconds()>;

    // No clock: the system's steady one.
    explicit ProgressReckoner(const zip::JobContext& ctx, Clock clock = {});

    // Reads the counters again.
    ProgressLines Look();

private:
    const zip::JobContext& ctx_;
    Clock clock_;
    // Work time: the time between two looks at the counters when the job waited for no answer
    // in between, and the bytes done in it; the bytes done before the first look were done in
    // time the window did not see.
    std::chrono::milliseconds lastLook_{};
    std::chrono::milliseconds worked_{};
    std::uint64_t lastDone_ = 0;
    std::uint64_t workedBytes_ = 0;
    zip::JobContext::UserWaits lastWaits_;
};

} // namespace shell
