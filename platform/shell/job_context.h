#pragma once
// What a running job shares with the engine that does its work: progress counters the progress
// window polls, the cancel request, the password question, and the list of items the job refused
// or skipped. Engines run on worker threads and touch no widget; the job system carries questions
// and results to the GUI thread.

#include "platform/core/exceptions.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// Raised inside an engine once cancelling was asked for; the job ends quietly.
class JobCancelled : public core::EAbort {
public:
    JobCancelled() : core::EAbort(QStringLiteral("キャンセルされました")) {}
};

class JobContext {
public:
    virtual ~JobContext() = default;

    // Cancelling is cooperative: engines call ThrowIfCancelled often (at least every few MB).
    bool CancelRequested() const noexcept { return cancel_.load(std::memory_order_relaxed); }
    void ThrowIfCancelled() const {
        if (CancelRequested())
            throw JobCancelled();
    }
    void RequestCancel() noexcept { cancel_.store(true, std::memory_order_relaxed); }

    void SetTotalBytes(std::uint64_t total) noexcept { totalBytes_.store(total); }
    void AddBytesDone(std::uint64_t n) noexcept { bytesDone_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t TotalBytes() const noexcept { return totalBytes_.load(); }
    std::uint64_t BytesDone() const noexcept { return bytesDone_.load(std::memory_order_relaxed); }

    void SetCurrentItem(const QString& name) {
        std::lock_guard lock(mutex_);
        currentItem_ = name;
    }
    QString CurrentItem() const {
        std::lock_guard lock(mutex_);
        return currentItem_;
    }

    // An item the job refused or skipped, with the reason; shown together when the job ends.
    void Report(const QString& problem) {
        std::lock_guard lock(mutex_);
        problems_.push_back(problem);
    }
    std::vector<QString> Problems() const {
        std::lock_guard lock(mutex_);
        return problems_;
    }

    // Asks the user for the password of an encrypted archive, blocking the calling worker until
    // the answer. retry: the last password was wrong. nullopt: the user cancelled. Thread-safe.
    virtual std::optional<std::string> AskPassword(const QString& archiveName, bool retry) = 0;

private:
    std::atomic<bool> cancel_{false};
    std::atomic<std::uint64_t> totalBytes_{0};
    std::atomic<std::uint64_t> bytesDone_{0};
    mutable std::mutex mutex_;
    QString currentItem_;
    std::vector<QString> problems_;
};

} // namespace shell
