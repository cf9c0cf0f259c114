// The memory budget on its own (waiting, order, running alone, refusing, cancelling, growing
// without waiting) and the parallel inflater drawing its pieces from it. Every wait is made
// visible by the budget's wait observer, so that nothing here depends on timing.
#include "zip/codec/chunked_inflate.h"
#include "zip/job_context.h"
#include "zip/memory_budget.h"
#include "zip/worker_pool.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

using zip::MemoryBudget;
using Bytes = std::vector<std::uint8_t>;

class Context final : public zip::JobContext {
public:
    std::optional<std::string> AskPassword(const std::string&, bool) override {
        return std::nullopt;
    }
};

// Counts the waits a budget reports and lets a test wait until the n-th has begun.
class Waits {
public:
    explicit Waits(MemoryBudget& budget) {
        budget.SetWaitObserver([this](std::uint64_t bytes) {
            std::lock_guard lock(mutex_);
            ++count_;
            last_ = bytes;
            changed_.notify_all();
        });
    }
    // False when no such wait began within a minute: a budget that never made anyone wait
    // fails rather than hangs the suite.
    bool AwaitCount(unsigned n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return count_ >= n; });
    }
    std::uint64_t Last() {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned count_ = 0;
    std::uint64_t last_ = 0;
};

TEST(MemoryBudget, ReservesReleasesAndRefusesAboveTheMostForOne) {
    MemoryBudget budget(100, 1000);
    {
        MemoryBudget::Reservation a = budget.Reserve(60);
        EXPECT_EQ(a.Bytes(), 60u);
        EXPECT_EQ(budget.Reserved(), 60u);
        EXPECT_FALSE(budget.TryReserve(41)) << "41 more does not fit in 100";
        auto b = budget.TryReserve(40);
        ASSERT_TRUE(b);
        EXPECT_EQ(budget.Reserved(), 100u);
        MemoryBudget::Reservation moved = std::move(*b);
        EXPECT_EQ(budget.Reserved(), 100u) << "a move changes nothing";
    }
    EXPECT_EQ(budget.Reserved(), 0u);
    try {
        budget.Reserve(1001);
        FAIL() << "a need above the most for one was granted";
    } catch (const zip::EntryFailure& e) {
        EXPECT_EQ(e.problem().kind, zip::ProblemKind::NeedsTooMuchMemory);
        EXPECT_EQ(e.problem().value, 1001u);
        EXPECT_EQ(e.problem().limit, 1000u);
    }
    EXPECT_FALSE(budget.TryReserve(1001));
    EXPECT_EQ(budget.Reserved(), 0u);
}

TEST(MemoryBudget, AReservationThatDoesNotFitWaitsForTheOthersToEnd) {
    MemoryBudget budget(100, 100);
    Waits waits(budget);
    auto held = std::make_optional(budget.Reserve(60));
    std::atomic<bool> granted{false};
    std::thread waiter([&] {
        MemoryBudget::Reservation r = budget.Reserve(50);
        granted = true;
    });
    ASSERT_TRUE(waits.AwaitCount(1));
    EXPECT_EQ(waits.Last(), 50u);
    EXPECT_FALSE(granted.load()) << "granted while 60 of 100 were held";
    // Nobody jumps the queue, even with a request that would fit.
    EXPECT_FALSE(budget.TryReserve(10));
    held.reset();
    waiter.join();
    EXPECT_TRUE(granted.load());
    EXPECT_EQ(budget.Reserved(), 0u);
}

TEST(MemoryBudget, WaitersAreServedInTheOrderTheyCame) {
    MemoryBudget budget(100, 100);
    Waits waits(budget);
    auto heldA = std::make_optional(budget.Reserve(60));
    auto heldB = std::make_optional(budget.Reserve(40));
    // The big one keeps its reservation until the small one has looked: once both are served,
    // which thread runs on first is the scheduler's, not the budget's.
    std::promise<void> smallLooked;
    std::thread big([&] {
        MemoryBudget::Reservation r = budget.Reserve(90);
        smallLooked.get_future().wait();
    });
    ASSERT_TRUE(waits.AwaitCount(1));
    std::size_t reservedWhenSmallServed = 0;
    std::thread small([&] {
        MemoryBudget::Reservation r = budget.Reserve(5);
        reservedWhenSmallServed = budget.Reserved();
        smallLooked.set_value();
    });
    ASSERT_TRUE(waits.AwaitCount(2));
    // Room for the small one alone: it must still wait behind the big one.
    heldB.reset();
    heldA.reset();
    small.join();
    big.join();
    EXPECT_EQ(reservedWhenSmallServed, 95u) << "the small one went before the big one";
}

TEST(MemoryBudget, OneLargerThanTheWholeBudgetRunsAlone) {
    MemoryBudget budget(100, 1000);
    Waits waits(budget);
    auto small = std::make_optional(budget.Reserve(10));
    std::promise<void> bigHeld, bigMayEnd;
    std::thread big([&] {
        MemoryBudget::Reservation r = budget.Reserve(500);
        bigHeld.set_value();
        bigMayEnd.get_future().wait();
    });
    ASSERT_TRUE(waits.AwaitCount(1));
    EXPECT_EQ(budget.Reserved(), 10u) << "the big one ran beside another";
    small.reset();
    bigHeld.get_future().wait();
    EXPECT_EQ(budget.Reserved(), 500u);
    EXPECT_FALSE(budget.TryReserve(1)) << "something ran beside the big one";
    std::atomic<bool> granted{false};
    std::thread after([&] {
        MemoryBudget::Reservation r = budget.Reserve(1);
        granted = true;
    });
    ASSERT_TRUE(waits.AwaitCount(2));
    EXPECT_FALSE(granted.load());
    bigMayEnd.set_value();
    big.join();
    after.join();
    EXPECT_TRUE(granted.load());
    EXPECT_EQ(budget.Reserved(), 0u);
}

TEST(MemoryBudget, ACancelledJobStopsWaitingAndTheNextInLineIsServed) {
    MemoryBudget budget(100, 100);
    Waits waits(budget);
    Context job;
    job.UseBudget(budget);
    auto held = std::make_optional(budget.Reserve(100));
    std::promise<bool> cancelled;
    std::thread first([&] {
        try {
            budget.Reserve(80, [&] { job.ThrowIfCancelled(); });
            cancelled.set_value(false);
        } catch (const zip::Cancelled&) {
            cancelled.set_value(true);
        }
    });
    ASSERT_TRUE(waits.AwaitCount(1));
    std::atomic<bool> secondGranted{false};
    std::thread second([&] {
        MemoryBudget::Reservation r = budget.Reserve(20);
        secondGranted = true;
    });
    ASSERT_TRUE(waits.AwaitCount(2));
    job.RequestCancel();
    EXPECT_TRUE(cancelled.get_future().get()) << "the cancelled waiter was served";
    first.join();
    held.reset();
    second.join();
    EXPECT_TRUE(secondGranted.load());
    EXPECT_EQ(budget.Reserved(), 0u);
    EXPECT_TRUE(budget.TryReserve(100)) << "the cancelled waiter left a ticket behind";
}

TEST(MemoryBudget, GrowingNeverWaitsAndGivesWayToWaiters) {
    MemoryBudget budget(100, 100);
    Waits waits(budget);
    MemoryBudget::Reservation mine = budget.Reserve(30);
    EXPECT_TRUE(mine.TryGrow(30));
    EXPECT_EQ(mine.Bytes(), 60u);
    EXPECT_FALSE(mine.TryGrow(41));
    std::atomic<bool> granted{false};
    std::thread waiter([&] {
        MemoryBudget::Reservation r = budget.Reserve(50);
        granted = true;
    });
    ASSERT_TRUE(waits.AwaitCount(1));
    EXPECT_FALSE(mine.TryGrow(10)) << "grew past a waiter";
    mine.Release();
    waiter.join();
    EXPECT_TRUE(granted.load());
    EXPECT_EQ(budget.Reserved(), 0u);
}

// A stream of independent chunks (zlib full flushes leave the marks the parallel inflater cuts
// at), about 24 MiB of words.
struct Stream {
    Bytes data, deflated;
};

const Stream& ChunkedStream() {
    static const Stream stream = [] {
        Stream s;
        std::mt19937 random(5);
        static const char* words[] = {"budget ", "window ", "piece ",   "decoder ",
                                      "memory ", "worker ", "archive ", "entry\n"};
        while (s.data.size() < (24u << 20)) {
            const char* w = words[random() % 8];
            s.data.insert(s.data.end(), w, w + std::strlen(w));
        }
        z_stream z{};
        EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        s.deflated.resize(deflateBound(&z, uLong(s.data.size())) + (s.data.size() >> 10));
        z.next_out = s.deflated.data();
        z.avail_out = uInt(s.deflated.size());
        for (std::size_t at = 0; at < s.data.size(); at += 256u << 10) {
            const std::size_t n = std::min<std::size_t>(256u << 10, s.data.size() - at);
            z.next_in = s.data.data() + at;
            z.avail_in = uInt(n);
            const bool last = at + n == s.data.size();
            EXPECT_EQ(deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH), last ? Z_STREAM_END : Z_OK);
        }
        s.deflated.resize(z.total_out);
        deflateEnd(&z);
        return s;
    }();
    return stream;
}

// The stream read at offsets; the first read can be held until the test lets it go.
class Reader final : public zip::SpanReader {
public:
    explicit Reader(const Bytes& bytes) : bytes_(bytes) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    void ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t size) override {
        if (hold_ && !held_.exchange(true)) {
            reading_.set_value();
            mayGoOn_.get_future().wait();
        }
        std::memcpy(buffer, bytes_.data() + offset, size);
    }
    void HoldFirstRead() { hold_ = true; }
    void AwaitFirstRead() { reading_.get_future().wait(); }
    void LetGo() { mayGoOn_.set_value(); }

private:
    const Bytes& bytes_;
    bool hold_ = false;
    std::atomic<bool> held_{false};
    std::promise<void> reading_, mayGoOn_;
};

// Keeps what it is given, and the most the budget held while it was given anything.
class Output final : public zip::OffsetSink {
public:
    Output(std::size_t size, const MemoryBudget& budget) : bytes_(size), budget_(budget) {}
    void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
        std::memcpy(bytes_.data() + offset, data, size);
        std::uint64_t seen = budget_.Reserved(), was = mostHeld_.load();
        while (seen > was && !mostHeld_.compare_exchange_weak(was, seen)) {
        }
    }
    const Bytes& bytes() const { return bytes_; }
    std::uint64_t MostHeld() const { return mostHeld_.load(); }

private:
    Bytes bytes_;
    const MemoryBudget& budget_;
    std::atomic<std::uint64_t> mostHeld_{0};
};

TEST(ChunkedInflateBudget, ThePiecesComeOutOfTheBudgetAndHelpersOnlyWhereThereIsRoom) {
    const Stream& s = ChunkedStream();
    zip::WorkerPool pool(8);
    zip::ChunkedInflateOptions o;
    o.pool = &pool;
    o.maxHelpers = 7;
    const std::uint64_t alone = zip::ChunkedInflateMemory(o, 0, s.deflated.size());
    const std::uint64_t withTwo = zip::ChunkedInflateMemory(o, 2, s.deflated.size());
    ASSERT_LT(alone, withTwo);
    // Room for the decoding and two helpers, not for seven.
    MemoryBudget budget(withTwo, withTwo);
    o.budget = &budget;
    Reader in(s.deflated);
    Output out(s.data.size(), budget);
    const zip::InflateTotals totals = zip::ChunkedInflate(in, out, o);
    EXPECT_EQ(totals.size, s.data.size());
    EXPECT_TRUE(out.bytes() == s.data);
    EXPECT_GE(out.MostHeld(), alone) << "the decoding held nothing of the budget";
    EXPECT_LE(out.MostHeld(), budget.Capacity());
    EXPECT_EQ(budget.Reserved(), 0u);
}

// Two decodings with room for one: the second waits while the first holds its memory; the first,
// seeing a waiter, starts no helper rather than wait for more, ends, and the second goes on.
TEST(ChunkedInflateBudget, DecodingsSideBySideTakeTurnsWithoutDeadlock) {
    const Stream& s = ChunkedStream();
    zip::WorkerPool pool(4);
    zip::ChunkedInflateOptions o;
    o.pool = &pool;
    o.maxHelpers = 3;
    const std::uint64_t alone = zip::ChunkedInflateMemory(o, 0, s.deflated.size());
    MemoryBudget budget(alone + alone / 2, alone + alone / 2);
    Waits waits(budget);
    o.budget = &budget;

    Reader firstIn(s.deflated), secondIn(s.deflated);
    Output firstOut(s.data.size(), budget), secondOut(s.data.size(), budget);
    firstIn.HoldFirstRead();
    auto first =
        std::async(std::launch::async, [&] { return zip::ChunkedInflate(firstIn, firstOut, o); });
    firstIn.AwaitFirstRead(); // the first holds its memory now
    auto second =
        std::async(std::launch::async, [&] { return zip::ChunkedInflate(secondIn, secondOut, o); });
    ASSERT_TRUE(waits.AwaitCount(1));
    firstIn.LetGo();
    EXPECT_EQ(first.get().size, s.data.size());
    EXPECT_EQ(second.get().size, s.data.size());
    EXPECT_TRUE(firstOut.bytes() == s.data);
    EXPECT_TRUE(secondOut.bytes() == s.data);
    EXPECT_LE(std::max(firstOut.MostHeld(), secondOut.MostHeld()), budget.Capacity());
    EXPECT_EQ(budget.Reserved(), 0u);
}

} // namespace
