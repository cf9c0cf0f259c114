// zstd and XZ entries whose data is more than one frame or stream: frames and streams joined
// as the tools join them (skippable frames, a thousand frames, XZ stream padding), made by zstd
// and xz, stored in a ZIP entry of method 93 or 95 and extracted. What the tools accept is read
// whole; what they refuse (cut short, garbage after the last frame, bad padding) is refused, and
// so is a stream that holds more than the entry declares. The XZ decoder lowers the first block's
// dictionary and writes the block header's CRC again: a header whose CRC was already wrong is
// refused, as xz -t refuses it.
#include "engine_tools.h"
#include "plain_context.h"

#include "zip/codec/lzma_decoder.h"
#include "zip/codec/zstd_decoder.h"
#include "zip/format/container.h"
#include "zip/format/records.h"
#include "zip/read/extractor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

namespace {

using support::Bytes;

enum class End { Finished, Truncated, Stalled, Corrupt };

struct Driven {
    Bytes output;
    End end = End::Stalled;
};

// Feeds the stream in pieces of inChunk bytes with outChunk bytes of room, and judges the end
// as EntryDecoder's loop does: a call without input comes only once the input has ended.
template <class Decoder>
Driven Drive(Decoder& decoder, const Bytes& stream, std::size_t inChunk, std::size_t outChunk) {
    Driven d;
    std::size_t consumed = 0;
    try {
        for (;;) {
            const std::size_t inSize = std::min(inChunk, stream.size() - consumed);
            Bytes room(outChunk);
            const zip::DecodeStep step =
                decoder.Decode(stream.data() + consumed, inSize, room.data(), room.size());
            consumed += step.consumed;
            d.output.insert(d.output.end(), room.begin(), room.begin() + long(step.produced));
            if (step.finished) {
                d.end = consumed == stream.size() ? End::Finished : End::Stalled;
                return d;
            }
            if (step.consumed == 0 && step.produced == 0) {
                d.end = consumed == stream.size() ? End::Truncated : End::Stalled;
                return d;
            }
        }
    } catch (const zip::StreamError&) {
        d.end = End::Corrupt;
    }
    return d;
}

Driven DriveMethod(std::uint16_t method, std::uint64_t size, const Bytes& stream,
                   std::size_t inChunk, std::size_t outChunk) {
    if (method == zip::method::kZstd) {
        zip::ZstdDecoder decoder(size);
        return Drive(decoder, stream, inChunk, outChunk);
    }
    zip::XzDecoder decoder(size);
    return Drive(decoder, stream, inChunk, outChunk);
}

std::uint32_t Crc(const Bytes& data) {
    return std::uint32_t(crc32(0, data.data(), uInt(data.size())));
}

// An archive of one entry, data.bin, whose data is stream as it stands.
void WriteArchive(const std::filesystem::path& path, std::uint16_t method, const Bytes& contents,
                  const Bytes& stream) {
    zip::BufferedFileOutput out(path);
    zip::ZipContainerWriter writer(out);
    zip::NewZipEntry entry;
    entry.name = "data.bin";
    entry.method = method;
    entry.crc32 = Crc(contents);
    entry.compressedSize = stream.size();
    entry.uncompressedSize = contents.size();
    entry.mtime = 1700000000;
    entry.unixMode = 0100644;
    writer.BeginEntry(entry, true);
    writer.WriteData(stream.data(), stream.size());
    writer.EndEntry(entry.crc32, entry.compressedSize);
    writer.Finish("");
    out.Close();
}

struct Extracted {
    std::vector<zip::Problem> problems;
    std::optional<Bytes> file; // data.bin, when it was made
};

Extracted Extract(const std::filesystem::path& archive, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    support::PlainContext ctx;
    zip::ExtractArchive(archive, {}, folder, ctx);
    Extracted e{ctx.Problems(), std::nullopt};
    if (std::filesystem::exists(folder / "data.bin"))
        e.file = support::ReadFile(folder / "data.bin");
    return e;
}

std::string Kinds(const std::vector<zip::Problem>& problems) {
    std::string s;
    for (const zip::Problem& p : problems)
        s.append(zip::KindName(p.kind)).append(" (").append(p.detail).append(") ");
    return s.empty() ? "none" : s;
}

// The streams, made once: data.txt (about 190 KB of numbered lines) and its two halves.
const char* kMake = R"SH(
set -e
export LC_ALL=C
awk 'BEGIN { for (i = 0; i < 12000; i++) printf "line %d of the joined streams %d\n", i, i * 7919 % 10007 }' > data.txt
half=$(( $(wc -c < data.txt) / 2 ))
head -c $half data.txt > a.txt
tail -c +$(( half + 1 )) data.txt > b.txt
# A skippable frame: magic 0x184D2A5?, its size (8), then 8 bytes nobody reads.
printf '\120\052\115\030\010\000\000\000skipped!' > skip.bin
zstd -q -c data.txt > data.zst
cat skip.bin data.zst > zst.skip-first
cat data.zst skip.bin > zst.skip-last
{ zstd -q -c a.txt; zstd -q -c b.txt; } > zst.two
split -a 4 -d -n 1000 data.txt part.
zstd -q -c part.* > zst.1000
{ xz -c a.txt; xz -c b.txt; } > xz.two
{ xz -c a.txt; printf '\0\0\0\0'; xz -9e -c b.txt; printf '\0\0\0\0\0\0\0\0'; } > xz.padded
head -c -10 zst.two > zst.two-cut
{ cat data.zst; printf 'xxxxxxxxxxxxxxxx'; } > zst.garbage
head -c -10 xz.two > xz.two-cut
{ xz -c data.txt; printf '\0\0\0'; } > xz.bad-padding
{ xz -c data.txt; printf 'xxxxxxxxxxxxxxxx'; } > xz.garbage
)SH";

class StreamFrames : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!support::HaveTools("zstd xz awk split"))
            return;
        folder_ = new support::TempFolder;
        ASSERT_EQ(support::Shell(folder_->Path(), kMake), 0);
        made_ = true;
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override {
        if (!made_)
            GTEST_SKIP() << "zstd or xz not installed";
    }
    static Bytes File(const std::string& name) { return support::ReadFile(*folder_ / name); }
    static bool ToolAccepts(std::uint16_t method, const std::string& name) {
        return support::Shell(folder_->Path(),
                              (method == zip::method::kZstd ? "zstd -q -t " : "xz -t ") + name) ==
               0;
    }

    static inline support::TempFolder* folder_ = nullptr;
    static inline bool made_ = false;
};

struct Case {
    const char* stream;
    std::uint16_t method;
    bool firstHalfDeclared;                  // the entry declares only a.txt's bytes
    std::optional<zip::ProblemKind> refused; // nullopt: read whole
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.stream << (c.firstHalfDeclared ? " (declaring half)" : "");
}

class JoinedStreams : public StreamFrames, public ::testing::WithParamInterface<Case> {};

constexpr std::uint16_t kZstd = zip::method::kZstd, kXz = zip::method::kXz;
using zip::ProblemKind;

const Case kCases[] = {
    {"zst.skip-first", kZstd, false, std::nullopt},
    {"zst.skip-last", kZstd, false, std::nullopt},
    {"zst.two", kZstd, false, std::nullopt},
    {"zst.1000", kZstd, false, std::nullopt},
    {"xz.two", kXz, false, std::nullopt},
    {"xz.padded", kXz, false, std::nullopt},
    {"zst.two-cut", kZstd, false, ProblemKind::TruncatedData},
    {"zst.garbage", kZstd, false, ProblemKind::CorruptData},
    {"xz.two-cut", kXz, false, ProblemKind::TruncatedData},
    {"xz.bad-padding", kXz, false, ProblemKind::CorruptData},
    {"xz.garbage", kXz, false, ProblemKind::CorruptData},
    // Sound streams, but longer than the entry says.
    {"zst.two", kZstd, true, ProblemKind::DataLongerThanSize},
    {"xz.two", kXz, true, ProblemKind::DataLongerThanSize},
};

TEST_P(JoinedStreams, ExtractsWhatTheToolsReadAndRefusesTheRest) {
    const Case& c = GetParam();
    const Bytes stream = File(c.stream);
    const Bytes contents = File(c.firstHalfDeclared ? "a.txt" : "data.txt");
    // The premise: the tool reads the stream unless it is damaged.
    EXPECT_EQ(ToolAccepts(c.method, c.stream),
              !c.refused || *c.refused == ProblemKind::DataLongerThanSize);
    if (std::string(c.stream) == "zst.1000") {
        EXPECT_EQ(support::Shell(folder_->Path(),
                                 "zstd -lv zst.1000 | grep -q '^# Zstandard Frames: 1000$'"),
                  0);
    }

    const std::string name = std::string(c.stream) + (c.firstHalfDeclared ? "-half" : "");
    const std::filesystem::path archive = *folder_ / (name + ".zip");
    WriteArchive(archive, c.method, contents, stream);
    const Extracted e = Extract(archive, *folder_ / (name + ".out"));
    if (!c.refused) {
        EXPECT_TRUE(e.problems.empty()) << Kinds(e.problems);
        ASSERT_TRUE(e.file.has_value());
        EXPECT_TRUE(*e.file == contents);
    } else {
        ASSERT_EQ(e.problems.size(), 1u) << Kinds(e.problems);
        EXPECT_EQ(e.problems[0].kind, *c.refused) << Kinds(e.problems);
        EXPECT_FALSE(e.file.has_value()) << "a refused entry left a file";
    }
}

// The decoders alone, with the joins falling anywhere in the pieces and little room.
TEST_P(JoinedStreams, DecodesAcrossJoinsInAnyPieces) {
    const Case& c = GetParam();
    if (c.firstHalfDeclared)
        GTEST_SKIP() << "the size is the sink's to enforce";
    const Bytes stream = File(c.stream);
    const Bytes data = File("data.txt");
    const struct {
        std::size_t in, out;
    } pieces[] = {{stream.size(), 1 << 20}, {1, 1}, {4093, 1000}, {7, 65536}};
    for (const auto& p : pieces) {
        SCOPED_TRACE(std::to_string(p.in) + " in, " + std::to_string(p.out) + " out");
        const Driven d = DriveMethod(c.method, data.size(), stream, p.in, p.out);
        if (!c.refused) {
            EXPECT_EQ(d.end, End::Finished);
            EXPECT_TRUE(d.output == data);
        } else {
            EXPECT_EQ(d.end,
                      *c.refused == ProblemKind::TruncatedData ? End::Truncated : End::Corrupt);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, JoinedStreams, ::testing::ValuesIn(kCases));

// The first block header of xz's stream, damaged in its CRC or in the dictionary it declares:
// xz -t calls both corrupt. The entry is small, so the decoder lowers the dictionary and would
// write a CRC that vouches for the damage.
class DamagedBlockHeader : public StreamFrames, public ::testing::WithParamInterface<int> {};

TEST_P(DamagedBlockHeader, IsRefusedNotPatched) {
    const Bytes data = File("a.txt");
    ASSERT_EQ(support::Shell(folder_->Path(), "xz -c a.txt > a.xz"), 0);
    Bytes stream = File("a.xz");
    // Stream header (12), then the block header: size, flags (no sizes, one filter), LZMA2's id
    // and properties size, the dictionary byte, padding, CRC-32.
    ASSERT_GT(stream.size(), 24u);
    const std::size_t headerSize = (std::size_t(stream[12]) + 1) * 4;
    ASSERT_EQ(stream[13], 0);
    ASSERT_EQ(stream[14], 0x21);
    ASSERT_EQ(stream[15], 1);
    const std::size_t at = GetParam() == 0 ? 12 + headerSize - 4 : 16;
    stream[at] ^= 1;
    const std::string name = "a-damaged-" + std::to_string(GetParam()) + ".xz";
    support::WriteFile(*folder_ / name, stream);
    EXPECT_FALSE(ToolAccepts(kXz, name));

    Bytes patched = stream;
    EXPECT_FALSE(zip::CapXzDictionary(patched.data(), 12 + headerSize, data.size()));
    EXPECT_TRUE(patched == stream) << "a damaged header was changed";

    EXPECT_EQ(DriveMethod(kXz, data.size(), stream, stream.size(), 1 << 20).end, End::Corrupt);
    const std::filesystem::path archive = *folder_ / (name + ".zip");
    WriteArchive(archive, kXz, data, stream);
    const Extracted e = Extract(archive, *folder_ / (name + ".out"));
    ASSERT_EQ(e.problems.size(), 1u) << Kinds(e.problems);
    EXPECT_EQ(e.problems[0].kind, ProblemKind::CorruptData) << Kinds(e.problems);
    EXPECT_FALSE(e.file.has_value());
}

INSTANTIATE_TEST_SUITE_P(CrcOrDictionary, DamagedBlockHeader, ::testing::Values(0, 1));

} // namespace
