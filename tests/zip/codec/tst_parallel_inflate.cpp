// One deflate stream decoded on several cores without flush points: streams of zip, gzip -1 to
// -9, 7-Zip and zlib (dynamic, fixed and stored blocks), streams whose chunks start on headers
// that only look like block starts, truncated and damaged streams. Small chunks make small
// inputs into many. zlib judges: what it decodes must come out byte for byte, what it refuses
// must be refused.
#include "engine/files.h"
#include "engine/inflate_streams.h"
#include "engine/problem_lines.h"
#include "engine/run_command.h"
#include "reader_test_support.h"
#include "zip/codec/block_finder.h"
#include "zip/codec/chunked_inflate.h"
#include "zip/codec/marker_inflate.h"
#include "zip/codec/parallel_inflate.h"
#include "zip/memory_budget.h"
#include "zip/read/extractor.h"
#include "zip/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

namespace {

using enginetest::Bytes;
using enginetest::Decoded;
using enginetest::Judged;
using enginetest::MemoryReader;
using enginetest::MemorySink;
using enginetest::Outcome;
using enginetest::Random;
using enginetest::Zinflate;

// Numbered lines of words drawn unevenly, some far more often than others: compresses about as
// well as a log file, in blocks whose codes differ more than enginetest::Text's.
Bytes Text(std::size_t size, unsigned seed) {
    static const char* words[] = {"alpha", "bravo", "charlie", "delta",  "echo",  "foxtrot",
                                  "golf",  "hotel", "india",   "juliet", "kilo",  "lima",
                                  "mike",  "oscar", "papa",    "quebec", "romeo", "sierra"};
    std::mt19937 rng(seed);
    Bytes out;
    for (unsigned line = 0; out.size() < size; ++line) {
        std::string s = std::to_string(line * 7919u % 1000003u);
        for (unsigned w = 0, n = 3 + rng() % 9; w < n; ++w)
            s += std::string(" ") + words[std::min(rng() % 18, rng() % 18)];
        s += '\n';
        out.insert(out.end(), s.begin(), s.end());
    }
    out.resize(size);
    return out;
}

// zlib, raw, with the level and strategy changed every `every` bytes through the cycle given.
struct Setting {
    int level;
    int strategy;
};
Bytes Zlib(const Bytes& data, std::vector<Setting> cycle, std::size_t every = SIZE_MAX) {
    z_stream z{};
    deflateInit2(&z, cycle[0].level, Z_DEFLATED, -15, 8, cycle[0].strategy);
    Bytes out(deflateBound(&z, uLong(data.size())) * 2 + 1024);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    std::size_t at = 0, turn = 0;
    do {
        const std::size_t n = std::min(every, data.size() - at);
        z.next_in = const_cast<std::uint8_t*>(data.data() + at);
        z.avail_in = uInt(n);
        at += n;
        if (deflate(&z, at == data.size() ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR)
            throw std::logic_error("deflate");
        if (at < data.size()) {
            const Setting& s = cycle[++turn % cycle.size()];
            deflateParams(&z, s.level, s.strategy);
        }
    } while (at < data.size());
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Every worker waiting for a task, so that each decoding starts all the helpers it asks for.
zip::WorkerPool& Pool() {
    static zip::WorkerPool pool(8);
    while (pool.Idle() < pool.Threads())
        std::this_thread::yield();
    return pool;
}

Outcome Parallel(const Bytes& stream, std::size_t capacity, zip::ParallelInflateOptions o) {
    zip::MemoryBudget budget(1u << 30, 1u << 30);
    o.pool = &Pool();
    o.budget = &budget;
    return Decoded(stream, capacity, [&](zip::SpanReader& in, zip::OffsetSink& out) {
        return zip::ParallelInflate(in, out, o);
    });
}

zip::ParallelInflateOptions Options(unsigned helpers, std::size_t chunkInput,
                                    std::size_t chunkOutput = 1u << 20, unsigned window = 0) {
    zip::ParallelInflateOptions o;
    o.maxHelpers = helpers;
    o.chunkInput = chunkInput;
    o.chunkOutput = chunkOutput;
    o.window = window;
    o.leaveToHelpers = true;
    return o;
}

// Decodes stream with each set of options: the same bytes and CRC as zlib, or refused where
// zlib refuses. Returns the share decoded in order by the calling thread with the first.
double ExpectLikeZlib(const Bytes& stream, std::size_t capacity,
                      const std::vector<zip::ParallelInflateOptions>& options,
                      const std::string& what) {
    const Judged judge = Zinflate(stream, capacity);
    double inOrder = 1;
    for (std::size_t i = 0; i < options.size(); ++i) {
        SCOPED_TRACE(what + ", options " + std::to_string(i));
        const Outcome got = Parallel(stream, capacity, options[i]);
        EXPECT_EQ(got.ok, judge.ok);
        if (!got.ok || !judge.ok)
            continue;
        EXPECT_EQ(got.totals.size, judge.bytes.size());
        EXPECT_TRUE(got.bytes == judge.bytes);
        EXPECT_EQ(got.totals.crc,
                  std::uint32_t(crc32(0, judge.bytes.data(), uInt(judge.bytes.size()))));
        if (i == 0 && !judge.bytes.empty())
            inOrder = double(got.totals.inOrder) / double(judge.bytes.size());
    }
    return inOrder;
}

std::vector<zip::ParallelInflateOptions> ManyChunks() {
    return {Options(7, 16u << 10), Options(0, 16u << 10), Options(2, 4u << 10, 96u << 10, 3),
            Options(7, 1500, 1u << 20, 2), Options(3, 100u << 10, 256u << 10)};
}

// Raw deflate out of what a tool made: gzip's header (no name) and trailer, or a ZIP's only
// entry.
Bytes RawFromGzip(const std::string& gz) {
    if (gz.size() < 18 || std::uint8_t(gz[0]) != 0x1f || gz[3] != 0)
        throw std::runtime_error("not a gzip file without a name");
    return Bytes(gz.begin() + 10, gz.end() - 8);
}

std::uint32_t Le(const std::string& s, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | std::uint8_t(s.at(at + std::size_t(i)));
    return v;
}

Bytes RawFromZip(const std::string& zip) {
    const std::size_t central = zip.rfind(std::string("PK\x01\x02", 4));
    if (Le(zip, 0, 4) != 0x04034b50 || central == std::string::npos || Le(zip, 8, 2) != 8)
        throw std::runtime_error("not a ZIP with one deflated entry");
    const std::size_t size = Le(zip, central + 20, 4);
    const std::size_t data = 30 + Le(zip, 26, 2) + Le(zip, 28, 2);
    return Bytes(zip.begin() + std::ptrdiff_t(data), zip.begin() + std::ptrdiff_t(data + size));
}

Bytes ToolStream(const std::string& command, const Bytes& data, bool zipFile) {
    const enginetest::TempFolder dir;
    const std::string in = (dir / "in.txt").string(), out = (dir / "out.zip").string();
    if (!enginetest::WriteFile(in, std::string(data.begin(), data.end())))
        throw std::runtime_error("cannot write the input");
    std::string script = command;
    for (auto [from, to] : {std::pair<std::string, std::string>{"IN", in}, {"OUT", out}})
        script.replace(script.find(from), from.size(), "'" + to + "'");
    if (enginetest::RunShell(script) != 0)
        throw std::runtime_error("failed: " + script);
    const std::string made = enginetest::ReadFile(out);
    return zipFile ? RawFromZip(made) : RawFromGzip(made);
}

TEST(ParallelInflate, StreamsOfTheToolsComeOutAsZlibDecodesThem) {
    PROJECT1_NEED_TOOLS("gzip", "zip", "7zz");
    const Bytes text = Text(3u << 20, 1);
    struct Case {
        std::string command;
        bool zipFile;
    };
    std::vector<Case> cases;
    for (int level = 1; level <= 9; ++level)
        cases.push_back({"gzip -n -" + std::to_string(level) + " -c IN > OUT", false});
    cases.push_back({"zip -q -6 -j OUT IN", true});
    cases.push_back({"zip -q -9 -j OUT IN", true});
    cases.push_back({"7zz a -bd -bso0 -tzip -mm=Deflate -mx=5 OUT IN", true});
    cases.push_back({"7zz a -bd -bso0 -tzip -mm=Deflate -mx=9 OUT IN", true});
    for (const Case& c : cases) {
        const Bytes stream = ToolStream(c.command, text, c.zipFile);
        const double inOrder = ExpectLikeZlib(stream, text.size(), ManyChunks(), c.command);
        // Most of it decoded by the helpers: the block finder found the blocks.
        EXPECT_LT(inOrder, 0.25) << c.command;
    }
}

TEST(ParallelInflate, StoredFixedAndDynamicBlocksMixed) {
    const Bytes text = Text(1u << 20, 2);
    Bytes mixed = Text(600u << 10, 3);
    const Bytes noise = Random(400u << 10, 4);
    for (std::size_t at = 0; at < noise.size(); at += 50u << 10)
        mixed.insert(mixed.begin() + std::ptrdiff_t(at * 2), noise.begin() + std::ptrdiff_t(at),
                     noise.begin() + std::ptrdiff_t(at + (50u << 10)));
    struct Case {
        std::string name;
        Bytes stream;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"stored only", Zlib(text, {{0, Z_DEFAULT_STRATEGY}}), text.size()},
        {"fixed only", Zlib(text, {{6, Z_FIXED}}), text.size()},
        {"levels in turn",
         Zlib(mixed, {{6, Z_DEFAULT_STRATEGY}, {0, Z_DEFAULT_STRATEGY}, {1, Z_FIXED}, {9, Z_RLE}},
              20u << 10),
         mixed.size()},
        {"noise", Zlib(noise, {{6, Z_DEFAULT_STRATEGY}}), noise.size()},
        {"huffman only", Zlib(text, {{6, Z_HUFFMAN_ONLY}}), text.size()},
        {"empty", Zlib(Bytes{}, {{6, Z_DEFAULT_STRATEGY}}), 0},
        {"one byte", Zlib(Bytes{'x'}, {{6, Z_DEFAULT_STRATEGY}}), 1},
        {"zeros", Zlib(Bytes(3u << 20, 0), {{6, Z_DEFAULT_STRATEGY}}), 3u << 20},
    };
    for (const Case& c : cases)
        ExpectLikeZlib(c.stream, c.size, ManyChunks(), c.name);
    // Stored blocks and dynamic ones are found; fixed ones are not, and are decoded in order.
    EXPECT_LT(ExpectLikeZlib(cases[0].stream, text.size(), ManyChunks(), "stored"), 0.25);
}

// A deflate stream stored inside another: every chunk finds the inner stream's block headers
// first, and decoding from them succeeds, but they are not where the outer stream's blocks
// start.
TEST(ParallelInflate, BlockStartsFoundByChanceAreDropped) {
    const Bytes text = Text(2u << 20, 5);
    Bytes inner = Zlib(text, {{1, Z_DEFAULT_STRATEGY}, {9, Z_DEFAULT_STRATEGY}}, 3000);
    Bytes twice = inner;
    twice.insert(twice.end(), inner.begin(), inner.end());
    const Bytes outer = Zlib(twice, {{0, Z_DEFAULT_STRATEGY}});
    std::size_t falseFinds = 0;
    Bytes padded = outer;
    padded.resize(outer.size() + zip::deflate::kInputPadding);
    for (std::size_t chunk = 1; chunk * 8192 < outer.size(); ++chunk) {
        const auto found = zip::deflate::FindBlockStart(padded.data(), outer.size() * 8,
                                                        chunk * 8192 * 8, (chunk + 1) * 8192 * 8);
        // The outer stream has stored blocks only: a dynamic block found is found by chance.
        if (found &&
            ((padded[found->first / 8] | padded[found->first / 8 + 1] << 8) >> (found->first % 8) &
             7) == 4)
            ++falseFinds;
    }
    EXPECT_GT(falseFinds, 20u);
    ExpectLikeZlib(outer, twice.size(), {Options(7, 8192), Options(3, 1000, 64u << 10, 2)},
                   "stored deflate");
}

TEST(ParallelInflate, TruncatedAndDamagedStreamsAreRefusedOrDecodedAsZlib) {
    const Bytes text = Text(400u << 10, 6);
    const Bytes stream = Zlib(text, {{6, Z_DEFAULT_STRATEGY}, {0, Z_DEFAULT_STRATEGY}}, 90u << 10);
    const std::vector<zip::ParallelInflateOptions> options = {Options(5, 8u << 10),
                                                              Options(2, 3000, 64u << 10)};
    for (const std::size_t keep : {std::size_t(1), std::size_t(100), stream.size() / 3,
                                   stream.size() / 2 + 7, stream.size() - 1})
        ExpectLikeZlib(Bytes(stream.begin(), stream.begin() + std::ptrdiff_t(keep)), text.size(),
                       options, "cut to " + std::to_string(keep));
    std::mt19937 rng(7);
    for (int i = 0; i < 40; ++i) {
        Bytes flipped = stream;
        const std::size_t bit = rng() % (flipped.size() * 8);
        flipped[bit / 8] ^= std::uint8_t(1u << (bit % 8));
        ExpectLikeZlib(flipped, text.size() * 2, options, "bit " + std::to_string(bit));
    }
}

// A match that reaches before the stream's start from a chunk decoded ahead: its markers stand
// for bytes that do not exist. A stored block of 200 bytes, then a stream made with a dictionary.
TEST(ParallelInflate, MatchBeforeTheStreamStartIsRefused) {
    const Bytes text = Text(300u << 10, 8);
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    deflateSetDictionary(&z, text.data(), 32768);
    // The stored block's header, then its bytes; made whole at once, since growing a vector
    // made from a list makes GCC 12 at -O3 warn falsely of a copy out of bounds.
    Bytes stream(5 + 200, 'a');
    const std::uint8_t header[] = {0x00, 200, 0, 0xff - 200, 0xff};
    std::copy(std::begin(header), std::end(header), stream.begin());
    const std::size_t at = stream.size();
    stream.resize(at + deflateBound(&z, uLong(text.size())));
    z.next_in = const_cast<std::uint8_t*>(text.data());
    z.avail_in = uInt(text.size());
    z.next_out = stream.data() + at;
    z.avail_out = uInt(stream.size() - at);
    deflate(&z, Z_FINISH);
    stream.resize(at + z.total_out);
    deflateEnd(&z);
    ASSERT_FALSE(Zinflate(stream, text.size() + 200).ok);
    ExpectLikeZlib(stream, text.size() + 200, {Options(4, 64), Options(0, 1000)}, "dictionary");
}

// The choice between the two parallel decodings: a flush mark anywhere in the first bytes,
// also across the scan's reads, and none beyond them.
TEST(ParallelInflate, FlushMarksAreSeenWhereverTheyStand) {
    const std::uint8_t mark[4] = {0x00, 0x00, 0xff, 0xff};
    struct Case {
        std::size_t at;
        bool seen;
    };
    for (const Case c :
         {Case{0, true}, Case{(256u << 10) - 2, true}, Case{(512u << 10) - 1, true},
          Case{(1u << 20) - 4, true}, Case{(1u << 20) - 3, false}, Case{2u << 20, false}}) {
        Bytes data(3u << 20, 0xaa);
        std::memcpy(data.data() + c.at, mark, sizeof mark);
        MemoryReader reader(data);
        EXPECT_EQ(zip::HasFlushMarks(reader, 1u << 20), c.seen) << c.at;
    }
    Bytes none(3u << 20, 0xaa);
    MemoryReader reader(none);
    EXPECT_FALSE(zip::HasFlushMarks(reader, 8u << 20));
}

// More output than the sink holds (a bomb, or a lying size) stops the decoding with the sink's
// own error, and cancelling stops it, on every thread count.
TEST(ParallelInflate, SinkRefusalAndCancellingStopTheDecoding) {
    const Bytes text = Text(4u << 20, 9);
    const Bytes stream = Zlib(text, {{6, Z_DEFAULT_STRATEGY}});
    struct Cancelled {};
    for (const unsigned helpers : {0u, 6u}) {
        zip::MemoryBudget budget(1u << 30, 1u << 30);
        zip::ParallelInflateOptions o = Options(helpers, 16u << 10);
        o.pool = &Pool();
        o.budget = &budget;
        {
            MemoryReader reader(stream);
            MemorySink sink(text.size() / 2);
            EXPECT_THROW(zip::ParallelInflate(reader, sink, o), std::length_error);
        }
        int calls = 0;
        o.checkCancel = [&] {
            if (++calls == 30)
                throw Cancelled{};
        };
        MemoryReader reader(stream);
        MemorySink sink(text.size());
        EXPECT_THROW(zip::ParallelInflate(reader, sink, o), Cancelled);
        EXPECT_EQ(budget.Reserved(), 0u);
    }
}

// A big entry of zip -6 through the extraction, alone, beside another and with a bit flipped
// in its middle.
TEST(ParallelInflate, ExtractionOfAnEntryWithoutFlushPoints) {
    PROJECT1_NEED_TOOLS("zip");
    const enginetest::TempFolder dir;
    const std::string root = dir.Path().string();
    // A third of it noise, so that the stream is long: 4 KiB of each 12.
    Bytes text = Text(48u << 20, 10);
    const Bytes noise = Random(16u << 20, 11);
    for (std::size_t at = 0; at < noise.size(); at += 4096)
        std::memcpy(text.data() + at * 3, noise.data() + at, 4096);
    const std::string whole(text.begin(), text.end());
    // Another entry as long, so that two such decodings share the workers and the budget.
    const std::string other = whole.substr(whole.size() / 3) + whole.substr(0, whole.size() / 3);
    ASSERT_TRUE(enginetest::WriteFile(root + "/text.log", whole));
    ASSERT_TRUE(enginetest::WriteFile(root + "/other.log", other));
    ASSERT_EQ(enginetest::RunShell("cd '" + root + "' && zip -q -6 whole.zip text.log && " +
                                   "zip -q -6 pair.zip text.log other.log"),
              0);
    std::string archive = enginetest::ReadFile(root + "/whole.zip");
    // Long enough to be decoded in chunks (from 16 MiB of stream on).
    ASSERT_GT(RawFromZip(archive).size(), std::size_t(18u << 20));
    archive[archive.size() / 2] ^= 0x08;
    ASSERT_TRUE(enginetest::WriteFile(root + "/damaged.zip", archive));
    for (const char* name : {"whole", "pair", "damaged"}) {
        SCOPED_TRACE(name);
        const std::string dest = root + "/" + name + "-out";
        std::filesystem::create_directories(dest);
        readertest::ScriptedContext ctx;
        zip::ExtractArchive(root + "/" + name + ".zip", {}, dest, ctx);
        const std::vector<std::string> problems = enginetest::KindLines(ctx.Problems());
        if (std::string(name) != "damaged") {
            EXPECT_EQ(problems, std::vector<std::string>());
            EXPECT_TRUE(enginetest::ReadFile(dest + "/text.log") == whole);
            if (std::string(name) == "pair") {
                EXPECT_TRUE(enginetest::ReadFile(dest + "/other.log") == other);
            }
        } else {
            // Refused: as a bad CRC, bad data or more data than declared, by where it fell.
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_TRUE(problems[0] == "text.log: CrcDiffers" ||
                        problems[0] == "text.log: CorruptData" ||
                        problems[0] == "text.log: DataLongerThanSize")
                << problems[0];
            EXPECT_FALSE(std::filesystem::exists(dest + "/text.log"));
        }
    }
}

} // namespace
