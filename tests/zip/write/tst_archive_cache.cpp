// Two archives written at once from one process, as two jobs side by side: each is read back
// whole by other tools, the local headers completed after their data agree with the directory
// (also that of an entry so long that its header's page had left the cache before it was
// completed), and neither keeps more of itself in the system's cache than the stretch behind
// its last writes.
#include "engine/files.h"
#include "engine_posix.h"
#include "engine_run.h"
#include "engine_text.h"
#include "plain_context.h"
#include "zip/format/dos_time.h"
#include "zip/write/archive_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace zip;
using enginetest::CommandResult;
using support::RunTool;

namespace {

constexpr std::uint64_t MiB = 1u << 20;

// Bytes no compressor shrinks (xorshift), or text that shrinks well.
void MakeFile(const fs::path& path, std::uint64_t size, bool random) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(1u << 17);
    std::uint64_t state = 0x9e3779b97f4a7c15ull ^ size;
    for (std::uint64_t at = 0; at < size;) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = random ? state : 0x2020656e696c2061ull + (state % 7); // "a line  " and kin
        }
        const std::uint64_t n = std::min<std::uint64_t>(size - at, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
        at += n;
    }
    ASSERT_TRUE(out.flush());
}

#ifndef _WIN32
// How much of the file the system's cache holds now, or -1 when it cannot say.
long long CachedBytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    void* map =
        size > 0 ? ::mmap(nullptr, std::size_t(size), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED)
        return -1;
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> resident((std::size_t(size) + page - 1) / page);
    long long cached = -1;
    if (::mincore(map, std::size_t(size), resident.data()) == 0) {
        cached = 0;
        for (unsigned char r : resident)
            cached += (r & 1) ? page : 0;
    }
    ::munmap(map, std::size_t(size));
    return cached;
}
#endif

TEST(ArchiveCache, TwoArchivesAtOnceAreWholeAndLeaveTheCache) {
    PROJECT1_POSIX_ONLY("the cache's pages of a file (mincore)");
    PROJECT1_NEED_TOOLS("python3", "unzip");
    PrepareTimeZone();
    enginetest::TempFolder tmp;
#ifndef _WIN32
    struct statfs where {};
    if (::statfs(tmp.Path().c_str(), &where) == 0 && where.f_type == 0x01021994)
        GTEST_SKIP() << "the temporary folder is a tmpfs, whose pages are its storage";
#endif
    const fs::path source = tmp / "source";
    fs::create_directories(source / "small");
    // Longer than the stretch the cache keeps: its header's page is gone when it is completed.
    MakeFile(source / "random.bin", 160 * MiB, true);
    MakeFile(source / "text.txt", 5 * MiB + 7, false);
    for (int i = 0; i < 50; ++i)
        MakeFile(source / "small" / std::string("f").append(std::to_string(i)), 1000 + i * 4001,
                 i % 2 == 0);

    const fs::path archives[] = {tmp / "a.zip", tmp / "b.zip"};
    std::exception_ptr errors[2];
    {
        std::vector<std::thread> jobs;
        for (int i = 0; i < 2; ++i)
            jobs.emplace_back([&, i] {
                try {
                    support::PlainContext ctx;
                    WriteArchive(archives[i], {{source, "source"}}, ctx);
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            });
        for (std::thread& job : jobs)
            job.join();
    }
    for (int i = 0; i < 2; ++i)
        ASSERT_FALSE(errors[i]) << "archive " << i << " failed";

#ifndef _WIN32
    // Read before any tool reads the archives in again: the stretch behind the last writes
    // (64 MiB and one 8 MiB step) and the two 4 MiB buffers at most, not the whole archive.
    for (const fs::path& archive : archives) {
        const long long cached = CachedBytes(archive);
        const auto size = static_cast<long long>(fs::file_size(archive));
        std::printf("%s: %lld of %lld bytes in the cache\n", archive.filename().c_str(), cached,
                    size);
        ASSERT_GE(cached, 0);
        EXPECT_GT(size, static_cast<long long>(160 * MiB));
        EXPECT_LE(cached, static_cast<long long>(84 * MiB));
    }
#endif

    // Each local header as the directory has it (sizes from its ZIP64 field where they are
    // there), and every entry's data read back with its CRC checked.
    const char* check = R"(
import struct, sys, zipfile
with open(sys.argv[1], 'rb') as raw, zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        raw.seek(i.header_offset)
        h = raw.read(30)
        sig, _, flags, _, _, _, crc, csize, usize, nlen, xlen = struct.unpack('<IHHHHHIIIHH', h)
        assert sig == 0x04034b50, i.filename
        name = raw.read(nlen)
        extra = raw.read(xlen)
        if not flags & 8:
            while extra:
                tag, n = struct.unpack('<HH', extra[:4])
                if tag == 1:
                    vals = struct.unpack('<%dQ' % (n // 8), extra[4:4 + n])
                    if usize == 0xffffffff: usize, vals = vals[0], vals[1:]
                    if csize == 0xffffffff: csize = vals[0]
                extra = extra[4 + n:]
            assert (crc, csize, usize) == (i.CRC, i.compress_size, i.file_size), \
                (i.filename, crc, csize, usize, i.CRC, i.compress_size, i.file_size)
    assert z.testzip() is None
    print('ok', len(z.infolist()))
)";
    for (const fs::path& archive : archives) {
        CommandResult r = RunTool("python3", {"-c", check, archive.string()});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(support::CountOf(r.output, "ok 5"), 1u) << r.output; // 52 files, 2 folders
        r = RunTool("unzip", {"-tqq", archive.string()});
        EXPECT_EQ(r.status, 0) << r.output;
    }
}

} // namespace
