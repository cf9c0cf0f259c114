// ZIP64: an entry over 4 GiB and an archive of more than 65,535 entries, checked by other tools.
#include "engine/files.h"
#include "engine_posix.h"
#include "engine_run.h"
#include "engine_text.h"
#include "plain_context.h"
#include "zip/format/dos_time.h"
#include "zip/write/archive_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using namespace zip;
using enginetest::CommandResult;
using support::RunTool;

namespace {

using support::PlainContext;

class WriterZip64 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        PrepareTimeZone();
        tmp_ = std::make_unique<enginetest::TempFolder>();
    }
    static void TearDownTestSuite() { tmp_.reset(); }
    static inline std::unique_ptr<enginetest::TempFolder> tmp_;
};

TEST_F(WriterZip64, EntryOverFourGiB) {
    PROJECT1_NEED_TOOLS("python3", "7zz", "unzip");
    const fs::path dir = *tmp_ / "big";
    fs::create_directories(dir);
    const fs::path file = dir / "zeros.bin";
    const std::uint64_t size = (4ull << 30) + 12345;
    { std::ofstream(file, std::ios::binary | std::ios::trunc); }
    fs::resize_file(file, size); // sparse where the file system allows
    {
        // A little data at the end, so a mistake in the chunk order shows in the CRC.
        std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(std::streamoff(size - 4));
        out.write("tail", 4);
        ASSERT_TRUE(out.good());
    }
    const fs::path archive = dir / "big.zip";
    PlainContext ctx;
    WriteArchive(archive, {{file, "zeros.bin"}}, ctx);
    ASSERT_EQ(ctx.BytesDone(), size);

    // Memory stays bounded however large the file (address sanitizer's own use aside).
#ifndef __SANITIZE_ADDRESS__
    const long peak = support::PeakResidentKiB();
    if (peak >= 0) { // where the system says
        std::printf("peak resident memory: %ld KB\n", peak);
        ASSERT_LT(peak, 300 * 1024) << peak;
    }
#endif

    const char* check = R"(
import sys, zipfile, zlib
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    assert i.file_size == int(sys.argv[2]), i.file_size
    crc = 0
    with z.open(i) as f:
        while True:
            b = f.read(1 << 22)
            if not b: break
            crc = zlib.crc32(b, crc)
    assert crc == i.CRC
    print('ok', i.filename)
)";
    CommandResult r = RunTool("python3", {"-c", check, archive.string(), std::to_string(size)});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(support::CountOf(r.output, "ok"), 1u);
    r = RunTool("7zz", {"t", archive.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    r = RunTool("unzip", {"-tq", archive.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    fs::remove_all(dir);
}

TEST_F(WriterZip64, MoreThan65535Entries) {
    PROJECT1_NEED_TOOLS("python3", "7zz", "unzip", "bsdtar");
    const fs::path dir = *tmp_ / "many";
    const int count = 70000;
    // GCC 12 at -O3 sees an overlap inside libstdc++ when a literal is put before a temporary
    // string; there is none (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    for (int d = 0; d < 70; ++d) {
        const fs::path sub = dir / "src" / ("d" + std::to_string(d));
        fs::create_directories(sub);
        for (int f = 0; f < count / 70; ++f)
            std::ofstream(sub / ("f" + std::to_string(f) + ".txt")) << d << ' ' << f;
    }
#pragma GCC diagnostic pop
    const fs::path archive = dir / "many.zip";
    PlainContext ctx;
    WriteArchive(archive, {{dir / "src", "src"}}, ctx);
    const int entries = count + 70 + 1;
    const char* check = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
print(len(z.infolist()))
)";
    CommandResult r = RunTool("python3", {"-c", check, archive.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(std::stoi(support::Trimmed(r.output)), entries);
    r = RunTool("7zz", {"t", archive.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    r = RunTool("unzip", {"-tqq", archive.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    r = RunTool("bsdtar", {"-tf", archive.string()});
    ASSERT_EQ(r.status, 0) << support::Tail(r.output, 500);
    ASSERT_EQ(support::CountOf(r.output, "\n"), std::size_t(entries));

    // Adding to it copies every earlier entry raw.
    std::ofstream(dir / "one-more.txt") << "more";
    WriteArchive(archive, {{dir / "one-more.txt", "one-more.txt"}}, ctx);
    r = RunTool("python3", {"-c", check, archive.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(std::stoi(support::Trimmed(r.output)), entries + 1);
    fs::remove_all(dir);
}

} // namespace
