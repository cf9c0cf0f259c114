// Raw deflate streams of every shape the parallel decoding meets: our writer's independent
// chunks, pigz --independent, flushes that keep the dictionary (the chunks reach back), marks
// that stand inside the data, truncated and damaged streams. zlib decodes the same bytes as the
// judge: whatever it decodes must come out byte for byte, whatever it refuses must be refused
// (or come out with another CRC, which the extraction refuses).
#include "engine/files.h"
#include "engine/inflate_streams.h"
#include "engine/problem_lines.h"
#include "engine/rows.h"
#include "engine/run_command.h"
#include "engine_posix.h"
#include "engine_run.h"
#include "reader_test_support.h"
#include "zip/codec/chunked_inflate.h"
#include "zip/codec/deflate_join.h"
#include "zip/codec/isal_inflate.h"
#include "zip/worker_pool.h"
#include "zip/write/archive_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <libdeflate.h>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

namespace {

using enginetest::Bytes;
using enginetest::Crc;
using enginetest::Decoded;
using enginetest::FlushedZlib;
using enginetest::Judged;
using enginetest::MemoryReader;
using enginetest::MemorySink;
using enginetest::Ours;
using enginetest::Outcome;
using enginetest::Random;
using enginetest::Text;
using enginetest::Zinflate;

// Random bytes with the four bytes of a mark every few hundred: stored blocks carry them.
Bytes RandomWithMarks(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed + 1000);
    Bytes out = Random(size, seed);
    for (std::size_t at = 100; at + 4 <= size; at += 300 + rng() % 500) {
        const std::uint8_t mark[4] = {0, 0, 0xff, 0xff};
        std::memcpy(out.data() + at, mark, 4);
    }
    return out;
}

// pigz --independent in zlib format, its two-byte header and Adler-32 taken off.
Bytes Pigz(const Bytes& data) {
    const enginetest::TempFolder dir;
    const std::filesystem::path in = dir / "in";
    if (!enginetest::WriteFile(
            in, std::string_view(reinterpret_cast<const char*>(data.data()), data.size())))
        throw std::runtime_error("cannot write " + in.string());
    const enginetest::CommandResult run =
        support::RunTool("pigz", {"--independent", "-z", "-b", "64", "-p", "4", "-c", in.string()});
    if (run.status != 0 || run.output.size() < 6)
        throw std::runtime_error("pigz failed: " + run.output);
    return Bytes(run.output.begin() + 2, run.output.end() - 4);
}

// pigz is a Linux tool: a Windows build leaves its streams out of the cases that take several
// kinds of stream (on Linux a missing pigz fails them, as the other tools do).
#ifdef _WIN32
constexpr bool kPigzStreams = false;
#else
constexpr bool kPigzStreams = true;
#endif

Outcome Chunked(const Bytes& stream, std::size_t capacity, const zip::ChunkedInflateOptions& o) {
    return Decoded(stream, capacity, [&](zip::SpanReader& in, zip::OffsetSink& out) {
        return zip::ChunkedInflate(in, out, o);
    });
}

zip::ChunkedInflateOptions Options(unsigned helpers) {
    zip::ChunkedInflateOptions o;
    o.maxHelpers = helpers;
    return o;
}

const Bytes& BigText() {
    static const Bytes text = Text(9u << 20, 1);
    return text;
}

struct ShapeRow {
    std::string tag;
    std::string shape;
    unsigned helpers;
    std::uint64_t pieceInput;
    std::uint64_t maxPieceOutput;
    unsigned window;
    // How much must be decoded in order: "none" (every piece on its own), "some", "all", or
    // "any" where it is not foreseen.
    std::string inOrder;
};

std::vector<ShapeRow> ShapeRows() {
    const std::uint64_t in = 256u << 10, out = 8u << 20;
    return {
        {"ours, every core", "ours", 14u, in, out, 0u, "none"},
        {"ours, one thread", "ours", 0u, in, out, 0u, "none"},
        {"ours, more threads than pieces", "ours", 64u, in, out, 0u, "none"},
        {"ours, a piece a mark", "ours", 4u, 1ull, out, 0u, "none"},
        {"ours, one piece for all", "ours", 4u, (1ull << 40), (1ull << 26), 0u, "none"},
        {"ours, pieces too big for their buffer", "ours", 4u, in, (64ull << 10), 0u, "all"},
        {"ours, a window of one", "ours", 4u, in, out, 1u, "none"},
        {"ours, one chunk", "ours-small", 4u, in, out, 0u, "none"},
        {"ours, chunks of zeros and text", "ours-zeros", 4u, in, out, 0u, "none"},
        {"empty stream", "empty", 4u, in, out, 0u, "none"},
        {"pigz --independent", "pigz", 6u, in, out, 0u, "none"},
        {"pigz --independent, one thread", "pigz", 0u, 1ull, out, 0u, "none"},
        {"zlib full flushes", "full-flush", 6u, 1ull, out, 0u, "none"},
        {"chunks that reach back", "sync-flush", 6u, in, out, 0u, "some"},
        {"chunks that reach back, a piece a mark", "sync-flush", 6u, 1ull, out, 0u, "some"},
        {"marks inside stored data", "false-marks", 6u, in, out, 0u, "any"},
        {"marks inside stored data, a piece a mark", "false-marks", 6u, 1ull, out, 0u, "some"},
        {"a flood of marks in stored data", "mark-flood", 6u, in, out, 0u, "any"},
        {"no marks at all", "no-marks", 6u, in, out, 0u, "all"},
    };
}

class EveryShape : public ::testing::TestWithParam<ShapeRow> {};

TEST_P(EveryShape, Decodes) {
    const ShapeRow& row = GetParam();
    const std::string& shape = row.shape;
    const unsigned helpers = row.helpers;
    const std::uint64_t pieceInput = row.pieceInput;
    const std::uint64_t maxPieceOutput = row.maxPieceOutput;
    const unsigned window = row.window;
    const std::string& inOrder = row.inOrder;
    if (shape == "pigz") {
        PROJECT1_NEED_TOOLS("pigz");
    }
    Bytes data, stream;
    if (shape == "ours") {
        data = BigText();
        stream = Ours(data);
    } else if (shape == "ours-small") {
        data = Text(300000, 2);
        stream = Ours(data);
    } else if (shape == "ours-zeros") {
        data = Text(2u << 20, 3);
        data.resize(data.size() + (5u << 20), 0);
        const Bytes tail = Text(1500000, 4);
        data.insert(data.end(), tail.begin(), tail.end());
        stream = Ours(data);
    } else if (shape == "empty") {
        stream = Ours(data);
    } else if (shape == "pigz") {
        data = BigText();
        stream = Pigz(data);
    } else if (shape == "full-flush") {
        data = Text(3u << 20, 5);
        stream = FlushedZlib(data, 100000, Z_FULL_FLUSH);
    } else if (shape == "sync-flush") {
        data = BigText();
        stream = FlushedZlib(data, 300000, Z_SYNC_FLUSH);
    } else if (shape == "false-marks") {
        // Stored chunks of random bytes with marks in them, between compressed text.
        for (unsigned i = 0; i < 6; ++i) {
            const Bytes part = i % 2 ? Text(512u << 10, i) : RandomWithMarks(512u << 10, i);
            data.insert(data.end(), part.begin(), part.end());
        }
        stream = Ours(data, 512u << 10, {0, 6});
        std::size_t marks = 0;
        for (std::size_t i = 0; i + 4 <= stream.size(); ++i)
            marks += std::memcmp(stream.data() + i, "\0\0\xff\xff", 4) == 0;
        ASSERT_TRUE(marks > 100);
    } else if (shape == "mark-flood") {
        for (int i = 0; i < (1 << 21); ++i)
            data.insert(data.end(), {0x00, 0x00, 0xff, 0xff});
        stream = Ours(data, 1u << 20, {0});
    } else {
        data = Text(12u << 20, 8);
        stream = FlushedZlib(data, data.size(), Z_NO_FLUSH);
    }
    zip::ChunkedInflateOptions o = Options(helpers);
    o.pieceInput = std::size_t(pieceInput);
    o.maxPieceInput = std::size_t(
        std::min<std::uint64_t>(1ull << 42, std::max<std::uint64_t>(pieceInput * 4, 1u << 20)));
    o.maxPieceOutput = std::size_t(maxPieceOutput);
    o.window = window;
    const Outcome got = Chunked(stream, data.size(), o);
    ASSERT_TRUE(got.ok);
    ASSERT_EQ(got.totals.size, std::uint64_t(data.size()));
    ASSERT_EQ(got.given, std::uint64_t(data.size()));
    ASSERT_TRUE(got.bytes == data);
    ASSERT_EQ(got.totals.crc, Crc(data));
    if (inOrder == "none") {
        ASSERT_EQ(got.totals.inOrder, std::uint64_t(0));
    } else if (inOrder == "all") {
        ASSERT_EQ(got.totals.inOrder, got.totals.size);
    } else if (inOrder == "some") {
        ASSERT_TRUE(got.totals.inOrder > 0 && got.totals.inOrder < got.totals.size)
            << got.totals.inOrder << " of " << got.totals.size << " in order";
    }
}

INSTANTIATE_TEST_SUITE_P(ChunkedInflate, EveryShape, ::testing::ValuesIn(ShapeRows()),
                         enginetest::TagName());

// Cut short anywhere (inside a chunk, right after a mark, a byte before the end), a stream
// is refused; damaged, it decodes as zlib decodes it or is refused.
TEST(ChunkedInflate, TruncatedAndDamagedStreams) {
    const Bytes data = Text(5u << 20, 9);
    std::vector<std::pair<const char*, Bytes>> streams = {
        {"ours", Ours(data)}, {"sync", FlushedZlib(data, 300000, Z_SYNC_FLUSH)}};
    if (kPigzStreams)
        streams.insert(streams.begin() + 1, {"pigz", Pigz(data)});
    for (const auto& [name, stream] : streams) {
        std::vector<std::size_t> cuts = {1, stream.size() / 3, stream.size() - 1};
        for (std::size_t i = 4; i + 4 <= stream.size(); ++i)
            if (std::memcmp(stream.data() + i - 4, "\0\0\xff\xff", 4) == 0) {
                cuts.push_back(i);
                break;
            }
        for (const std::size_t cut : cuts) {
            const Bytes shortened(stream.begin(), stream.begin() + std::ptrdiff_t(cut));
            ASSERT_TRUE(!Zinflate(shortened, data.size()).ok) << name;
            for (const unsigned helpers : {0u, 4u}) {
                ASSERT_TRUE(!Chunked(shortened, data.size(), Options(helpers)).ok)
                    << name << " cut at " << cut;
            }
        }
        std::mt19937 rng(11);
        for (int round = 0; round < 24; ++round) {
            Bytes damaged = stream;
            const std::size_t at = rng() % damaged.size();
            damaged[at] ^= std::uint8_t(1u << (rng() % 8));
            const Judged judge = Zinflate(damaged, data.size());
            const Outcome got = Chunked(damaged, data.size(), Options(4));
            const std::string where = std::string(name) + " damaged at " + std::to_string(at);
            if (judge.ok && got.ok) {
                ASSERT_TRUE(got.bytes == judge.bytes) << where;
            } else if (got.ok) {
                ASSERT_TRUE(got.totals.crc != Crc(data) || got.totals.size != data.size()) << where;
            }
        }
    }
}

// More output than the sink holds (a bomb, or a lying size) stops the decoding with the
// sink's own error, on every thread count.
TEST(ChunkedInflate, SinkRefusalStopsTheDecoding) {
    const Bytes stream = Ours(BigText());
    for (const unsigned helpers : {0u, 6u}) {
        MemoryReader reader(stream);
        MemorySink sink(BigText().size() / 2);
        ASSERT_THROW(zip::ChunkedInflate(reader, sink, Options(helpers)), std::length_error);
    }
}

TEST(ChunkedInflate, CancelStopsTheDecoding) {
    const Bytes stream = Ours(BigText());
    struct Cancelled {};
    for (const unsigned helpers : {0u, 6u}) {
        int calls = 0;
        zip::ChunkedInflateOptions o = Options(helpers);
        o.checkCancel = [&] {
            if (++calls == 3)
                throw Cancelled{};
        };
        MemoryReader reader(stream);
        MemorySink sink(BigText().size());
        ASSERT_THROW(zip::ChunkedInflate(reader, sink, o), Cancelled);
    }
}

// Helpers start only on idle workers of the pool: with its one worker kept busy none
// starts and the caller decodes alone; with idle workers some do. Either way every byte.
TEST(ChunkedInflate, HelpersComeFromIdleWorkers) {
    const Bytes stream = Ours(BigText());
    zip::WorkerPool pool(1);
    std::atomic<bool> release{false};
    {
        zip::WorkerPool::Group busy(pool);
        busy.Run([&] {
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (pool.Idle() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        zip::ChunkedInflateOptions o = Options(8);
        o.pool = &pool;
        const Outcome alone = Chunked(stream, BigText().size(), o);
        ASSERT_TRUE(alone.ok);
        ASSERT_TRUE(alone.bytes == BigText());
        release.store(true);
    }
    zip::WorkerPool four(4);
    zip::ChunkedInflateOptions o = Options(8);
    o.pool = &four;
    const Outcome helped = Chunked(stream, BigText().size(), o);
    ASSERT_TRUE(helped.ok);
    ASSERT_TRUE(helped.bytes == BigText());
    ASSERT_EQ(four.Idle(), 4u);
}

// The streaming decoder alone, fed a byte at a time into a small output: every call's
// state carries over, and a match past the dictionary's start is refused.
TEST(ChunkedInflate, IsalStreamsInSmallSteps) {
    const Bytes data = Text(200000, 12);
    const Bytes stream = FlushedZlib(data, data.size(), Z_NO_FLUSH);
    zip::IsalInflate decoder;
    Bytes out;
    std::uint8_t buffer[97];
    std::size_t at = 0;
    bool finished = false;
    while (!finished) {
        const std::size_t n = at < stream.size() ? 1 : 0;
        const auto step = decoder.Decode(stream.data() + at, n, buffer, sizeof buffer);
        at += step.consumed;
        out.insert(out.end(), buffer, buffer + step.produced);
        finished = step.finished;
        ASSERT_TRUE(step.consumed || step.produced || finished);
    }
    ASSERT_TRUE(out == data);
    ASSERT_EQ(decoder.Crc(), Crc(data));

    std::vector<std::size_t> flushes;
    const Bytes reaching = FlushedZlib(data, 100000, Z_SYNC_FLUSH, &flushes);
    const std::size_t mark = flushes.at(0);
    Bytes big(data.size());
    decoder.Reset();
    auto first = decoder.Decode(reaching.data(), mark, big.data(), big.size());
    ASSERT_TRUE(decoder.AtBlockBoundary());
    decoder.Reset();
    try {
        decoder.Decode(reaching.data() + mark, reaching.size() - mark, big.data(), big.size());
        FAIL() << "a match before the start was taken";
    } catch (const zip::InflateError& e) {
        ASSERT_EQ(e.kind(), zip::InflateError::Kind::ReachesBack);
    }
    // With the history as its dictionary, the rest decodes.
    decoder.Reset(big.data(), first.produced);
    Bytes rest(data.size());
    const auto second =
        decoder.Decode(reaching.data() + mark, reaching.size() - mark, rest.data(), rest.size());
    ASSERT_TRUE(second.finished);
    ASSERT_EQ(first.produced + second.produced, data.size());
    ASSERT_TRUE(std::equal(rest.begin(), rest.begin() + std::ptrdiff_t(second.produced),
                           data.begin() + std::ptrdiff_t(first.produced)));
}

// Through the real extraction: our writer's archive of a file of many chunks, and ZIP
// entries whose data is a pigz stream, a stream whose chunks reach back, and a damaged one.
TEST(ChunkedInflate, ExtractionRoundTrip) {
    PROJECT1_NEED_TOOLS("python3", "pigz");
    const enginetest::TempFolder dir;
    const std::string root = dir.Path().string();
    const Bytes text = BigText();
    const Bytes mixed = [] {
        Bytes d = RandomWithMarks(3u << 20, 13);
        d.resize(d.size() + (6u << 20), 0);
        const Bytes t = Text(4u << 20, 14);
        d.insert(d.end(), t.begin(), t.end());
        return d;
    }();
    auto save = [&](const std::string& name, const Bytes& b) {
        ASSERT_TRUE(enginetest::WriteFile(
            root + "/" + name,
            std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    };
    std::filesystem::create_directories(root + "/src");
    save("src/text.log", text);
    save("src/mixed.bin", mixed);
    readertest::ScriptedContext writeCtx;
    zip::WriteArchive(root + "/ours.zip", {{root + "/src", "src"}}, writeCtx);

    // Python's zipfile writes the archive; the entries' data are then replaced by ours.
    save("pigz.raw", Pigz(text));
    save("sync.raw", FlushedZlib(text, 300000, Z_SYNC_FLUSH));
    Bytes damaged = Ours(text);
    damaged[damaged.size() / 2] ^= 0x10;
    save("damaged.raw", damaged);
    const char* script = R"PY(
import struct, sys, zlib
root = sys.argv[1]
text = open(root + '/src/text.log', 'rb').read()
out = bytearray(); central = bytearray()
for name in ['pigz', 'sync', 'damaged']:
    comp = open(root + '/' + name + '.raw', 'rb').read()
    fname = (name + '.log').encode(); off = len(out); crc = zlib.crc32(text)
    out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0x5021, crc, len(comp), len(text), len(fname), 0) + fname + comp
    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x314, 20, 0, 8, 0, 0x5021, crc, len(comp), len(text), len(fname), 0, 0, 0, 0, 0o100644 << 16, off) + fname
cd = len(out); out += central
out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 3, 3, len(central), cd, 0)
open(root + '/foreign.zip', 'wb').write(out)
)PY";
    ASSERT_EQ(support::RunTool("python3", {"-c", script, root}).status, 0);

    auto read = [&](const std::string& path) {
        const std::string b = enginetest::ReadFile(path);
        return Bytes(b.begin(), b.end());
    };
    for (const char* archive : {"ours", "foreign"}) {
        const std::string dest = root + "/" + archive + "-out";
        std::filesystem::create_directories(dest);
        readertest::ScriptedContext ctx;
        zip::ExtractArchive(root + "/" + archive + ".zip", {}, dest, ctx);
        if (std::string(archive) == "ours") {
            ASSERT_EQ(enginetest::KindLines(ctx.Problems()), std::vector<std::string>());
            ASSERT_TRUE(read(dest + "/src/text.log") == text);
            ASSERT_TRUE(read(dest + "/src/mixed.bin") == mixed);
            // The zeros stay holes.
            const std::int64_t allocated = support::AllocatedBytes(dest + "/src/mixed.bin");
            ASSERT_TRUE(allocated >= 0);
            ASSERT_TRUE(std::uint64_t(allocated) < mixed.size() - (4u << 20));
        } else {
            ASSERT_TRUE(read(dest + "/pigz.log") == text);
            ASSERT_TRUE(read(dest + "/sync.log") == text);
            ASSERT_TRUE(!std::filesystem::exists(dest + "/damaged.log"));
            ASSERT_EQ(enginetest::KindLines(ctx.Problems()),
                      std::vector<std::string>{"damaged.log: CrcDiffers"});
        }
    }
    // Only the files themselves are left: no unnamed or temporary file took a name.
    ASSERT_EQ(readertest::ReadTree(root + "/foreign-out").size(), std::size_t(2));
}

} // namespace
