// Extraction under the memory budget: entries whose headers claim more memory than one entry
// may take (an LZMA dictionary of 3.5 GiB, zstd frames with a 2 GiB window) are refused with
// their figures while every neighbour is extracted, also where the address space could not hold
// them (the allocation that fails refuses only its entry); and honest archives of the real tools
// at their strongest settings extract right with a budget far below what one of them needs, each
// such entry running alone.
#include "engine/files.h"
#include "zip/codec/decoder_memory.h"
#include "zip/job_context.h"
#include "zip/memory_budget.h"
#include "zip/read/extractor.h"
#include "zip/worker_pool.h"

#include <gtest/gtest.h>

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using zip::MemoryBudget;
using zip::ProblemKind;

class Context final : public zip::JobContext {
public:
    std::optional<std::string> AskPassword(const std::string&, bool) override {
        return std::nullopt;
    }
};

constexpr std::uint16_t kStored = 0, kLzma = 14, kZstd = 93, kXz = 95;

struct RawEntry {
    std::string name;
    std::uint16_t method = kStored;
    Bytes data; // as stored
    std::uint32_t crc = 0;
    std::uint64_t size = 0; // uncompressed, as declared (below 4 GiB: no ZIP64 here)
    std::uint16_t flags = 0;
};

void Put(Bytes& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        b.push_back(std::uint8_t(v >> (8 * i)));
}

// A plain archive of the entries as given, sizes and CRCs as declared.
void WriteZip(const fs::path& path, const std::vector<RawEntry>& entries) {
    Bytes out, central;
    for (const RawEntry& e : entries) {
        const std::uint64_t offset = out.size();
        Put(out, 0x04034b50, 4);
        for (std::uint64_t v : {63u, unsigned(e.flags), unsigned(e.method), 0u, 0x21u})
            Put(out, v, 2);
        Put(out, e.crc, 4);
        Put(out, e.data.size(), 4);
        Put(out, e.size, 4);
        Put(out, e.name.size(), 2);
        Put(out, 0, 2);
        out.insert(out.end(), e.name.begin(), e.name.end());
        out.insert(out.end(), e.data.begin(), e.data.end());
        Put(central, 0x02014b50, 4);
        for (std::uint64_t v :
             {(3u << 8) | 63u, 63u, unsigned(e.flags), unsigned(e.method), 0u, 0x21u})
            Put(central, v, 2);
        Put(central, e.crc, 4);
        Put(central, e.data.size(), 4);
        Put(central, e.size, 4);
        Put(central, e.name.size(), 2);
        for (int i = 0; i < 4; ++i)
            Put(central, 0, 2);
        Put(central, 0100644u << 16, 4);
        Put(central, offset, 4);
        central.insert(central.end(), e.name.begin(), e.name.end());
    }
    const std::uint64_t start = out.size();
    out.insert(out.end(), central.begin(), central.end());
    Put(out, 0x06054b50, 4);
    Put(out, 0, 4);
    Put(out, entries.size(), 2);
    Put(out, entries.size(), 2);
    Put(out, central.size(), 4);
    Put(out, start, 4);
    Put(out, 0, 2);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
}

std::uint32_t Crc(const Bytes& data) {
    return std::uint32_t(::crc32(0, data.data(), uInt(data.size())));
}

Bytes Text(std::size_t size, unsigned seed) {
    static const char* words[] = {"窓 ", "budget ", "辞書 ", "window ", "frame ", "block\n"};
    std::mt19937 random(seed);
    Bytes b;
    while (b.size() < size) {
        const std::string w = words[random() % 6];
        b.insert(b.end(), w.begin(), w.end());
    }
    b.resize(size);
    return b;
}

Bytes XzOf(const Bytes& data) {
    Bytes out(lzma_stream_buffer_bound(data.size()));
    std::size_t pos = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(),
                                      out.data(), &pos, out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

Bytes ZstdOf(const Bytes& data) {
    Bytes out(ZSTD_compressBound(data.size()));
    const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// 300 small good entries, stored, XZ and zstd, and their contents by name.
std::vector<RawEntry> Neighbours(std::map<std::string, Bytes>& contents) {
    std::vector<RawEntry> entries;
    for (unsigned i = 0; i < 300; ++i) {
        RawEntry e;
        const Bytes data = Text(2000 + 37 * i, i);
        e.method = i % 3 == 0 ? kStored : i % 3 == 1 ? kXz : kZstd;
        e.name = "n/" + std::to_string(i) + ".txt";
        e.data = e.method == kStored ? data : e.method == kXz ? XzOf(data) : ZstdOf(data);
        e.crc = Crc(data);
        e.size = data.size();
        contents[e.name] = data;
        entries.push_back(std::move(e));
    }
    return entries;
}

constexpr std::uint64_t kLzmaClaim = 0xE0000000u; // 3.5 GiB
constexpr std::uint64_t kZstdWindow = 1ull << 31;

// The claims: ZIP LZMA whose properties declare a 3.5 GiB dictionary for an entry of that size,
// and zstd frames whose window descriptor says 2^31 for entries of 3 GiB. What follows the
// headers is never reached.
std::vector<RawEntry> Claims() {
    std::vector<RawEntry> claims;
    RawEntry lzma;
    lzma.name = "claims/lzma-3.5GiB.bin";
    lzma.method = kLzma;
    lzma.flags = 2; // end marker
    lzma.data = {9, 20, 5, 0, 0x5d};
    Put(lzma.data, kLzmaClaim, 4);
    lzma.data.resize(lzma.data.size() + 64, 0x55);
    lzma.size = kLzmaClaim;
    claims.push_back(lzma);
    for (int i = 0; i < 2; ++i) {
        RawEntry zstd;
        zstd.name = "claims/zstd-window31-" + std::to_string(i) + ".bin";
        zstd.method = kZstd;
        // Magic, no content size, not single-segment; window log 10 + 21.
        zstd.data = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 21 << 3};
        zstd.data.resize(zstd.data.size() + 64, 0x55);
        zstd.size = 0xC0000000u;
        claims.push_back(zstd);
    }
    return claims;
}

class DecoderBudget : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::make_unique<enginetest::TempFolder>();
        dir_ = folder_->Path();
    }
    void TearDown() override { folder_.reset(); }

    // The archive of the claims among their neighbours; false where the destination's file
    // system could not even hold what they declare (the plan refuses the job before any
    // decoding).
    bool MakeClaimsArchive() {
        std::vector<RawEntry> entries = Neighbours(contents_);
        const std::vector<RawEntry> claims = Claims();
        // Spread among the neighbours, so that they decode beside some of them.
        entries.insert(entries.begin() + 100, claims[0]);
        entries.insert(entries.begin() + 200, claims[1]);
        entries.push_back(claims[2]);
        WriteZip(dir_ / "claims.zip", entries);
        std::error_code error;
        return fs::space(dir_, error).available > (12ull << 30) && !error;
    }

    // Extracts into a new folder; the problems the job reported, by entry name.
    std::map<std::string, zip::Problem> Extract(const fs::path& archive, MemoryBudget& budget,
                                                const std::string& folder) {
        Context ctx;
        zip::WorkerPool pool(std::max(2u, std::thread::hardware_concurrency()));
        ctx.UsePool(pool);
        ctx.UseBudget(budget);
        fs::create_directories(dir_ / folder);
        zip::ExtractArchive(archive, {}, dir_ / folder, ctx);
        std::map<std::string, zip::Problem> problems;
        for (const zip::Problem& p : ctx.Problems())
            problems[p.subject] = p;
        return problems;
    }

    // Every file of contents, as it went in.
    ::testing::AssertionResult AllThere(const std::string& folder,
                                        const std::map<std::string, Bytes>& contents) {
        for (const auto& [name, data] : contents) {
            std::ifstream in(dir_ / folder / name, std::ios::binary);
            const Bytes got((std::istreambuf_iterator<char>(in)), {});
            if (!in.is_open() && !data.empty())
                return ::testing::AssertionFailure() << name << " is missing";
            if (got != data)
                return ::testing::AssertionFailure() << name << " differs";
        }
        return ::testing::AssertionSuccess();
    }

    // Runs body in a child process whose address space is limited to addressSpace bytes; the
    // child's exit status (0: body returned true).
    static int InChild(std::uint64_t addressSpace, const std::function<bool()>& body) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32)
        // The sanitizers' shadow memory takes terabytes of address space: no limit is possible;
        // and Windows has no fork.
        (void)addressSpace;
        (void)body;
        return -1;
#else
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            struct rlimit limit {
                addressSpace, addressSpace
            };
            ::setrlimit(RLIMIT_AS, &limit);
            int status = 2;
            try {
                status = body() ? 0 : 1;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "the job ended: %s\n", e.what());
                status = 3;
            }
            std::fflush(nullptr);
            ::_exit(status);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
    }

    std::unique_ptr<enginetest::TempFolder> folder_;
    fs::path dir_;
    std::map<std::string, Bytes> contents_;
};

TEST_F(DecoderBudget, ClaimsAboveTheMostForOneEntryAreRefusedWithTheirFigures) {
    if (!MakeClaimsArchive())
        GTEST_SKIP() << "the file system has no room for what the claims declare";
    MemoryBudget budget(64u << 20, 256u << 20);
    const auto problems = Extract(dir_ / "claims.zip", budget, "out");
    ASSERT_EQ(problems.size(), 3u);
    for (const auto& [name, p] : problems) {
        EXPECT_EQ(p.kind, ProblemKind::NeedsTooMuchMemory) << name << ": " << zip::KindName(p.kind);
        EXPECT_GE(p.value, name.find("lzma") != std::string::npos ? kLzmaClaim : kZstdWindow)
            << name;
        EXPECT_EQ(p.limit, 256u << 20) << name;
    }
    EXPECT_TRUE(AllThere("out", contents_));
    EXPECT_FALSE(fs::exists(dir_ / "out/claims/lzma-3.5GiB.bin"));
    EXPECT_EQ(budget.Reserved(), 0u);
}

// What a hostile archive did to a process limited to 3 GiB of address space: the claims'
// allocations failed and the whole job ended. With the process's own limits the claims are
// refused before anything is allocated.
TEST_F(DecoderBudget, ClaimsUnderALimitedAddressSpaceLeaveTheirNeighboursWhole) {
    if (!MakeClaimsArchive())
        GTEST_SKIP() << "the file system has no room for what the claims declare";
    const int status = InChild(3ull << 30, [&] {
        MemoryBudget budget(
            MemoryBudget::kProcessCapacity,
            std::min(MemoryBudget::kProcessMaxSingle, MemoryBudget::SystemAllows()));
        const auto problems = Extract(dir_ / "claims.zip", budget, "out");
        bool ok = problems.size() == 3 && AllThere("out", contents_);
        for (const auto& [name, p] : problems) {
            std::fprintf(stderr, "%s: %s %llu / %llu\n", name.c_str(), zip::KindName(p.kind),
                         static_cast<unsigned long long>(p.value),
                         static_cast<unsigned long long>(p.limit));
            ok = ok && p.kind == ProblemKind::NeedsTooMuchMemory && p.limit == budget.MaxSingle();
        }
        return ok;
    });
    if (status == -1)
        GTEST_SKIP() << "the address space cannot be limited here (a sanitizer, or no fork)";
    EXPECT_EQ(status, 0);
}

// A budget that would let the claims run alone: the allocation that the address space cannot
// give fails, and only that entry is refused.
TEST_F(DecoderBudget, AnAllocationThatFailsRefusesOnlyItsEntry) {
    if (!MakeClaimsArchive())
        GTEST_SKIP() << "the file system has no room for what the claims declare";
    const int status = InChild(3ull << 30, [&] {
        MemoryBudget budget(MemoryBudget::kProcessCapacity, 16ull << 30);
        const auto problems = Extract(dir_ / "claims.zip", budget, "out");
        bool ok = problems.size() == 3 && AllThere("out", contents_);
        for (const auto& [name, p] : problems) {
            std::fprintf(stderr, "%s: %s %llu / %llu\n", name.c_str(), zip::KindName(p.kind),
                         static_cast<unsigned long long>(p.value),
                         static_cast<unsigned long long>(p.limit));
            // A 2 GiB window may fit in 3 GiB alone; then its frame is found damaged.
            const bool refused = p.kind == ProblemKind::NeedsTooMuchMemory && p.limit == 0;
            ok = ok && (refused || (name.find("zstd") != std::string::npos &&
                                    p.kind == ProblemKind::CorruptData));
        }
        return ok;
    });
    if (status == -1)
        GTEST_SKIP() << "the address space cannot be limited here (a sanitizer, or no fork)";
    EXPECT_EQ(status, 0);
}

bool Have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// What a decoder is judged to need, from the head of streams the tools wrote: the figure must
// cover what the header asks for, capped where the decoder caps it, and no more than a little
// beside it.
TEST_F(DecoderBudget, TheNeedIsWhatTheStreamsHeaderAsksForCappedToTheEntry) {
    for (const char* tool : {"xz", "zstd", "bzip2"})
        if (!Have(tool))
            GTEST_SKIP() << tool << " is not installed";
    const fs::path text = dir_ / "text";
    const Bytes data = Text(2u << 20, 9);
    std::ofstream(text, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    struct Row {
        const char* what;
        std::uint16_t method;
        std::string command; // writes the stream to stdout
        std::uint64_t entrySize;
        std::uint64_t least, most;
    };
    constexpr std::uint64_t MiB = 1u << 20;
    const std::string in = "'" + text.string() + "'";
    const Row rows[] = {
        {"xz -9, a big entry: its 64 MiB dictionary", kXz, "xz -9 -c " + in, 500 * MiB, 64 * MiB,
         67 * MiB},
        {"xz -9, a 2 MiB entry: the dictionary capped", kXz, "xz -9 -c " + in, data.size(), 2 * MiB,
         5 * MiB},
        {"zstd --ultra -22, size in the frame: the window capped to it", kZstd,
         "zstd --ultra -22 -q -c " + in, data.size(), 2 * MiB, 3 * MiB},
        {"zstd --ultra -22 from a pipe: its whole 128 MiB window", kZstd,
         "cat " + in + " | zstd --ultra -22 -q -c", data.size(), 128 * MiB, 130 * MiB},
        {"bzip2 -9: 900 kB blocks", 12, "bzip2 -9 -c " + in, data.size(), 3600000, 5 * MiB},
        {"bzip2 -1: 100 kB blocks", 12, "bzip2 -1 -c " + in, data.size(), 400000, 2 * MiB},
    };
    for (const Row& row : rows) {
        const fs::path stream = dir_ / "stream";
        ASSERT_EQ(std::system((row.command + " > '" + stream.string() + "'").c_str()), 0)
            << row.command;
        std::ifstream file(stream, std::ios::binary);
        Bytes head(zip::kDecoderHeadSize);
        file.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
        zip::ZipEntry entry;
        entry.method = row.method;
        entry.uncompressedSize = row.entrySize;
        const std::uint64_t need =
            zip::DecoderMemoryNeed(entry, head.data(), std::size_t(file.gcount()));
        EXPECT_GE(need, row.least) << row.what;
        EXPECT_LE(need, row.most) << row.what;
    }
    // ZIP's LZMA: a 64 MiB dictionary for an entry of 1 MiB, and the 3.5 GiB claim in full.
    zip::ZipEntry lzma;
    lzma.method = kLzma;
    Bytes header = {9, 20, 5, 0, 0x5d};
    Put(header, 64 * MiB, 4);
    lzma.uncompressedSize = MiB;
    const std::uint64_t small = zip::DecoderMemoryNeed(lzma, header.data(), header.size());
    EXPECT_GE(small, MiB);
    EXPECT_LE(small, 3 * MiB);
    const RawEntry claim = Claims()[0];
    lzma.uncompressedSize = claim.size;
    EXPECT_GE(zip::DecoderMemoryNeed(lzma, claim.data.data(), claim.data.size()), kLzmaClaim);
}

// Archives of the tools at their strongest: 7-Zip's ZIP LZMA (-mx9), PPMd and BZip2, and entries
// compressed by xz -9 and zstd --ultra -22, with a budget smaller than any of them needs.
TEST_F(DecoderBudget, HonestArchivesExtractRightWithASmallBudget) {
    for (const char* tool : {"7zz", "xz", "zstd"})
        if (!Have(tool))
            GTEST_SKIP() << tool << " is not installed";
    std::map<std::string, Bytes> contents;
    fs::create_directories(dir_ / "src");
    for (unsigned i = 0; i < 6; ++i) {
        const Bytes data = Text((3u << 20) + 12345 * i, 100 + i);
        const std::string name = "big" + std::to_string(i) + ".txt";
        std::ofstream(dir_ / "src" / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        contents[name] = data;
    }
    for (unsigned i = 0; i < 20; ++i) {
        const Bytes data = Text(5000 + i, 200 + i);
        const std::string name = "small" + std::to_string(i) + ".txt";
        std::ofstream(dir_ / "src" / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        contents[name] = data;
    }
    const std::string src = (dir_ / "src").string();
    for (const char* method : {"LZMA", "PPMd", "BZip2"}) {
        const std::string cmd = "cd '" + src + "' && 7zz a -bd -bso0 -tzip -mx9 -mm=" + method +
                                " '" + (dir_ / (std::string(method) + ".zip")).string() + "' .";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    for (const auto& [tool, method] : {std::pair{std::string("xz -9 -c"), kXz},
                                       std::pair{std::string("zstd --ultra -22 -q -c"), kZstd}}) {
        std::vector<RawEntry> entries;
        for (const auto& [name, data] : contents) {
            const std::string packed = (dir_ / "packed").string();
            const std::string cmd = tool + " '" + src + "/" + name + "' > '" + packed + "'";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
            std::ifstream in(packed, std::ios::binary);
            RawEntry e;
            e.name = name;
            e.method = method;
            e.data.assign(std::istreambuf_iterator<char>(in), {});
            e.crc = Crc(data);
            e.size = data.size();
            entries.push_back(std::move(e));
        }
        WriteZip(dir_ / (std::to_string(method) + ".zip"), entries);
    }
    // Smaller than any big entry needs: each of those runs alone.
    MemoryBudget budget(1u << 20, 1u << 30);
    for (const std::string archive : {"LZMA.zip", "PPMd.zip", "BZip2.zip", "95.zip", "93.zip"}) {
        const auto problems = Extract(dir_ / archive, budget, "out-" + archive);
        for (const auto& [name, p] : problems)
            ADD_FAILURE() << archive << ": " << name << ": " << zip::KindName(p.kind);
        EXPECT_TRUE(AllThere("out-" + archive, contents)) << archive;
        EXPECT_EQ(budget.Reserved(), 0u) << archive;
    }
}

} // namespace
