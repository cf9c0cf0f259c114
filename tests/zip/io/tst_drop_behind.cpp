// The buffered output keeping a file out of the cache behind its writes: every stretch it drops
// already holds its last bytes when it goes (a header completed after its data lands while its
// page is still cached, never read back from the disk for it), the drops stay the lag behind
// what is written, and a truncation back past dropped stretches starts them again from there.
// The drops are seen through the output's own hook; the file is a real one.
#include "engine/files.h"
#include "zip/io/buffered_output.h"
#include "zip/os/os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace zip;

namespace {

constexpr std::uint64_t MiB = 1u << 20;

struct Drop {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes; // what the file held there when it was dropped
    std::uint64_t fileSize;          // and how long the file was then
    int truncations;                 // truncations made before it
};

class DropBehindSuite : public ::testing::Test {
protected:
    void SetUp() override { dir_ = std::make_unique<enginetest::TempFolder>(); }
    void TearDown() override { dir_.reset(); }

    std::unique_ptr<enginetest::TempFolder> dir_;
};

// Entries as the container writer makes them: a header of placeholders, a few MiB of data, the
// header completed once the data is out; one entry abandoned after dropping began (cut back to
// its start), and more entries after it.
TEST_F(DropBehindSuite, DropsOnlyFinishedBytesTheLagBehind) {
    const std::uint64_t lag = 8 * MiB;
    const std::string path = (*dir_ / "archive").string();
    os::Result<os::Handle> writer = os::CreateNew(os::HandleRef::Here(), path);
    ASSERT_TRUE(writer);
    const os::Result<os::Handle> reader = os::OpenForReading(os::HandleRef::Here(), path);
    ASSERT_TRUE(reader);

    std::mutex dropsMutex; // the hook runs on the writing thread
    std::vector<Drop> drops;
    int truncations = 0; // read by the hook on the writing thread: changed only while it is idle
    std::vector<std::uint8_t> expected;
    std::uint64_t cutAt = 0;
    {
        DropBehind behind;
        behind.lag = lag;
        behind.drop = [&](std::uint64_t offset, std::uint64_t size) {
            Drop d{offset, std::vector<std::uint8_t>(size), 0, truncations};
            const os::Result<os::Info> info = os::InfoOf(reader.value.Ref());
            d.fileSize = info ? info.value.size : 0;
            std::size_t got = 0;
            while (got < size) {
                const os::Result<std::size_t> n =
                    os::ReadAt(reader.value.Ref(), offset + got, d.bytes.data() + got, size - got);
                if (!n || n.value == 0)
                    break;
                got += n.value;
            }
            d.bytes.resize(got);
            std::lock_guard lock(dropsMutex);
            drops.push_back(std::move(d));
            return 0;
        };
        BufferedFileOutput out(std::move(writer.value), FlushAhead::Yes, std::move(behind));
        std::uint32_t state = 7;
        const auto next = [&] {
            state = state * 1103515245u + 12345u;
            return static_cast<std::uint8_t>(state >> 24);
        };
        // One entry; its header completed after its data unless it is abandoned.
        const auto entry = [&](std::size_t dataSize, bool complete = true) {
            const std::uint64_t start = out.Position();
            std::vector<std::uint8_t> header(30, 0);
            out.Append(header.data(), header.size());
            expected.insert(expected.end(), header.begin(), header.end());
            std::vector<std::uint8_t> data(dataSize);
            std::generate(data.begin(), data.end(), next);
            // In pieces, as compressed chunks arrive.
            for (std::size_t at = 0; at < data.size(); at += 300007)
                out.Append(data.data() + at, std::min<std::size_t>(300007, data.size() - at));
            expected.insert(expected.end(), data.begin(), data.end());
            if (complete) {
                std::generate(header.begin(), header.end(), next);
                out.Overwrite(start, header.data(), header.size());
                std::copy(header.begin(), header.end(), expected.begin() + std::ptrdiff_t(start));
            }
            return start;
        };
        for (int i = 0; expected.size() < 40 * MiB; ++i)
            entry(std::size_t(MiB / 2 + (i * 700001u) % (3 * MiB)));
        {
            std::lock_guard lock(dropsMutex);
            ASSERT_FALSE(drops.empty()) << "nothing was dropped while 40 MiB were written";
        }
        // An entry whose file changed as it was read, cut back to its start once stretches
        // after that start were dropped.
        cutAt = entry(30 * MiB, false);
        out.Truncate(cutAt);
        ++truncations; // the writing thread is idle after a truncation
        expected.resize(cutAt);
        for (int i = 0; i < 12; ++i)
            entry(std::size_t(MiB + (i * 300007u) % (2 * MiB)));
        out.Close();
    }
    const std::string file = enginetest::ReadFile(path);
    ASSERT_EQ(file.size(), expected.size());
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(),
                           reinterpret_cast<const std::uint8_t*>(file.data())));

    std::uint64_t dropped = 0; // the run from the start that the drops have covered
    bool restarted = false;
    for (const Drop& d : drops) {
        SCOPED_TRACE("drop at " + std::to_string(d.offset) + " of " +
                     std::to_string(d.bytes.size()));
        const std::uint64_t end = d.offset + d.bytes.size();
        EXPECT_GE(d.bytes.size(), WriteBehind::kDropStep);
        EXPECT_LE(end + lag, d.fileSize) << "dropped before it was the lag behind the writes";
        if (d.truncations > 0 && !restarted) {
            EXPECT_LE(d.offset, cutAt)
                << "the first drop after the cut skips what was written again";
            restarted = true;
        } else {
            EXPECT_EQ(d.offset, dropped) << "a stretch left out between drops";
        }
        dropped = end;
        // What a later cut took away was written again after it; the rest must be final.
        const std::uint64_t finalEnd = d.truncations == 0 ? std::min(end, cutAt) : end;
        for (std::uint64_t at = d.offset; at < finalEnd; ++at)
            if (d.bytes[at - d.offset] != expected[at]) {
                ADD_FAILURE() << "byte " << at << " was changed after its stretch was dropped";
                break;
            }
    }
    EXPECT_TRUE(restarted) << "nothing dropped after the cut";
    // The cache keeps about the lag, a step and the two buffers of the file, not all of it.
    EXPECT_GE(dropped + lag + WriteBehind::kDropStep + 8 * MiB, expected.size());
}

} // namespace
