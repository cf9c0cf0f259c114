#pragma once
// The process-wide queue of the shell's copy jobs. Lives on the GUI thread. Requests for one
// target that arrive before the GUI thread returns to its message loop are merged into one job
// (the flush that closes them is posted to the loop); jobs on one target run in order, holding
// the target's lock from the first request until the last job on it has ended; jobs on different
// targets run side by side on worker threads, and their ends are posted back to the GUI thread.

#include "platform/filesystem/path_lock.h"
#include "platform/shell/shell.h"
#include "zip/read/archive_index.h"
#include "zip/write/archive_writer.h"

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace shell {

class JobView;

class JobEngine {
public:
    // The engine of the GUI thread's application; made on first use, gone with the application.
    static JobEngine& Instance();
    JobEngine(const JobEngine&) = delete;
    JobEngine& operator=(const JobEngine&) = delete;

    // Queue work on a target; throw core::Exception when the target cannot be locked.
    void EnqueueCompression(const std::filesystem::path& archive, zip::SourceItems items);
    void EnqueueExtraction(const std::filesystem::path& destination,
                           const std::filesystem::path& archive, zip::TopLevelSelection selection);

    bool Idle() const { return targets_.empty(); }
    std::vector<JobOutcome> TakeOutcomes();

    // The engine, if there is one now: what was posted to the GUI thread may find it gone.
    static JobEngine* Existing();

private:
    JobEngine();
    ~JobEngine();

    enum class Kind { Compress, Extract };
    struct Job;
    struct Target;

    Target& LockTarget(const std::filesystem::path& target);
    Job& OpenJob(Target& target, Kind kind, const std::filesystem::path& archive);
    void ScheduleFlush();
    void Flush();
    void StartNext(const std::string& key);
    void Finished(const std::string& key);
    void Shutdown();

    std::map<std::string, std::unique_ptr<Target>> targets_;
    // The key LockTarget made last, and the absolute path it was made for (else empty).
    std::filesystem::path lastPath_;
    std::string lastKey_;
    std::vector<JobOutcome> outcomes_;
    bool flushScheduled_ = false;
};

} // namespace shell
