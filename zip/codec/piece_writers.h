#pragma once
// What the decodings on several cores share: the helpers they start as the budget allows, and
// the hand-off to their sink. Decoded pieces are handed in the output's order and written by a
// few threads of the decoding's own while the others decode. A file system takes one file's
// writes one at a time, so more writers only queue there; two overlap one's copying into the
// file with the other's wait for the disk. The writers share the decoding's lock and wait on
// their own condition, woken only when a piece is handed; the calling thread waiting for the
// writes to end is woken only when they have. A failed write, like any failure the decoding
// meets, stops the decoding and every writer and reaches the calling thread.

#include "zip/codec/span_io.h"
#include "zip/memory_budget.h"
#include "zip/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zip {

// The pieces' buffers, all of one size, kept for the next pieces rather than freed: freed, they
// would linger in every thread's heap and the memory would grow with the thread count. Under
// the decoding's lock.
class PieceBuffers {
public:
    explicit PieceBuffers(std::size_t size) : size_(size) {}
    std::unique_ptr<std::uint8_t[]> Take() {
        if (spare_.empty())
            return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size_]);
        std::unique_ptr<std::uint8_t[]> b = std::move(spare_.back());
        spare_.pop_back();
        return b;
    }
    void Give(std::unique_ptr<std::uint8_t[]>& b) {
        if (b)
            spare_.push_back(std::move(b));
    }

private:
    std::size_t size_;
    std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
};

// How many more helpers a decoding starts now, of the `wanted` it could still use: only as many
// as the pool has idle and the budget has room for at once, that room taken into the decoding's
// reservation (memoryFor(n): what it holds with n helpers, started of them at work already).
// The calling thread holds memory already, so it never waits for more.
template <class MemoryFor>
unsigned GrantHelpers(MemoryBudget::Reservation& memory, WorkerPool& pool, unsigned started,
                      unsigned wanted, MemoryFor memoryFor) {
    unsigned granted = std::min(wanted, pool.Idle());
    const std::uint64_t held = memoryFor(started);
    while (granted > 0 && !memory.TryGrow(memoryFor(started + granted) - held))
        --granted;
    return granted;
}

template <class Piece> class PieceWriters {
public:
    struct Span {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
    };
    // Called under the lock: `written` on a writer once a piece's write has ended (its buffer
    // is free again), `stopped` when the decoding stops on a failure (every thread that waits
    // on the decoding's own conditions to be woken).
    struct Calls {
        std::function<void(Piece&)> written;
        std::function<void()> stopped;
        // On a writer, without the lock, each time every piece handed is written and a writer
        // waits for the next: lets a test act while they wait.
        std::function<void()> idle;
    };

    PieceWriters(OffsetSink& out, std::mutex& mutex, unsigned writers, Calls calls)
        : out_(out), mutex_(mutex), writers_(writers > 0 ? writers : 1), calls_(std::move(calls)) {}
    PieceWriters(const PieceWriters&) = delete;
    PieceWriters& operator=(const PieceWriters&) = delete;
    ~PieceWriters() { Join(); }

    // Under the lock.
    bool Stopped() const { return stop_; }
    void Rethrow() const {
        if (error_)
            std::rethrow_exception(error_);
    }
    // The decoding ends: the writers end after the write they are in.
    void Stop() {
        stop_ = true;
        ready_.notify_all();
        drained_.notify_all();
    }
    // The first failure is kept for the calling thread; the decoding stops.
    void Fail(std::exception_ptr error) {
        if (!error_)
            error_ = std::move(error);
        Stop();
        if (calls_.stopped)
            calls_.stopped();
    }

    // Under the lock: piece p's spans go to the writers, after every piece handed before; the
    // first starts them. False when there is nothing to write (or the decoding has stopped):
    // the piece is the caller's again.
    bool Hand(Piece& p, std::uint64_t offset, Span first, Span second = {}) {
        if (stop_ || first.size + second.size == 0)
            return false;
        if (threads_.empty())
            for (unsigned i = 0; i < writers_; ++i)
                threads_.emplace_back([this] { Loop(); });
        writes_.push_back({&p, offset, first, second});
        if (waiting_ > 0)
            ready_.notify_one();
        return true;
    }

    // Under the lock, on the calling thread: until every piece handed is written; a failure
    // is thrown here.
    void Drain(std::unique_lock<std::mutex>& lock) {
        while (!writes_.empty() || writing_ > 0) {
            Rethrow();
            draining_ = true;
            drained_.wait(lock);
            draining_ = false;
        }
        Rethrow();
    }

    // Without the lock, on the calling thread, once Stop was called.
    void Join() {
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
    }

private:
    struct Write {
        Piece* piece;
        std::uint64_t offset;
        Span first, second;
    };

    // A writer's thread: the pieces in the order they were handed, one to each writer at a time.
    void Loop() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (writes_.empty()) {
                if (writing_ == 0 && calls_.idle) {
                    lock.unlock();
                    calls_.idle();
                    lock.lock();
                    if (stop_ || !writes_.empty())
                        continue;
                }
                ++waiting_;
                ready_.wait(lock);
                --waiting_;
                continue;
            }
            const Write w = writes_.front();
            writes_.pop_front();
            ++writing_;
            if (!writes_.empty() && waiting_ > 0)
                ready_.notify_one();
            lock.unlock();
            std::exception_ptr error;
            try {
                if (w.first.size > 0)
                    out_.WriteAt(w.offset, w.first.data, w.first.size);
                if (w.second.size > 0)
                    out_.WriteAt(w.offset + w.first.size, w.second.data, w.second.size);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            --writing_;
            calls_.written(*w.piece);
            if (error)
                Fail(error);
            if (writes_.empty() && writing_ == 0 && draining_)
                drained_.notify_one();
        }
    }

    OffsetSink& out_;
    std::mutex& mutex_;
    const unsigned writers_;
    const Calls calls_;
    // Below: under the lock.
    std::condition_variable ready_, drained_;
    std::deque<Write> writes_;
    unsigned waiting_ = 0, writing_ = 0;
    bool draining_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    std::vector<std::thread> threads_; // started under the lock, joined once stopped
};

} // namespace zip
