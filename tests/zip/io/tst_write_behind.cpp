// Writing behind: what is dropped from the cache is only ever what the writers have finished,
// in one run from the file's start, in steps of at least kDropStep, about `lag` behind the
// writes, however the writers' ranges arrive (out of order from writers side by side); one
// thread waits for the disk at a time while the others write on; and what the disk refused
// comes back to a writer.
#include "zip/io/write_behind.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t MiB = 1u << 20;

struct Dropped {
    std::uint64_t offset, size;
};

TEST(WriteBehind, DropsOnlyWhatIsWrittenInOneRunBehindTheWrites) {
    const std::uint64_t lag = 16 * MiB;
    std::vector<Dropped> dropped;
    // Two writers' pieces of one MiB, each pair arriving in reverse: the first of a pair waits
    // beyond the written run until the second joins it.
    std::uint64_t written = 0; // what the run covers when a drop is asked
    zip::WriteBehind behind(zip::os::HandleRef(), lag,
                            [&](std::uint64_t offset, std::uint64_t size) {
                                dropped.push_back({offset, size});
                                EXPECT_LE(offset + size + lag, written)
                                    << "a stretch dropped before it is far enough behind";
                                return 0;
                            });
    const std::uint64_t pieces = 200;
    for (std::uint64_t i = 0; i < pieces; i += 2) {
        EXPECT_EQ(behind.Written((i + 1) * MiB, MiB), 0);
        written = (i + 2) * MiB;
        EXPECT_EQ(behind.Written(i * MiB, MiB), 0);
    }
    ASSERT_FALSE(dropped.empty());
    std::uint64_t next = 0;
    for (const Dropped& d : dropped) {
        EXPECT_EQ(d.offset, next);
        EXPECT_GE(d.size, zip::WriteBehind::kDropStep);
        next = d.offset + d.size;
    }
    // The cache keeps about the lag and one step, not the file.
    EXPECT_GE(next + lag + zip::WriteBehind::kDropStep, pieces * MiB);
}

// While one writer waits for the disk, another's ranges neither wait nor start a second drop;
// the disk's error reaches the writer that waited.
TEST(WriteBehind, OneWaitsForTheDiskWhileTheOthersWriteOn) {
    const std::uint64_t lag = 8 * MiB;
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false, release = false;
    int drops = 0;
    zip::WriteBehind behind(zip::os::HandleRef(), lag, [&](std::uint64_t, std::uint64_t) {
        std::unique_lock lock(mutex);
        ++drops;
        waiting = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return EIO;
    });
    std::uint64_t at = 0;
    // Up to the first drop's point, then one more range: that one waits.
    for (; at < lag + zip::WriteBehind::kDropStep - MiB; at += MiB)
        ASSERT_EQ(behind.Written(at, MiB), 0);
    int waited = 0;
    std::thread first([&] { waited = behind.Written(at, MiB); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return waiting; });
    }
    at += MiB;
    // Far enough for another drop, but one is under way: these come back at once.
    for (std::uint64_t end = at + 4 * zip::WriteBehind::kDropStep; at < end; at += MiB)
        EXPECT_EQ(behind.Written(at, MiB), 0);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(drops, 1);
        release = true;
    }
    changed.notify_all();
    first.join();
    EXPECT_EQ(waited, EIO);
}

} // namespace
