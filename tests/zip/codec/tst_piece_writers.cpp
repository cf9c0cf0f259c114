// The hand-off from the parallel decodings (of streams with flush points and without) to their
// writers: the pieces reach the sink in the output's order, never on more threads at once than the
// writers asked for (and on that many when the writes are slow), a stretch decoded in order only
// once the writers are done; a failed write ends the decoding with its own error; a cancel while
// the writers wait for pieces ends it too. The sinks here hold the writers at the points that
// matter, so that each interleaving is forced, not hoped for.
#include "engine/inflate_streams.h"
#include "zip/codec/chunked_inflate.h"
#include "zip/codec/deflate_join.h"
#include "zip/codec/parallel_inflate.h"
#include "zip/worker_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <libdeflate.h>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

namespace {

using enginetest::Bytes;
using enginetest::MemoryReader;
using enginetest::Text;

// Independent chunks as our writer makes them: every chunk a piece that decodes on its own.
Bytes Independent(const Bytes& data, std::size_t chunk) {
    return enginetest::Ours(data, chunk);
}

// Sync flushes keep the dictionary: the pieces after the first reach back and are decoded in
// order by the calling thread.
Bytes ReachingBack(const Bytes& data, std::size_t every) {
    return enginetest::FlushedZlib(data, every, Z_SYNC_FLUSH);
}

// Many small pieces (a chunk each), a window wide enough for four writes held at once.
zip::ChunkedInflateOptions Small(unsigned writers, unsigned helpers, zip::WorkerPool& pool) {
    zip::ChunkedInflateOptions o;
    o.writers = writers;
    o.maxHelpers = helpers;
    o.pool = &pool;
    o.pieceInput = 1024;
    o.maxPieceOutput = 256u << 10;
    o.window = 8;
    return o;
}

// Keeps what it is given, and checks as each write begins that no more are under way than
// allowed and, where one at a time is allowed, that each begins where the one before ended (with
// several writers, one may begin its piece after another began the next). With hold set, the
// first writes wait until that many are under way, so that a decoding that gave them to fewer
// threads would never end.
class OrderSink : public zip::OffsetSink {
public:
    OrderSink(std::size_t capacity, unsigned allowed, unsigned hold)
        : bytes(capacity), allowed_(allowed), hold_(hold) {}

    void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
        {
            std::unique_lock lock(mutex_);
            if (allowed_ == 1 && offset != next_)
                faults.push_back("write at " + std::to_string(offset) + ", expected " +
                                 std::to_string(next_));
            next_ = offset + size;
            ++underWay_;
            mostAtOnce = std::max(mostAtOnce, underWay_);
            if (underWay_ > allowed_)
                faults.push_back(std::to_string(underWay_) + " writes at once");
            if (begun_++ < hold_) {
                changed_.notify_all();
                changed_.wait(lock, [&] { return reachedHold_ || underWay_ >= hold_; });
                reachedHold_ = true;
                changed_.notify_all();
            }
        }
        if (offset > bytes.size() || size > bytes.size() - offset)
            throw std::length_error("past the declared size");
        std::memcpy(bytes.data() + offset, data, size);
        std::lock_guard lock(mutex_);
        --underWay_;
    }

    Bytes bytes;
    std::vector<std::string> faults; // read once the decoding has ended
    unsigned mostAtOnce = 0;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ = 0;
    unsigned underWay_ = 0, begun_ = 0;
    const unsigned allowed_, hold_;
    bool reachedHold_ = false;
};

enum class Shape {
    Independent,  // every piece decodes on its own
    ReachingBack, // the pieces after the first are decoded in order
    WithoutMarks, // one stream without flush points, for ParallelInflate's chunks
};

struct OrderRow {
    const char* tag;
    unsigned writers;
    unsigned helpers;
    Shape shape;
};

class PiecesInOrder : public ::testing::TestWithParam<OrderRow> {};

TEST_P(PiecesInOrder, ReachTheSinkInOrderOnAtMostTheWriters) {
    const OrderRow& row = GetParam();
    const Bytes data = Text(3u << 20, 7);
    const bool independent = row.shape == Shape::Independent;
    const Bytes stream = independent ? Independent(data, 64u << 10)
                         : row.shape == Shape::ReachingBack
                             ? ReachingBack(data, 64u << 10)
                             : enginetest::FlushedZlib(data, data.size(), Z_NO_FLUSH);
    zip::WorkerPool pool(6);
    MemoryReader reader(stream);
    // Reaching back, the first piece goes to a writer and the rest is decoded in order by the
    // calling thread, whose writes wait for the writers: one write at a time, in order. Without
    // marks, the first chunk is decoded in order and written by the calling thread, so no write
    // may be held waiting for others; the chunks after it go to the writers.
    OrderSink sink(data.size(), row.shape == Shape::ReachingBack ? 1 : row.writers,
                   independent ? row.writers : 0);
    zip::InflateTotals totals;
    if (row.shape == Shape::WithoutMarks) {
        zip::ParallelInflateOptions o;
        o.writers = row.writers;
        o.maxHelpers = row.helpers;
        o.pool = &pool;
        o.chunkInput = 16u << 10;
        o.chunkOutput = 1u << 20;
        o.leaveToHelpers = true;
        // Every worker idle first, so that the decoding starts all the helpers it asks for.
        while (pool.Idle() < pool.Threads())
            std::this_thread::yield();
        totals = zip::ParallelInflate(reader, sink, o);
    } else {
        totals = zip::ChunkedInflate(reader, sink, Small(row.writers, row.helpers, pool));
    }
    EXPECT_TRUE(sink.faults.empty()) << sink.faults.front();
    ASSERT_EQ(totals.size, data.size());
    EXPECT_EQ(totals.crc, std::uint32_t(::crc32(0, data.data(), uInt(data.size()))));
    EXPECT_TRUE(sink.bytes == data);
    if (independent) {
        EXPECT_EQ(sink.mostAtOnce, row.writers);
    } else {
        EXPECT_GT(totals.inOrder, 0u);
    }
    // Without marks, most chunks go to the writers.
    if (row.shape == Shape::WithoutMarks) {
        EXPECT_LT(totals.inOrder, data.size() / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, PiecesInOrder,
                         ::testing::Values(OrderRow{"one", 1, 0, Shape::Independent},
                                           OrderRow{"two", 2, 0, Shape::Independent},
                                           OrderRow{"four_helped", 4, 5, Shape::Independent},
                                           OrderRow{"two_reaching_back", 2, 5, Shape::ReachingBack},
                                           OrderRow{"one_without_marks", 1, 5, Shape::WithoutMarks},
                                           OrderRow{"two_without_marks", 2, 5,
                                                    Shape::WithoutMarks}),
                         [](const auto& info) { return std::string(info.param.tag); });

// Fails its third write; counts the writes begun after that.
class FailingSink : public zip::OffsetSink {
public:
    void WriteAt(std::uint64_t, const std::uint8_t*, std::size_t) override {
        std::lock_guard lock(mutex_);
        if (failed)
            ++afterFailure;
        if (++writes == 3) {
            failed = true;
            throw std::runtime_error("the disk is full");
        }
    }
    std::mutex mutex_;
    unsigned writes = 0, afterFailure = 0;
    bool failed = false;
};

TEST(PieceWriters, AFailedWriteEndsTheDecodingWithItsError) {
    const Bytes data = Text(3u << 20, 8);
    const Bytes stream = Independent(data, 64u << 10);
    for (const unsigned writers : {1u, 2u})
        for (const unsigned helpers : {0u, 5u}) {
            SCOPED_TRACE("writers " + std::to_string(writers) + ", helpers " +
                         std::to_string(helpers));
            zip::WorkerPool pool(6);
            MemoryReader reader(stream);
            FailingSink sink;
            EXPECT_THROW(
                {
                    try {
                        zip::ChunkedInflate(reader, sink, Small(writers, helpers, pool));
                    } catch (const std::runtime_error& e) {
                        EXPECT_STREQ(e.what(), "the disk is full");
                        throw;
                    }
                },
                std::runtime_error);
            // A lone writer stops at the failure. (Beside it, another writer may go on with the
            // pieces it took before the failure reached the decoding.)
            if (writers == 1) {
                EXPECT_EQ(sink.afterFailure, 0u);
            }
        }
}

// Counts the writes; tells the test when every piece handed out so far is written and the
// writers wait for more.
class CountingSink : public zip::OffsetSink {
public:
    void WriteAt(std::uint64_t, const std::uint8_t*, std::size_t) override {
        std::lock_guard lock(mutex);
        ++writes;
    }
    void WritersIdle() {
        std::lock_guard lock(mutex);
        idleAt = writes;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    unsigned writes = 0;
    int idleAt = -1; // the writes done when the writers last waited
};

TEST(PieceWriters, ACancelWhileTheWritersWaitEndsTheDecoding) {
    const Bytes data = Text(3u << 20, 9);
    const Bytes stream = Independent(data, 64u << 10);
    struct Cancelled {};
    for (const unsigned writers : {1u, 2u})
        for (const unsigned helpers : {0u, 5u}) {
            SCOPED_TRACE("writers " + std::to_string(writers) + ", helpers " +
                         std::to_string(helpers));
            zip::WorkerPool pool(6);
            MemoryReader reader(stream);
            CountingSink sink;
            zip::ChunkedInflateOptions o = Small(writers, helpers, pool);
            o.writersIdle = [&] { sink.WritersIdle(); };
            int calls = 0;
            // Before the fourth piece: three were handed to the writers; the cancel comes once
            // they are written and the writers wait, and must wake them to end.
            o.checkCancel = [&] {
                if (++calls < 4)
                    return;
                std::unique_lock lock(sink.mutex);
                sink.changed.wait(lock, [&] { return sink.idleAt == 3; });
                throw Cancelled{};
            };
            EXPECT_THROW(zip::ChunkedInflate(reader, sink, o), Cancelled);
            EXPECT_EQ(sink.writes, 3u);
        }
}

} // namespace
