/*
 * Keeps a running sum of reserved bytes and a queue of tickets for the calls that wait, both under
 * one mutex. Reserve takes its bytes at once, or queues and sleeps until its ticket is in front
 * and the sum leaves room; TryReserve and TryGrow refuse while anyone is queued. A Reservation
 * gives its bytes back when released, which wakes the sleepers to test again.
 */
#include "zip/memory_budget.h"

#include "zip/os/os.h"
#include "zip/problem.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace zip {

// A single limit below the capacity is raised to the capacity.
MemoryBudget::MemoryBudget(std::uint64_t capacity, std::uint64_t maxSingle)
    : capacity_(capacity), maxSingle_(std::max(capacity, maxSingle)) {}

MemoryBudget& MemoryBudget::ForProcess() {
    // Never destroyed, like the pool: workers may still hold reservations while the process exits.
    static MemoryBudget* budget =
        new MemoryBudget(kProcessCapacity, std::min(kProcessMaxSingle, SystemAllows()));
    return *budget;
}

std::uint64_t MemoryBudget::SystemAllows() {
    return os::MemoryOneAllocationMayTake();
}

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        Release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

bool MemoryBudget::Reservation::TryGrow(std::uint64_t more) {
    if (!budget_ || more == 0)
        return more == 0;
    std::lock_guard lock(budget_->mutex_);
    if (!budget_->waiting_.empty() || budget_->reserved_ + more > budget_->capacity_ ||
        bytes_ + more > budget_->maxSingle_)
        return false;
    budget_->reserved_ += more;
    bytes_ += more;
    return true;
}

void MemoryBudget::Reservation::Release() {
    if (!budget_)
        return;
    budget_->Give(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

bool MemoryBudget::Fits(std::uint64_t bytes) const {
    // Tested apart because capacity_ - bytes would wrap around here. Otherwise, with a capacity of
    // 100 and 60 reserved, 40 fits and 41 does not.
    if (bytes > capacity_)
        return reserved_ == 0; // alone
    return reserved_ <= capacity_ - bytes;
}

void MemoryBudget::Give(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        reserved_ -= bytes;
    }
    // All are woken because only the front ticket may go on, and a single wake could reach another
    // waiter.
    changed_.notify_all();
}

MemoryBudget::Reservation MemoryBudget::Reserve(std::uint64_t bytes,
                                                const std::function<void()>& checkCancel) {
    if (bytes > maxSingle_)
        throw EntryFailure(Problem(ProblemKind::NeedsTooMuchMemory).Values(bytes, maxSingle_));
    // Tied to this budget even when empty, so that TryGrow can enlarge it later.
    if (bytes == 0)
        return Reservation(this, 0);
    std::unique_lock lock(mutex_);
    if (waiting_.empty() && Fits(bytes)) {
        reserved_ += bytes;
        return Reservation(this, bytes);
    }
    const std::uint64_t ticket = nextTicket_++;
    waiting_.push_back(ticket);
    auto leave = [&] {
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
        lock.unlock();
        changed_.notify_all(); // the next in line may fit now
    };
    const auto observer = observer_;
    for (bool first = true;; first = false) {
        // The callbacks run without the lock, as they may throw or call back into the budget. The
        // ticket stays queued meanwhile, which holds later calls behind it.
        lock.unlock();
        try {
            if (checkCancel)
                checkCancel();
            if (first && observer)
                observer(bytes);
        } catch (...) {
            lock.lock();
            leave();
            throw;
        }
        lock.lock();
        if (waiting_.front() == ticket && Fits(bytes))
            break;
        // The timeout only bounds how late a cancel request whose wake was missed is seen.
        changed_.wait_for(lock, std::chrono::milliseconds(200));
    }
    waiting_.pop_front();
    reserved_ += bytes;
    lock.unlock();
    changed_.notify_all(); // the next in line may fit as well
    return Reservation(this, bytes);
}

std::optional<MemoryBudget::Reservation> MemoryBudget::TryReserve(std::uint64_t bytes) {
    if (bytes > maxSingle_)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    // Unlike Reserve, this refuses a request above the capacity even when nothing is reserved;
    // testing that first also keeps the subtraction from wrapping.
    if (!waiting_.empty() || bytes > capacity_ || reserved_ > capacity_ - bytes)
        return std::nullopt;
    reserved_ += bytes;
    return Reservation(this, bytes);
}

// Passing through the mutex lets a waiter that has just tested its turn reach its wait before the
// notify. One still in checkCancel can miss it, which the timeout in Reserve covers.
void MemoryBudget::WakeWaiters() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

std::uint64_t MemoryBudget::Reserved() const {
    std::lock_guard lock(mutex_);
    return reserved_;
}

void MemoryBudget::SetWaitObserver(std::function<void(std::uint64_t)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

} // namespace zip
