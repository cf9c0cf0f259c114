#include "platform/shell/job_engine.h"

#include "platform/filesystem/files.h"
#include "platform/shell/system.h"
#include "platform/shell/ui/job_view.h"
#include "platform/shell/ui/messages.h"
#include "platform/toolkit/gui_thread.h"
#include "zip/os/os.h"
#include "zip/read/archive_index.h"
#include "zip/read/extractor.h"

#include <thread>

namespace shell {

namespace fs = std::filesystem;

namespace {

core::String Native(const fs::path& p) {
    return filesystem::PathString(p);
}

JobEngine* engine = nullptr;

} // namespace

struct JobEngine::Job {
    Kind kind = Kind::Compress;
    fs::path target;
    fs::path archive;                 // extraction: the archive read
    zip::SourceItems items;           // compression: what goes in
    zip::TopLevelSelection selection; // extraction: what comes out
    int requests = 0;
    bool open = true; // still taking requests made before the event loop runs again
    // Keeps the program running (the main window may be closed) until the job has ended.
    std::unique_ptr<toolkit::LoopKeeper> keepAlive;
    // While running: what the user sees of it, and its context.
    std::unique_ptr<JobView> view;
    zip::JobContext* ctx = nullptr;
    std::thread worker;
    zip::os::Handle replaced; // set by the worker, read once it has been joined
    JobOutcome outcome;
};

struct JobEngine::Target {
    fs::path path;
    filesystem::PathLock lock;
    std::deque<std::unique_ptr<Job>> queue;
    std::unique_ptr<Job> running;
};

JobEngine& JobEngine::Instance() {
    if (!engine) {
        PrepareProcess();
        engine = new JobEngine;
        WhenApplicationGoes([] { delete std::exchange(engine, nullptr); });
    }
    return *engine;
}

JobEngine* JobEngine::Existing() {
    return engine;
}

JobEngine::JobEngine() {
    // The message loop ends with jobs still running only when told to quit outright: stop them
    // while the application still stands (a stopped job leaves its archive as it was). The
    // outcomes stay to be taken.
    WhenMessageLoopEnds([] {
        if (engine)
            engine->Shutdown();
    });
}

JobEngine::~JobEngine() {
    Shutdown();
}

void JobEngine::Shutdown() {
    for (auto& [key, target] : targets_)
        if (target->running)
            target->running->ctx->RequestCancel();
    for (auto& [key, target] : targets_) {
        if (target->running && target->running->worker.joinable())
            target->running->worker.join();
        if (target->running)
            target->running->view.reset();
    }
    targets_.clear();
}

JobEngine::Target& JobEngine::LockTarget(const fs::path& path) {
    // Calls one by one name the same target again and again: its key is made once. Only an
    // absolute path's, which does not depend on the working folder.
    if (!path.is_absolute() || path != lastPath_) {
        lastKey_ = zip::os::PathText(fs::absolute(path).lexically_normal());
        lastPath_ = path.is_absolute() ? path : fs::path();
    }
    const std::string& key = lastKey_;
    auto it = targets_.find(key);
    if (it != targets_.end())
        return *it->second;
    auto target = std::make_unique<Target>();
    target->path = path;
    std::optional<filesystem::PathLock> lock;
    try {
        lock = filesystem::PathLock::TryLock(path);
    } catch (const core::Exception& e) {
        throw core::Exception(messages::PathAndReason(Native(path), e.Message()));
    }
    if (!lock)
        throw core::Exception(messages::TargetNotOpenable(Native(path)));
    target->lock = std::move(*lock);
    return *targets_.emplace(key, std::move(target)).first->second;
}

JobEngine::Job& JobEngine::OpenJob(Target& target, Kind kind, const fs::path& archive) {
    if (!target.queue.empty()) {
        Job& last = *target.queue.back();
        if (last.open && last.kind == kind && last.archive == archive) {
            ++last.requests;
            return last;
        }
    }
    auto job = std::make_unique<Job>();
    job->kind = kind;
    job->target = target.path;
    job->archive = archive;
    job->requests = 1;
    job->keepAlive = std::make_unique<toolkit::LoopKeeper>();
    target.queue.push_back(std::move(job));
    ScheduleFlush();
    return *target.queue.back();
}

void JobEngine::EnqueueCompression(const fs::path& archive, zip::SourceItems items) {
    Target& target = LockTarget(archive);
    Job& job = OpenJob(target, Kind::Compress, {});
    job.items.Add(std::move(items));
}

void JobEngine::EnqueueExtraction(const fs::path& destination, const fs::path& archive,
                                  zip::TopLevelSelection selection) {
    Target& target = LockTarget(destination);
    Job& job = OpenJob(target, Kind::Extract, archive);
    job.selection.Add(std::move(selection));
}

void JobEngine::ScheduleFlush() {
    if (flushScheduled_)
        return;
    flushScheduled_ = true;
    toolkit::PostToGuiThread([] {
        if (JobEngine* current = Existing())
            current->Flush();
    });
}

void JobEngine::Flush() {
    flushScheduled_ = false;
    std::vector<std::string> idle;
    for (auto& [key, target] : targets_) {
        for (auto& job : target->queue)
            job->open = false;
        if (!target->running)
            idle.push_back(key);
    }
    for (const auto& key : idle)
        StartNext(key);
}

void JobEngine::StartNext(const std::string& key) {
    auto it = targets_.find(key);
    if (it == targets_.end())
        return;
    Target& target = *it->second;
    if (target.running)
        return;
    if (target.queue.empty() || target.queue.front()->open) {
        if (target.queue.empty()) {
            targets_.erase(it); // unlocks
        }
        return;
    }
    target.running = std::move(target.queue.front());
    target.queue.pop_front();
    Job& job = *target.running;
    // The window names the archive: the one written, or the one extracted.
    const bool compress = job.kind == Kind::Compress;
    job.view = std::make_unique<JobView>(Native((compress ? job.target : job.archive).filename()),
                                         compress);
    job.ctx = &job.view->Context();
    job.outcome.target = Native(job.target);
    job.outcome.requests = job.requests;

    const zip::os::HandleRef lockedFolder =
        job.kind == Kind::Compress ? zip::os::HandleRef() : target.lock.Ref();
    job.worker = std::thread([key, &job, lockedFolder] {
        try {
            if (job.kind == Kind::Compress) {
                zip::WriterOptions options;
                options.adoptReplacedArchive = [&job](zip::os::Handle locked) {
                    job.replaced = std::move(locked);
                };
                zip::WriteArchive(job.target, job.items, *job.ctx, options);
            } else {
                // Everything is made in the folder the lock holds, never through its path again.
                zip::ExtractArchive(job.archive, job.selection, job.target, *job.ctx, lockedFolder);
            }
            job.outcome.result = JobOutcome::Result::Succeeded;
        } catch (const zip::Cancelled&) {
            job.outcome.result = JobOutcome::Result::Cancelled;
        } catch (const zip::JobFailure& e) {
            job.outcome.result = JobOutcome::Result::Failed;
            job.outcome.error = messages::Describe(e.problem());
        } catch (const std::bad_alloc&) {
            job.outcome.result = JobOutcome::Result::Failed;
            job.outcome.error = messages::OutOfMemory();
        } catch (const std::exception& e) {
            job.outcome.result = JobOutcome::Result::Failed;
            job.outcome.error = core::String::fromStdString(e.what());
        }
        // The engine that started the job waits for it before it goes.
        toolkit::PostToGuiThread([key] {
            if (JobEngine* current = Existing())
                current->Finished(key);
        });
    });
}

void JobEngine::Finished(const std::string& key) {
    auto it = targets_.find(key);
    if (it == targets_.end() || !it->second->running)
        return;
    Target& target = *it->second;
    std::unique_ptr<Job> job = std::move(target.running);
    job->worker.join();
    // The new archive replaced the old by rename: hold the lock on what stands there now.
    if (job->replaced.Valid())
        target.lock = filesystem::PathLock::Adopt(std::move(job->replaced));

    JobEnd end;
    end.compress = job->kind == Kind::Compress;
    end.targetName = Native(job->target.filename());
    end.cancelled = job->outcome.result == JobOutcome::Result::Cancelled;
    if (job->outcome.result == JobOutcome::Result::Failed)
        end.error = job->outcome.error;
    end.problems = job->ctx->Problems();
    end.filesWritten = job->ctx->ItemsDone();
    for (const zip::Problem& problem : end.problems)
        job->outcome.problems.push_back(messages::Describe(problem));
    job->outcome.filesWritten = end.filesWritten;
    job->ctx = nullptr;
    job->view.reset();
    JobView::ShowEnd(end);
    outcomes_.push_back(std::move(job->outcome));
    job.reset(); // releases the program's keep-alive after the boxes are up
    StartNext(key);
}

std::vector<JobOutcome> JobEngine::TakeOutcomes() {
    return std::exchange(outcomes_, {});
}

void WaitForAllJobs() {
    if (JobEngine::Instance().Idle())
        return;
    toolkit::ProcessMessagesUntil([] {
        const JobEngine* current = JobEngine::Existing();
        return !current || current->Idle();
    });
}

std::vector<JobOutcome> TakeJobOutcomes() {
    return JobEngine::Instance().TakeOutcomes();
}

} // namespace shell
