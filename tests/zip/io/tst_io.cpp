// The io primitives at their edges: a read that meets the end of the file is told apart from one
// that fails, and the failure keeps its errno; the windows of one file share one record of it;
// the buffered output writes what it was given, flushed ahead while it writes or not.
#include "engine/files.h"
#include "engine_posix.h"
#include "zip/io/buffered_output.h"
#include "zip/io/exact_io.h"
#include "zip/io/temporary_name.h"
#include "zip/io/windowed_reader.h"
#include "zip/os/os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace zip;

namespace {

const std::string kContents = "0123456789";

class IoSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<enginetest::TempFolder>();
        path_ = (*dir_ / "ten").string();
        const os::Result<os::Handle> file = os::CreateNew(os::HandleRef::Here(), path_);
        ASSERT_TRUE(file);
        ASSERT_EQ(WriteAllAt(file.value.Ref(), 6, kContents.data() + 6, 4), 0);
        ASSERT_EQ(WriteAllAt(file.value.Ref(), 0, kContents.data(), 6), 0);
    }
    static void TearDownTestSuite() { dir_.reset(); }

    // The file for reading, or (on POSIX) for writing only, so that every read of it fails.
    static os::Handle Open(bool writeOnly = false) {
        if (!writeOnly)
            return std::move(os::OpenForReading(os::HandleRef::Here(), path_).value);
#ifdef _WIN32
        return os::Handle();
#else
        return os::Handle(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
#endif
    }

    static inline std::unique_ptr<enginetest::TempFolder> dir_;
    static inline std::string path_;
};

struct ReadExactlyCase {
    const char* name;
    bool writeOnly;
    std::uint64_t offset;
    int size;
    bool complete;
    int error;
};

const ReadExactlyCase kReadExactlyCases[] = {
    {"whole file", false, 0, 10, true, 0},
    {"up to the end", false, 4, 6, true, 0},
    {"nothing at the end", false, 10, 0, true, 0},
    {"one byte past the end", false, 4, 7, false, 0},
    {"starting at the end", false, 10, 1, false, 0},
    {"far past the end", false, 1, 30, false, 0},
    {"descriptor not for reading", true, 0, 4, false, EBADF},
};

TEST_F(IoSuite, ReadExactly) {
    for (const ReadExactlyCase& c : kReadExactlyCases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        if (c.writeOnly)
            continue; // no write-only handle is opened on Windows
#endif
        const os::Handle fd = Open(c.writeOnly);
        ASSERT_TRUE(fd.Valid());
        std::vector<char> buffer(std::size_t(c.size) + 1, '?');
        const ReadResult read =
            ReadExactlyAt(fd.Ref(), c.offset, buffer.data(), std::size_t(c.size));
        EXPECT_EQ(read.complete, c.complete);
        EXPECT_EQ(read.error, c.error);
        EXPECT_EQ(read.EndedEarly(), !c.complete && c.error == 0);
        if (c.complete) {
            EXPECT_EQ(std::string(buffer.data(), std::size_t(c.size)),
                      kContents.substr(std::size_t(c.offset), std::size_t(c.size)));
        }
    }
}

TEST_F(IoSuite, WriteOnReadOnly) {
    const os::Handle fd = Open();
#ifdef _WIN32
    EXPECT_NE(WriteAllAt(fd.Ref(), 0, "x", 1), 0);
#else
    EXPECT_EQ(WriteAllAt(fd.Ref(), 0, "x", 1), EBADF);
#endif
}

// A read past the file's size is refused without a read; a failed read is kept once for
// every window of the file, the first errno winning.
TEST_F(IoSuite, WindowsShareTheirError) {
    PROJECT1_POSIX_ONLY("a write-only descriptor");
    ReadErrorRecord errors;
    const os::Handle readable = Open();
    const os::Handle unreadable = Open(true);
    WindowedReader good(readable.Ref(), kContents.size(), errors);
    WindowedReader bad(unreadable.Ref(), kContents.size(), errors);
    char out[4] = {};
    ASSERT_TRUE(good.Read(8, out, 2));
    ASSERT_EQ(std::string(out, 2), std::string("89"));
    ASSERT_FALSE(good.Read(8, out, 3));
    ASSERT_EQ(errors.Error(), 0);
    ASSERT_FALSE(bad.Read(0, out, 4));
    ASSERT_EQ(errors.Error(), EBADF);
    errors.Keep(EIO);
    ASSERT_EQ(errors.Error(), EBADF);
    ASSERT_TRUE(good.Read(0, out, 4));
}

TEST_F(IoSuite, RandomHexIsSixteenLowercaseDigits) {
    const std::string a = RandomHex16(), b = RandomHex16();
    for (const std::string& hex : {a, b}) {
        ASSERT_EQ(hex.size(), std::size_t(16));
        ASSERT_TRUE(std::all_of(hex.begin(), hex.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
        }));
    }
    ASSERT_NE(a, b);
}

// Large enough for several flushes ahead, with overwrites of bytes already handed to the
// writing thread and a truncation back past them: the file holds exactly what a plain
// vector given the same calls holds.
class BufferedOutput : public IoSuite, public ::testing::WithParamInterface<bool> {};

TEST_P(BufferedOutput, WritesWhatItWasGiven) {
    const bool flushAhead = GetParam();
    const std::string path = (*dir_ / (flushAhead ? "ahead" : "end")).string();
    std::vector<std::uint8_t> expected;
    {
        BufferedFileOutput out(path, flushAhead ? FlushAhead::Yes : FlushAhead::No);
        std::vector<std::uint8_t> piece;
        std::uint32_t state = 1;
        const auto append = [&](std::size_t size) {
            piece.resize(size);
            for (auto& b : piece) {
                state = state * 1103515245u + 12345u;
                b = static_cast<std::uint8_t>(state >> 24);
            }
            out.Append(piece.data(), piece.size());
            expected.insert(expected.end(), piece.begin(), piece.end());
        };
        const auto overwrite = [&](std::uint64_t offset, std::string_view bytes) {
            out.Overwrite(offset, bytes.data(), bytes.size());
            std::copy(bytes.begin(), bytes.end(), expected.begin() + std::ptrdiff_t(offset));
        };
        for (int i = 0; i < 90; ++i)
            append(1000003); // pieces that straddle the 4 MiB buffers
        overwrite(10, "header");
        overwrite((4u << 20) - 3, "across"); // over the first buffer's end
        out.Truncate(50u << 20);
        expected.resize(50u << 20);
        for (int i = 0; i < 30; ++i)
            append(777777);
        overwrite(expected.size() - 4, "tail");
        out.Close();
    }
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(file)),
                                            std::istreambuf_iterator<char>());
    ASSERT_EQ(written.size(), expected.size());
    ASSERT_TRUE(written == expected);
}

INSTANTIATE_TEST_SUITE_P(Flush, BufferedOutput, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "FlushedAhead" : "FlushedAtTheEndOnly";
                         });

TEST_F(IoSuite, DescriptorMovesItsOwnership) {
    PROJECT1_POSIX_ONLY("a descriptor's flags");
    os::Handle first = Open();
    const os::NativeHandle fd = first.Native();
    os::Handle second(std::move(first));
    EXPECT_FALSE(first.Valid()); // NOLINT(bugprone-use-after-move): the move leaves it empty
    EXPECT_EQ(second.Native(), fd);
    second = os::Handle();
#ifndef _WIN32
    EXPECT_FALSE(support::DescriptorIsOpen(fd)); // closed by the assignment
#endif
}

} // namespace
