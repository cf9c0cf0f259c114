#pragma once
// What a user sees of one job: the progress window, shown once the job has run for half a
// second; the password question, put up on the GUI thread while the worker waits for it; and the
// boxes at the job's end. Lives on the GUI thread; the worker sees only the context. What is
// drawn is each edition's own (ui/drawing.h); what it says and when is decided here, once.

#include "platform/core/string.h"
#include "platform/shell/ui/problem_report.h"
#include "zip/job_context.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace shell {

// How a job ended, for the boxes it leaves.
struct JobEnd {
    bool compress = false;
    core::String targetName; // the archive or folder written
    bool cancelled = false;
    core::String error;                 // why it failed; empty: it did not
    std::vector<zip::Problem> problems; // the items it left out
    std::uint64_t filesWritten = 0;     // by an extraction
};

class JobWindows;

class JobView {
public:
    // targetName: the archive written or extracted, as the window names it.
    JobView(const core::String& targetName, bool compress);
    ~JobView(); // takes the window and any question down
    JobView(const JobView&) = delete;
    JobView& operator=(const JobView&) = delete;

    zip::JobContext& Context();

    // The boxes of a job that has ended: why it failed or that it was cancelled, with what an
    // extraction left, and the items it left out.
    static void ShowEnd(const JobEnd& end);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace shell
