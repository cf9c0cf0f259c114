// The Deflate64 decoder against streams written by 7-Zip, the corpus's Windows-made archive,
// hand-built streams that use the long lengths and distances 7-Zip never writes, and damaged or
// hostile streams.
#include "zip/codec/inflate64.h"

#include "engine/files.h"
#include "engine/rows.h"
#include "engine_run.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <dlfcn.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

using zip::Inflate64;
using zip::Inflate64Error;
using Bytes = std::vector<std::uint8_t>;

namespace {

enum class End { Finished, Stalled, Capped, Failed };

// Room per call when the output is wanted in one piece.
constexpr std::size_t kMostRoom = 16u << 20;

struct Decoded {
    Bytes output;
    std::size_t consumed = 0;
    End end = End::Stalled;
    std::string error;
};

// Feeds the stream in pieces of inChunk bytes with outChunk bytes of room per call, each call's
// room a buffer of its own so that the sanitizers see any write past it. Stops at cap bytes of
// output. Fails the test when a call breaks the promise of Decode (no progress while both input
// and room are there, or figures larger than the buffers).
Decoded DecodeInPieces(const Bytes& stream, std::size_t inChunk, std::size_t outChunk,
                       std::size_t cap) {
    Decoded d;
    Inflate64 decoder;
    try {
        for (;;) {
            if (d.output.size() >= cap) {
                d.end = End::Capped;
                break;
            }
            const std::size_t inSize = std::min(inChunk, stream.size() - d.consumed);
            const std::size_t outSize = std::min({outChunk, cap - d.output.size(), kMostRoom});
            Bytes room(outSize);
            const auto step =
                decoder.Decode(stream.data() + d.consumed, inSize, room.data(), outSize);
            if (step.consumed > inSize || step.produced > outSize) {
                d.error = "Decode reported more than its buffers";
                d.end = End::Failed;
                return d;
            }
            d.consumed += step.consumed;
            d.output.insert(d.output.end(), room.begin(), room.begin() + step.produced);
            if (step.finished) {
                d.end = End::Finished;
                break;
            }
            if (step.consumed == 0 && step.produced == 0) {
                if (inSize != 0) {
                    d.error = "Decode made no progress with input and room";
                    d.end = End::Failed;
                    return d;
                }
                d.end = End::Stalled;
                break;
            }
        }
    } catch (const Inflate64Error& e) {
        d.end = End::Failed;
        d.error = e.what();
    }
    return d;
}

const std::vector<std::pair<std::size_t, std::size_t>>& ChunkSizes() {
    static const std::vector<std::pair<std::size_t, std::size_t>> sizes = {
        {SIZE_MAX, SIZE_MAX}, {1, 1}, {7, 7}, {7, 1}, {1, 65536}, {4096, 1000}, {65536, 7}};
    return sizes;
}

std::string Label(std::size_t inChunk, std::size_t outChunk) {
    auto one = [](std::size_t n) {
        return n == SIZE_MAX ? std::string("whole") : std::to_string(n);
    };
    return "in " + one(inChunk) + ", out " + one(outChunk) + ": ";
}

std::uint32_t Crc(const Bytes& b) {
    return static_cast<std::uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

Bytes ReadFile(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

bool WriteFile(const fs::path& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(f);
}

std::uint32_t Le(const Bytes& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | b.at(at + i);
    return v;
}

struct Entry {
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    Bytes data; // as stored
};

// The first entry of an archive from its local header; the archives here carry the sizes there.
std::optional<Entry> FirstEntry(const Bytes& zip) {
    if (zip.size() < 30 || Le(zip, 0, 4) != 0x04034b50)
        return std::nullopt;
    Entry e;
    e.method = static_cast<std::uint16_t>(Le(zip, 8, 2));
    e.crc = Le(zip, 14, 4);
    const std::uint32_t compressed = Le(zip, 18, 4);
    e.size = Le(zip, 22, 4);
    const std::size_t start = 30 + Le(zip, 26, 2) + Le(zip, 28, 2);
    if (start + compressed > zip.size())
        return std::nullopt;
    e.data.assign(zip.begin() + start, zip.begin() + start + compressed);
    return e;
}

bool RunSucceeds(const std::string& program, const std::vector<std::string>& args,
                 const fs::path& dir) {
    return support::RunTool(program, args, dir.string()).status == 0;
}

// The first few MiB of the C++ runtime library: real machine code and tables. Linux only, where
// the cases that use it run (they need 7-Zip).
Bytes SystemLibrary() {
#ifndef _WIN32
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&std::terminate), &info) || !info.dli_fname)
        return {};
    Bytes b = ReadFile(info.dli_fname);
    if (b.size() > (2u << 20))
        b.resize(2u << 20);
    return b;
#else
    return {};
#endif
}

Bytes WordText(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> words;
    for (int i = 0; i < 4000; ++i) {
        std::string w;
        const int len = 2 + int(rng() % 9);
        for (int j = 0; j < len; ++j)
            w += char('a' + rng() % 26);
        words.push_back(w);
    }
    Bytes text;
    while (text.size() < size) {
        const std::string& w = words[rng() % words.size()];
        text.insert(text.end(), w.begin(), w.end());
        text.push_back(rng() % 12 == 0 ? '\n' : ' ');
    }
    text.resize(size);
    return text;
}

Bytes RandomBytes(std::size_t size, unsigned seed, unsigned mask = 0xFF) {
    std::mt19937 rng(seed);
    Bytes b(size);
    for (auto& c : b)
        c = static_cast<std::uint8_t>(rng() & mask);
    return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes Repeat(const Bytes& b, int times) {
    Bytes all;
    for (int i = 0; i < times; ++i)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

// Writes a deflate bit stream: fields least significant bit first, Huffman codes most
// significant bit first.
class BitWriter {
public:
    void Bits(std::uint32_t value, unsigned n) {
        for (unsigned i = 0; i < n; ++i)
            Bit((value >> i) & 1);
    }
    void Code(std::uint32_t code, unsigned n) {
        for (unsigned i = n; i-- > 0;)
            Bit((code >> i) & 1);
    }
    void Align() {
        while (used_)
            Bit(0);
    }
    void Byte(std::uint8_t b) {
        Align();
        bytes_.push_back(b);
    }
    Bytes Finish(std::size_t padding = 0) {
        Align();
        Bytes b = bytes_;
        b.insert(b.end(), padding, 0);
        return b;
    }

private:
    void Bit(unsigned bit) {
        if (used_ == 0)
            bytes_.push_back(0);
        bytes_.back() |= std::uint8_t(bit << used_);
        used_ = (used_ + 1) & 7;
    }
    Bytes bytes_;
    unsigned used_ = 0;
};

// Fixed-code symbols.
void FixedLitLen(BitWriter& w, unsigned symbol) {
    if (symbol < 144)
        w.Code(0x30 + symbol, 8);
    else if (symbol < 256)
        w.Code(0x190 + symbol - 144, 9);
    else if (symbol < 280)
        w.Code(symbol - 256, 7);
    else
        w.Code(0xC0 + symbol - 280, 8);
}

constexpr unsigned kLengthBase[28] = {3,  4,  5,  6,  7,  8,  9,  10, 11, 13,  15,  17,  19,  23,
                                      27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227};
constexpr unsigned kLengthExtra[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                       2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};

// A match in a fixed block; lengths above 258, or any length when forced, use symbol 285 with
// its 16 extra bits.
void FixedMatch(BitWriter& w, unsigned length, unsigned distance, bool force285 = false) {
    if (force285 || length > 258) {
        FixedLitLen(w, 285);
        w.Bits(length - 3, 16);
    } else {
        unsigned s = 27;
        while (kLengthBase[s] > length)
            --s;
        FixedLitLen(w, 257 + s);
        w.Bits(length - kLengthBase[s], kLengthExtra[s]);
    }
    unsigned code = 0;
    unsigned base = 1;
    for (;; ++code) {
        const unsigned extra = code < 4 ? 0 : code / 2 - 1;
        if (distance < base + (1u << extra))
            break;
        base += 1u << extra;
    }
    w.Code(code, 5);
    w.Bits(distance - base, code < 4 ? 0 : code / 2 - 1);
}

void AppendMatch(Bytes& out, unsigned length, unsigned distance) {
    for (unsigned i = 0; i < length; ++i) {
        // GCC 12 at -O3 takes the vector for one that may be empty and warns of an access past
        // a zero-length buffer inside push_back; out holds at least distance bytes here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
        out.push_back(out[out.size() - distance]);
#pragma GCC diagnostic pop
    }
}

// Canonical codes for the given lengths.
std::vector<std::uint32_t> CanonicalCodes(const std::vector<unsigned>& lengths) {
    unsigned count[16] = {};
    for (unsigned l : lengths)
        ++count[l];
    count[0] = 0;
    std::uint32_t next[16] = {};
    std::uint32_t code = 0;
    for (unsigned l = 1; l < 16; ++l) {
        code = (code + count[l - 1]) << 1;
        next[l] = code;
    }
    std::vector<std::uint32_t> codes(lengths.size());
    for (std::size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s])
            codes[s] = next[lengths[s]]++;
    return codes;
}

constexpr unsigned kCodeLenOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

struct LengthToken {
    unsigned symbol;
    unsigned extra = 0;
};

// A dynamic block header: counts, the code length code (codeLenLengths by symbol) and the
// tokens that send the code lengths.
void DynamicHeader(BitWriter& w, bool final, unsigned litLenCount, unsigned distCount,
                   const std::vector<unsigned>& codeLenLengths,
                   const std::vector<LengthToken>& tokens) {
    w.Bits(final, 1);
    w.Bits(2, 2);
    w.Bits(litLenCount - 257, 5);
    w.Bits(distCount - 1, 5);
    w.Bits(19 - 4, 4);
    for (unsigned i = 0; i < 19; ++i)
        w.Bits(codeLenLengths[kCodeLenOrder[i]], 3);
    const auto codes = CanonicalCodes(codeLenLengths);
    for (const auto& t : tokens) {
        w.Code(codes[t.symbol], codeLenLengths[t.symbol]);
        if (t.symbol == 16)
            w.Bits(t.extra, 2);
        else if (t.symbol == 17)
            w.Bits(t.extra, 3);
        else if (t.symbol == 18)
            w.Bits(t.extra, 7);
    }
}

// Tokens sending lengths literally (code length symbols 0..15 only).
std::vector<LengthToken> Literally(const std::vector<unsigned>& lengths) {
    std::vector<LengthToken> t;
    for (unsigned l : lengths)
        t.push_back({l});
    return t;
}

// A complete code length code: 0 in two bits, 16 and 18 in three, the rest in five.
std::vector<unsigned> CompleteCodeLenCode() {
    std::vector<unsigned> l(19, 5);
    l[0] = 2;
    l[16] = l[18] = 3;
    return l;
}

struct SevenZipCase {
    const char* name;
    int kind;
};

class SevenZipStreams : public ::testing::TestWithParam<SevenZipCase> {};

// 7-Zip's Deflate64 streams of several kinds of data decode to the source bytes whatever the
// pieces the input and output come in.
TEST_P(SevenZipStreams, DecodeToTheSourceInAnyPieces) {
    PROJECT1_NEED_TOOLS("7zz");
    const int kind = GetParam().kind;
    Bytes source;
    switch (kind) {
    case 0:
        source = WordText(512 * 1024, 1);
        break;
    case 1:
        source = SystemLibrary();
        ASSERT_TRUE(!source.empty());
        break;
    case 2:
        source = RandomBytes(700000, 2, 0x0F);
        break;
    case 3:
        source = Concat({WordText(300000, 3), RandomBytes(200000, 4), WordText(300000, 5)});
        break;
    case 4: {
        // Blocks repeated at 48 and 60 KiB: distance codes 29, 30 and 31; a zero run for the
        // longest lengths 7-Zip writes.
        const Bytes a = RandomBytes(48 * 1024, 6);
        const Bytes b = RandomBytes(60 * 1024, 7);
        source = Concat({Repeat(a, 6), Repeat(b, 6), Bytes(300000, 0), a, b});
        break;
    }
    }
    const enginetest::TempFolder dir;
    ASSERT_TRUE(WriteFile(dir / "data.bin", source));
    ASSERT_TRUE(RunSucceeds("7zz", {"a", "-tzip", "-mm=Deflate64", "-mx=9", "data.zip", "data.bin"},
                            dir.Path()));
    const auto entry = FirstEntry(ReadFile(dir / "data.zip"));
    ASSERT_TRUE(entry);
    ASSERT_EQ(int(entry->method), 9);
    ASSERT_EQ(std::size_t(entry->size), source.size());
    ASSERT_EQ(entry->crc, Crc(source));

    // Bytes after the stream (the next header in an archive) are left alone.
    Bytes followed = entry->data;
    followed.insert(followed.end(), 16, 0x50);
    for (const auto& [inChunk, outChunk] : ChunkSizes()) {
        const Decoded d = DecodeInPieces(followed, inChunk, outChunk, SIZE_MAX);
        const std::string what = Label(inChunk, outChunk) + d.error;
        ASSERT_TRUE(d.end == End::Finished) << what;
        ASSERT_TRUE(d.output == source) << what;
        ASSERT_TRUE(d.consumed == entry->data.size()) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Inflate64, SevenZipStreams,
                         ::testing::Values(SevenZipCase{"text", 0},
                                           SevenZipCase{"system library", 1},
                                           SevenZipCase{"seeded random, low entropy", 2},
                                           SevenZipCase{"text around incompressible data", 3},
                                           SevenZipCase{"repeats 32-64 KiB back", 4}),
                         [](const ::testing::TestParamInfo<SevenZipCase>& info) {
                             return enginetest::RowName(info.param.name);
                         });

// Symbol 285 with 16 extra bits (lengths 3 to 65538) and distances up to 65536, which 7-Zip's
// encoder never writes: the stream is built here, decoded by ours and, wrapped in an archive, by
// 7-Zip.
TEST(Inflate64, LongLengthsAndFarDistances) {
    BitWriter w;
    Bytes expected = RandomBytes(70000, 8);
    // A stored block carries the history.
    std::size_t at = 0;
    while (at < expected.size()) {
        const std::size_t n = std::min<std::size_t>(65535, expected.size() - at);
        w.Bits(0, 1);
        w.Bits(0, 2);
        w.Align();
        w.Bits(std::uint32_t(n), 16);
        w.Bits(std::uint32_t(n) ^ 0xFFFF, 16);
        for (std::size_t i = 0; i < n; ++i)
            w.Byte(expected[at + i]);
        at += n;
    }
    w.Bits(1, 1); // final
    w.Bits(1, 2); // fixed codes
    struct Match {
        unsigned length, distance;
        bool force285;
    };
    const Match matches[] = {
        {65538, 65536, false}, // longest length, farthest distance
        {3, 32769, true},      // 285 with no extra value; first distance of code 30
        {258, 49152, false},   // 284 at its top; last of code 30
        {259, 49153, false},   // just past 258; first of code 31
        {40000, 1, false},     // a run
        {65538, 2, false},     // overlapping far past the window size
        {1000, 65535, false},  {70000 - 65538, 7, false},
    };
    for (const auto& m : matches) {
        FixedMatch(w, m.length, m.distance, m.force285);
        AppendMatch(expected, m.length, m.distance);
        FixedLitLen(w, 'x');
        expected.push_back('x');
    }
    FixedLitLen(w, 256);
    const Bytes stream = w.Finish();

    for (const auto& [inChunk, outChunk] : ChunkSizes()) {
        const Decoded d = DecodeInPieces(stream, inChunk, outChunk, SIZE_MAX);
        const std::string what = Label(inChunk, outChunk) + d.error;
        ASSERT_TRUE(d.end == End::Finished) << what;
        ASSERT_TRUE(d.output == expected) << what;
        ASSERT_TRUE(d.consumed == stream.size()) << what;
    }

    // 7-Zip reads the same stream the same way.
    if (const std::string missing = enginetest::MissingTool({"7zz"}); !missing.empty())
        GTEST_SKIP() << missing << "; checked by this decoder only";
    const std::string name = "long.bin";
    Bytes zip;
    auto put = [&zip](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            zip.push_back(std::uint8_t(v >> (8 * i)));
    };
    auto header = [&](bool central) {
        put(central ? 0x02014b50 : 0x04034b50, 4);
        if (central)
            put(21, 2);
        put(21, 2);            // version needed
        put(0, 2);             // flags
        put(9, 2);             // Deflate64
        put(0, 4);             // time, date
        put(Crc(expected), 4); // CRC
        put(std::uint32_t(stream.size()), 4);
        put(std::uint32_t(expected.size()), 4);
        put(std::uint32_t(name.size()), 2);
        put(0, 2); // extra
        if (central) {
            put(0, 2); // comment
            put(0, 2); // disk
            put(0, 2); // internal attributes
            put(0, 4); // external attributes
            put(0, 4); // local header offset
        }
        zip.insert(zip.end(), name.begin(), name.end());
    };
    header(false);
    zip.insert(zip.end(), stream.begin(), stream.end());
    const std::size_t centralAt = zip.size();
    header(true);
    const std::size_t centralSize = zip.size() - centralAt;
    put(0x06054b50, 4);
    put(0, 4);
    put(1, 2);
    put(1, 2);
    put(std::uint32_t(centralSize), 4);
    put(std::uint32_t(centralAt), 4);
    put(0, 2);
    const enginetest::TempFolder dir;
    ASSERT_TRUE(WriteFile(dir / "long.zip", zip));
    // The entry's bytes alone on the output: 7-Zip's words go to its error output.
    const enginetest::CommandResult extracted =
        support::RunTool("sh", {"-c", "7zz e -so long.zip 2>/dev/null"}, dir.Path().string());
    ASSERT_EQ(extracted.status, 0);
    ASSERT_TRUE(Bytes(extracted.output.begin(), extracted.output.end()) == expected);
}

// The Deflate64 archive written by Windows' compressed folders in the shared corpus.
TEST(Inflate64, WindowsMadeArchive) {
    const fs::path path = fs::path(PROJECT1_CORPUS_DIR) / "interop/cc-lorem-ipsum-deflate64.zip";
    if (!fs::exists(path)) {
        GTEST_SKIP() << "corpus archive interop/cc-lorem-ipsum-deflate64.zip is absent";
    }
    const auto entry = FirstEntry(ReadFile(path));
    ASSERT_TRUE(entry);
    ASSERT_EQ(int(entry->method), 9);
    for (const auto& [inChunk, outChunk] : ChunkSizes()) {
        const Decoded d = DecodeInPieces(entry->data, inChunk, outChunk, SIZE_MAX);
        ASSERT_TRUE(d.end == End::Finished) << d.error;
        ASSERT_EQ(d.output.size(), std::size_t(144060));
        ASSERT_EQ(d.output.size(), std::size_t(entry->size));
        ASSERT_EQ(Crc(d.output), entry->crc);
        ASSERT_EQ(d.consumed, entry->data.size());
    }
}

// The codes deflate allows that are not complete: a single distance code of one bit, and no
// distance code at all in a block of literals.
TEST(Inflate64, ValidDynamicEdgeCodes) {
    // Literal/length code: 'a', 'b', end and symbol 257 (length 3), two bits each.
    std::vector<unsigned> lit(258, 0);
    lit['a'] = lit['b'] = lit[256] = lit[257] = 2;
    const auto litCodes = CanonicalCodes(lit);
    for (const bool withDistance : {true, false}) {
        std::vector<unsigned> all = lit;
        all.push_back(withDistance ? 1 : 0); // one distance code: symbol 0 (distance 1)
        BitWriter w;
        DynamicHeader(w, true, 258, 1, CompleteCodeLenCode(), Literally(all));
        w.Code(litCodes['a'], 2);
        w.Code(litCodes['b'], 2);
        Bytes expected = {'a', 'b'};
        if (withDistance) {
            w.Code(litCodes[257], 2);
            w.Code(0, 1);
            AppendMatch(expected, 3, 1);
        }
        w.Code(litCodes[256], 2);
        const Bytes stream = w.Finish();
        for (const auto& [inChunk, outChunk] : ChunkSizes()) {
            const Decoded d = DecodeInPieces(stream, inChunk, outChunk, SIZE_MAX);
            ASSERT_TRUE(d.end == End::Finished) << d.error;
            ASSERT_TRUE(d.output == expected);
        }
    }
}

struct HostileCase {
    std::string name;
    Bytes stream;
};

std::vector<HostileCase> HostileCases() {
    std::vector<HostileCase> cases;
    const std::vector<unsigned> codeLen = CompleteCodeLenCode();
    // A complete literal/length code of four two-bit codes, varied below.
    std::vector<unsigned> lit(258, 0);
    lit['a'] = lit['b'] = lit[256] = lit[257] = 2; // complete: four codes of two bits

    auto add = [&cases](const char* name, const Bytes& stream) { cases.push_back({name, stream}); };
    {
        BitWriter w;
        w.Bits(1, 1);
        w.Bits(3, 2);
        add("block type 3", w.Finish(8));
    }
    {
        BitWriter w;
        w.Bits(1, 1);
        w.Bits(0, 2);
        w.Align();
        w.Bits(5, 16);
        w.Bits(5, 16);
        add("stored length without its complement", w.Finish(8));
    }
    {
        BitWriter w;
        w.Bits(1, 1);
        w.Bits(1, 2);
        FixedLitLen(w, 'a');
        FixedMatch(w, 3, 2);
        FixedLitLen(w, 256);
        add("distance before the start", w.Finish(8));
    }
    {
        BitWriter w;
        w.Bits(1, 1);
        w.Bits(1, 2);
        for (int i = 0; i < 1000; ++i)
            FixedLitLen(w, 'a');
        FixedMatch(w, 300, 65536);
        FixedLitLen(w, 256);
        add("far distance before the start", w.Finish(8));
    }
    for (unsigned symbol : {286u, 287u}) {
        BitWriter w;
        w.Bits(1, 1);
        w.Bits(1, 2);
        FixedLitLen(w, 'a');
        FixedLitLen(w, symbol);
        add(symbol == 286 ? "fixed symbol 286" : "fixed symbol 287", w.Finish(8));
    }
    {
        BitWriter w;
        w.Bits(1, 1);
        w.Bits(2, 2);
        w.Bits(30, 5); // 287 literal/length codes
        w.Bits(0, 5);
        w.Bits(15, 4);
        add("too many literal/length codes", w.Finish(64));
    }
    {
        BitWriter w;
        DynamicHeader(w, true, 258, 1, std::vector<unsigned>(19, 1), {});
        add("over-subscribed code length code", w.Finish(64));
    }
    {
        std::vector<unsigned> l(19, 0);
        l[0] = 1;
        BitWriter w;
        DynamicHeader(w, true, 258, 1, l, {});
        add("incomplete code length code", w.Finish(64));
    }
    {
        BitWriter w;
        DynamicHeader(w, true, 258, 1, codeLen, {{16, 0}});
        add("repeat before the first length", w.Finish(64));
    }
    {
        BitWriter w;
        DynamicHeader(w, true, 258, 1, codeLen, {{18, 127}, {18, 127}, {18, 127}});
        add("zeros past the last length", w.Finish(64));
    }
    {
        std::vector<unsigned> all = lit;
        all[256] = 0;
        all['c'] = 2;
        all.push_back(1);
        BitWriter w;
        DynamicHeader(w, true, 258, 1, codeLen, Literally(all));
        add("no end-of-block code", w.Finish(64));
    }
    {
        std::vector<unsigned> all = lit;
        all['c'] = 2;
        all.push_back(1);
        BitWriter w;
        DynamicHeader(w, true, 258, 1, codeLen, Literally(all));
        add("over-subscribed literal/length code", w.Finish(64));
    }
    {
        std::vector<unsigned> all = lit;
        all['b'] = 0;
        all.push_back(1);
        BitWriter w;
        DynamicHeader(w, true, 258, 1, codeLen, Literally(all));
        add("incomplete literal/length code", w.Finish(64));
    }
    {
        std::vector<unsigned> all = lit;
        all.push_back(2);
        all.push_back(2); // two of four distance codes
        BitWriter w;
        DynamicHeader(w, true, 258, 2, codeLen, Literally(all));
        add("incomplete distance code", w.Finish(64));
    }
    {
        // No distance code, yet a length comes.
        std::vector<unsigned> all = lit;
        all.push_back(0);
        const auto codes = CanonicalCodes(lit);
        BitWriter w;
        DynamicHeader(w, true, 258, 1, codeLen, Literally(all));
        w.Code(codes['a'], 2);
        w.Code(codes[257], 2);
        add("length without a distance code", w.Finish(64));
    }
    {
        // A single one-bit distance code, and the other bit sent.
        std::vector<unsigned> all = lit;
        all.push_back(1);
        const auto codes = CanonicalCodes(lit);
        BitWriter w;
        DynamicHeader(w, true, 258, 1, codeLen, Literally(all));
        w.Code(codes['a'], 2);
        w.Code(codes[257], 2);
        w.Code(1, 1);
        add("unused half of a one-bit distance code", w.Finish(64));
    }
    return cases;
}

class HostileStreams : public ::testing::TestWithParam<HostileCase> {};

// Malformed headers and codes end with Inflate64Error, whatever the pieces.
TEST_P(HostileStreams, EndWithAnError) {
    const Bytes& bytes = GetParam().stream;
    for (const auto& [inChunk, outChunk] : ChunkSizes()) {
        const Decoded d = DecodeInPieces(bytes, inChunk, outChunk, 1 << 20);
        ASSERT_TRUE(d.end == End::Failed) << d.output.size();
        ASSERT_FALSE(d.error.starts_with("Decode ")) << d.error;
    }
}

INSTANTIATE_TEST_SUITE_P(Inflate64, HostileStreams, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             return enginetest::RowName(info.param.name);
                         });

// A stream cut anywhere stalls, waiting for more, without a wrong byte.
TEST(Inflate64, TruncatedStreamsGiveOnlyTrueBytes) {
    PROJECT1_NEED_TOOLS("7zz");
    const Bytes a = RandomBytes(40000, 9);
    const Bytes source = Concat({WordText(200000, 10), Repeat(a, 3), WordText(100000, 11)});
    const enginetest::TempFolder dir;
    ASSERT_TRUE(WriteFile(dir / "data.bin", source));
    ASSERT_TRUE(
        RunSucceeds("7zz", {"a", "-tzip", "-mm=Deflate64", "data.zip", "data.bin"}, dir.Path()));
    const auto entry = FirstEntry(ReadFile(dir / "data.zip"));
    ASSERT_TRUE(entry && entry->method == 9);
    const std::size_t size = entry->data.size();
    for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(9),
                            size / 3, size / 2, size - 2, size - 1}) {
        const Bytes part(entry->data.begin(), entry->data.begin() + cut);
        for (const auto& [inChunk, outChunk] :
             {std::pair<std::size_t, std::size_t>{SIZE_MAX, SIZE_MAX}, {1, 1}, {7, 4096}}) {
            const Decoded d = DecodeInPieces(part, inChunk, outChunk, SIZE_MAX);
            ASSERT_TRUE(d.end == End::Stalled) << "cut " << cut << ": " << d.error;
            ASSERT_TRUE(d.output.size() <= source.size());
            ASSERT_TRUE(std::equal(d.output.begin(), d.output.end(), source.begin()));
        }
    }
}

// Seeded damage to a real stream (bit flips, overwritten bytes) ends in an error, a stall, the end
// of the stream or the caller's cap, never a crash or a hang.
TEST(Inflate64, DamagedStreamsEndCleanly) {
    PROJECT1_NEED_TOOLS("7zz");
    const Bytes source = Concat({WordText(60000, 12), RandomBytes(3000, 13, 0x1F),
                                 Repeat(RandomBytes(5000, 14), 4), Bytes(70000, 'z')});
    const enginetest::TempFolder dir;
    ASSERT_TRUE(WriteFile(dir / "data.bin", source));
    ASSERT_TRUE(
        RunSucceeds("7zz", {"a", "-tzip", "-mm=Deflate64", "data.zip", "data.bin"}, dir.Path()));
    const auto entry = FirstEntry(ReadFile(dir / "data.zip"));
    ASSERT_TRUE(entry && entry->method == 9);
    std::mt19937 rng(15);
    int failed = 0;
    for (int round = 0; round < 160; ++round) {
        Bytes damaged = entry->data;
        const std::size_t at =
            rng() % std::min<std::size_t>(damaged.size(), round < 80 ? 200 : SIZE_MAX);
        if (round % 2)
            damaged[at] ^= std::uint8_t(1u << (rng() % 8));
        else
            damaged[at] = std::uint8_t(rng());
        const std::size_t cap = source.size() + 70000;
        const auto [inChunk, outChunk] = ChunkSizes()[round % ChunkSizes().size()];
        const Decoded d = DecodeInPieces(damaged, inChunk, outChunk, cap);
        ASSERT_TRUE(!d.error.starts_with("Decode ")) << d.error;
        failed += d.end == End::Failed;
    }
    // Most damage in the headers is caught by the decoder itself; the CRC catches the rest.
    ASSERT_TRUE(failed > 0);
}

// The decoder never writes past the room it is given; a stream longer than the caller expects
// leaves it unfinished with the room full, which the caller reports.
TEST(Inflate64, OutputBeyondTheRoomIsLeftUnwritten) {
    BitWriter w;
    w.Bits(1, 1);
    w.Bits(1, 2);
    FixedLitLen(w, 'q');
    FixedMatch(w, 65538, 1);
    FixedLitLen(w, 256);
    const Bytes stream = w.Finish();
    for (std::size_t room : {std::size_t(1), std::size_t(100), std::size_t(65538)}) {
        Inflate64 decoder;
        Bytes out(room);
        const auto step = decoder.Decode(stream.data(), stream.size(), out.data(), room);
        ASSERT_TRUE(!step.finished);
        ASSERT_EQ(step.produced, room);
        ASSERT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t c) { return c == 'q'; }));
        // The rest comes once there is room again.
        Bytes rest(65539);
        const auto more = decoder.Decode(stream.data() + step.consumed,
                                         stream.size() - step.consumed, rest.data(), rest.size());
        ASSERT_TRUE(more.finished);
        ASSERT_EQ(step.produced + more.produced, std::size_t(65539));
    }
}

// Decoding stops at the final block's end: the bytes after it are not taken, and later calls
// report the end again without output.
TEST(Inflate64, EndOfStreamIsExact) {
    BitWriter w;
    w.Bits(0, 1);
    w.Bits(1, 2);
    for (char c : std::string("hello, "))
        FixedLitLen(w, std::uint8_t(c));
    FixedLitLen(w, 256);
    w.Bits(1, 1);
    w.Bits(0, 2);
    w.Align();
    w.Bits(5, 16);
    w.Bits(5 ^ 0xFFFF, 16);
    for (char c : std::string("world"))
        w.Byte(std::uint8_t(c));
    Bytes stream = w.Finish();
    const std::size_t length = stream.size();
    stream.insert(stream.end(), {'P', 'K', 7, 8, 1, 2, 3, 4, 5, 6, 7, 8});
    for (const auto& [inChunk, outChunk] : ChunkSizes()) {
        const Decoded d = DecodeInPieces(stream, inChunk, outChunk, SIZE_MAX);
        ASSERT_TRUE(d.end == End::Finished);
        ASSERT_EQ(std::string(d.output.begin(), d.output.end()), "hello, world");
        ASSERT_EQ(d.consumed, length);
    }
    Inflate64 decoder;
    std::uint8_t out[64];
    const auto first = decoder.Decode(stream.data(), stream.size(), out, sizeof out);
    ASSERT_TRUE(first.finished);
    const auto again = decoder.Decode(stream.data() + first.consumed,
                                      stream.size() - first.consumed, out, sizeof out);
    ASSERT_TRUE(again.finished);
    ASSERT_EQ(again.consumed, std::size_t(0));
    ASSERT_EQ(again.produced, std::size_t(0));
}

// Inputs that once broke the decoder (found by fuzzing) end cleanly, in one piece and in small
// pieces. Each file holds the fuzz input: two bytes choosing the pieces, then the stream.
TEST(Inflate64, FixturesEndCleanly) {
    const fs::path fixtures = fs::path(PROJECT1_SOURCE_DIR) / "tests/zip/codec/fixtures";
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(fixtures, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        if (it->is_regular_file())
            names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    if (names.empty()) {
        GTEST_SKIP() << "no fixtures";
    }
    for (const std::string& name : names) {
        const Bytes input = ReadFile(fixtures / name);
        ASSERT_TRUE(input.size() >= 2);
        const Bytes stream(input.begin() + 2, input.end());
        for (const auto& [inChunk, outChunk] : ChunkSizes()) {
            const Decoded d = DecodeInPieces(stream, inChunk, outChunk, 1 << 20);
            ASSERT_TRUE(!d.error.starts_with("Decode ")) << name + ": " + d.error;
        }
    }
}

} // namespace
