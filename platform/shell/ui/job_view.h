#pragma once
// What a user sees of one job: the progress window, shown once the job has run for half a
// second; the password question, put up on the GUI thread while the worker waits for it; and the
// boxes at the job's end. Lives on the GUI thread; the worker sees only the context.

#include "zip/job_context.h"

#include <QString>
#include <memory>
#include <vector>

class QObject;

namespace shell {

class JobView {
public:
    // guiObject: the GUI thread's object that the questions are queued to; it outlives the view.
    // targetName: the archive written or extracted, as the window names it.
    JobView(QObject* guiObject, const QString& targetName, bool compress);
    ~JobView(); // takes the window and any question down
    JobView(const JobView&) = delete;
    JobView& operator=(const JobView&) = delete;

    zip::JobContext& Context();

    // The boxes of a job that has ended: why it failed (error empty: it did not), and the items
    // it left out. targetName: the archive or folder written.
    static void ShowEnd(bool compress, const QString& targetName, const QString& error,
                        const std::vector<QString>& problems);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace shell
