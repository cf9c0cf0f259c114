#pragma once
// What a user sees of one job: the progress window, shown once the job has run for half a
// second; the password question, put up on the GUI thread while the worker waits for it; and the
// boxes at the job's end. Lives on the GUI thread; the worker sees only the context.

#include "zip/job_context.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

class QFontMetrics;
class QObject;

namespace shell {

// How a job ended, for the boxes it leaves.
struct JobEnd {
    bool compress = false;
    QString targetName; // the archive or folder written
    bool cancelled = false;
    QString error;                      // why it failed; empty: it did not
    std::vector<zip::Problem> problems; // the items it left out
    std::uint64_t filesWritten = 0;     // by an extraction
};

// The items a job left out, grouped by reason: one line for a reason one item has, a line with
// the count and the names under it for a reason many share. lines: what the box shows, a few
// within the screen, names elided in the middle to nameWidth pixels of metrics; details: all of
// them in full.
struct ProblemReport {
    QString lines;
    QString details;
};
ProblemReport GroupProblems(const std::vector<zip::Problem>& problems, const QFontMetrics& metrics,
                            int nameWidth);

class JobView {
public:
    // guiObject: the GUI thread's object that the questions are queued to; it outlives the view.
    // targetName: the archive written or extracted, as the window names it.
    JobView(QObject* guiObject, const QString& targetName, bool compress);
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
