#pragma once
// What a running job shares with the engine that does its work: progress counters the progress
// window polls, the cancel request, the password question, and the problems of the items the
// job refused or skipped. Engines run on worker threads and touch no widget; the shell carries
// questions and results to the GUI thread.

#include "zip/problem.h"
#include "zip/worker_pool.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zip {

class JobContext {
public:
    virtual ~JobContext() = default;

    // Cancelling is cooperative: engines call ThrowIfCancelled often (at least every few MB).
    bool CancelRequested() const noexcept { return cancel_.load(std::memory_order_relaxed); }
    void ThrowIfCancelled() const {
        if (CancelRequested())
            throw Cancelled();
    }
    void RequestCancel() noexcept { cancel_.store(true, std::memory_order_relaxed); }

    void SetTotalBytes(std::uint64_t total) noexcept { totalBytes_.store(total); }
    void AddBytesDone(std::uint64_t n) noexcept {
        bytesDone_.fetch_add(n, std::memory_order_relaxed);
    }
    std::uint64_t TotalBytes() const noexcept { return totalBytes_.load(); }
    std::uint64_t BytesDone() const noexcept { return bytesDone_.load(std::memory_order_relaxed); }

    // The entry or file being worked on (UTF-8).
    void SetCurrentItem(std::string_view name) {
        std::lock_guard lock(mutex_);
        currentItem_.assign(name);
    }
    std::string CurrentItem() const {
        std::lock_guard lock(mutex_);
        return currentItem_;
    }

    // An item the job refused or skipped; shown together when the job ends. A context that
    // watches the job as it goes (a log, a test) sees each one here first.
    virtual void Report(Problem problem) {
        std::lock_guard lock(mutex_);
        problems_.push_back(std::move(problem));
    }
    std::vector<Problem> Problems() const {
        std::lock_guard lock(mutex_);
        return problems_;
    }

    // The threads the job's work runs on: the process's pool unless one was given.
    WorkerPool& Pool() const { return pool_ ? *pool_ : WorkerPool::ForProcess(); }
    void UsePool(WorkerPool& pool) { pool_ = &pool; }

    // Asks the user for the password of an encrypted archive (its file name, UTF-8), blocking
    // the calling worker until the answer. retry: the last password was wrong. nullopt: the
    // user cancelled. Thread-safe.
    virtual std::optional<std::string> AskPassword(const std::string& archiveName, bool retry) = 0;

private:
    WorkerPool* pool_ = nullptr;
    std::atomic<bool> cancel_{false};
    std::atomic<std::uint64_t> totalBytes_{0};
    std::atomic<std::uint64_t> bytesDone_{0};
    mutable std::mutex mutex_;
    std::string currentItem_;
    std::vector<Problem> problems_;
};

} // namespace zip
