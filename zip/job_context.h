#pragma once
// What a running job shares with the engine that does its work: progress counters the progress
// window polls, the cancel request, the password question, and the problems of the items the
// job refused or skipped, the pool it runs on and the memory budget its big buffers come from.
// Engines run on worker threads and touch no widget; the shell carries questions and results to
// the GUI thread.

#include "zip/memory_budget.h"
#include "zip/problem.h"
#include "zip/worker_pool.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
    void RequestCancel() noexcept {
        cancel_.store(true, std::memory_order_relaxed);
        Budget().WakeWaiters(); // a worker waiting for memory gives up at once
    }

    void SetTotalBytes(std::uint64_t total) noexcept { totalBytes_.store(total); }
    void AddBytesDone(std::uint64_t n) noexcept {
        bytesDone_.fetch_add(n, std::memory_order_relaxed);
    }
    std::uint64_t TotalBytes() const noexcept { return totalBytes_.load(); }
    std::uint64_t BytesDone() const noexcept { return bytesDone_.load(std::memory_order_relaxed); }

    // The items (files and links) the job is to make, and those made so far.
    void SetTotalItems(std::uint64_t total) noexcept { totalItems_.store(total); }
    void AddItemDone() noexcept { itemsDone_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t TotalItems() const noexcept { return totalItems_.load(); }
    std::uint64_t ItemsDone() const noexcept { return itemsDone_.load(std::memory_order_relaxed); }

    // The entry or file being worked on (UTF-8), where one item is worked on at a time.
    void SetCurrentItem(std::string_view name) {
        std::lock_guard lock(mutex_);
        currentItem_.assign(name);
    }
    // Where workers write several items at once, each says when it begins and ends one: the
    // item shown is the biggest of those in progress (the one the user waits for), of equal
    // ones the latest begun. BeginItem's token goes to EndItem.
    std::uint64_t BeginItem(std::string_view name, std::uint64_t size) {
        std::lock_guard lock(mutex_);
        const std::uint64_t token = ++itemsBegun_;
        inProgress_.push_back({token, size, std::string(name)});
        return token;
    }
    void EndItem(std::uint64_t token) {
        std::lock_guard lock(mutex_);
        for (auto it = inProgress_.begin(); it != inProgress_.end(); ++it)
            if (it->token == token) {
                // The last one ended stays shown until another begins.
                currentItem_ = std::move(it->name);
                inProgress_.erase(it);
                return;
            }
    }
    std::string CurrentItem() const {
        std::lock_guard lock(mutex_);
        const InProgress* shown = nullptr;
        for (const InProgress& item : inProgress_)
            if (!shown || item.size > shown->size ||
                (item.size == shown->size && item.token > shown->token))
                shown = &item;
        return shown ? shown->name : currentItem_;
    }

    // Time the job spends waiting for the user's answer is no work: a window that reckons speed
    // and time left leaves it out. Begun and ended counts, so that a watcher polling now and then
    // also sees a wait that began and ended between two looks.
    void BeginUserWait() noexcept { userWaitsBegun_.fetch_add(1); }
    void EndUserWait() noexcept { userWaitsEnded_.fetch_add(1); }
    struct UserWaits {
        std::uint64_t begun = 0, ended = 0;
        bool Waiting() const noexcept { return begun != ended; }
        bool operator==(const UserWaits&) const = default;
    };
    UserWaits UserWaitCounts() const noexcept {
        UserWaits w;
        w.ended = userWaitsEnded_.load();
        w.begun = userWaitsBegun_.load();
        return w;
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

    // The memory the job's big buffers are reserved from: the process's budget unless one was
    // given.
    MemoryBudget& Budget() const { return budget_ ? *budget_ : MemoryBudget::ForProcess(); }
    void UseBudget(MemoryBudget& budget) { budget_ = &budget; }

    // Asks the user for the password of an encrypted archive (its file name, UTF-8), blocking
    // the calling worker until the answer. retry: the last password was wrong. nullopt: the
    // user cancelled. Thread-safe.
    virtual std::optional<std::string> AskPassword(const std::string& archiveName, bool retry) = 0;

private:
    WorkerPool* pool_ = nullptr;
    MemoryBudget* budget_ = nullptr;
    std::atomic<bool> cancel_{false};
    std::atomic<std::uint64_t> totalBytes_{0};
    std::atomic<std::uint64_t> bytesDone_{0};
    std::atomic<std::uint64_t> totalItems_{0};
    std::atomic<std::uint64_t> itemsDone_{0};
    std::atomic<std::uint64_t> userWaitsBegun_{0};
    std::atomic<std::uint64_t> userWaitsEnded_{0};
    struct InProgress {
        std::uint64_t token;
        std::uint64_t size;
        std::string name;
    };
    mutable std::mutex mutex_;
    std::string currentItem_;
    std::vector<InProgress> inProgress_; // a few: one or two a worker
    std::uint64_t itemsBegun_ = 0;
    std::vector<Problem> problems_;
};

} // namespace zip
