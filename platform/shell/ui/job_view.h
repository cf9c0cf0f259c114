#pragma once
// What a user sees of one job: the progress window, shown once the job has run for half a
// second; the password question, put up on the GUI thread while the worker waits for it; and the
// boxes at the job's end. Lives on the GUI thread; the worker sees only the context. What is
// drawn is each edition's own (ui/drawing.h); what it says and when is decided here, once.

#include "platform/core/string.h"
#include "zip/job_context.h"

#include <cstdint>
#include <functional>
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

// The width in pixels of a text as a box draws it.
using TextWidth = std::function<int(const core::String&)>;

// text shortened in the middle to at most maxWidth pixels, with "…" for what is left out: a long
// path keeps its start and its file name. A text that fits is given back as it is.
core::String ElideMiddle(const core::String& text, const TextWidth& width, int maxWidth);

// The items a job left out, grouped by reason: one line for a reason one item has, a line with
// the count and the names under it for a reason many share. lines: what the box shows, a few
// within the screen, names elided in the middle to nameWidth pixels of width; details: all of
// them in full.
struct ProblemReport {
    core::String lines;
    core::String details;
};
ProblemReport GroupProblems(const std::vector<zip::Problem>& problems, const TextWidth& width,
                            int nameWidth);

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
