/*
 * Decodes a raw Deflate64 stream piecewise: each Decode call takes any amount of input and output
 * space, goes as far as both allow, and resumes where it stopped. State::Run is a state machine
 * whose mode, bit buffer and pending counts outlive the call. Block headers lead to stored copying
 * or to Huffman tables built by BuildTable, and symbols then go through DecodeFast while there is
 * room, or through the bit-exact slow path near a buffer end. Matches read from this call's output
 * and, further back, from a 64 KiB window, which RememberOutput refreshes after each successful
 * call. A decoding error throws and leaves the object broken for good.
 */
#include "zip/codec/inflate64.h"

#include "zip/codec/deflate_tables.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace zip {

namespace {

constexpr std::size_t kWindowSize = 65536;
// Masking with this wraps a window position only because the window size is a power of two; it
// also turns an unsigned difference that went below zero into the right position.
constexpr std::size_t kWindowMask = kWindowSize - 1;

// Table entries: bits 0-4 code length (for a link to a subtable: the primary bits), bits 5-7 the
// kind, bits 8-15 extra bits (for a link: the subtable's index bits), bits 16-31 the value
// (literal byte, length or distance base, subtable offset).
enum Kind : std::uint32_t {
    kLiteral = 0,
    kLength = 1,
    kEndOfBlock = 2,
    kLink = 3,
    kInvalid = 4,
    kDistance = 5,
};

// The value has 16 bits, enough for the largest distance base and for a subtable offset. The code
// length is left zero here and ORed in by BuildTable, which alone knows it.
constexpr std::uint32_t MakeEntry(Kind kind, std::uint32_t extra, std::uint32_t value) {
    return (kind << 5) | (extra << 8) | (value << 16);
}
inline std::uint32_t CodeLength(std::uint32_t e) {
    return e & 31;
}
inline std::uint32_t KindOf(std::uint32_t e) {
    return (e >> 5) & 7;
}
inline std::uint32_t ExtraBits(std::uint32_t e) {
    return (e >> 8) & 255;
}
inline std::uint32_t ValueOf(std::uint32_t e) {
    return e >> 16;
}
// n must stay below 64, since a shift by the full width is undefined; the callers reach at most
// 63.
inline std::uint64_t LowBits(std::uint64_t v, unsigned n) {
    return v & ((std::uint64_t{1} << n) - 1);
}

// Codes of up to root bits resolve in one lookup, longer ones in two. The code length code has
// lengths of at most 7, as they are sent in 3 bits, so a root of 7 means its table never needs a
// subtable.
constexpr unsigned kLitLenRoot = 10;
constexpr unsigned kDistRoot = 8;
constexpr unsigned kCodeLenRoot = 7;
// A complete code puts at least (k + 1) symbols under a subtable of 2^k entries, which bounds the
// subtables of 286 length symbols (k <= 5) and 32 distance symbols (k <= 7) well below these.
constexpr std::size_t kLitLenTableSize = 4096;
constexpr std::size_t kDistTableSize = 2048;
constexpr unsigned kMaxCodeLength = deflate::kMaxCodeLength;

constexpr unsigned kMaxLitLenSymbols = deflate::kFixedLiteralLengthCodes;
constexpr unsigned kMaxDynamicLitLen = deflate::kMaxLiteralLengthCodes;
constexpr unsigned kMaxDistSymbols = deflate::kDistance64Codes;
constexpr unsigned kCodeLenSymbols = deflate::kCodeLengthCodes;

// Entries by symbol with the length bits still zero, so that BuildTable can make a table entry
// with a plain OR of the code's length. Built once, then read by all decoders.
struct SymbolMeanings {
    std::array<std::uint32_t, kMaxLitLenSymbols> litLen{};
    std::array<std::uint32_t, kMaxDistSymbols> dist{};
    std::array<std::uint32_t, kCodeLenSymbols> codeLen{};
    SymbolMeanings() {
        for (unsigned s = 0; s < deflate::kEndOfBlock; ++s)
            litLen[s] = MakeEntry(kLiteral, 0, s);
        litLen[deflate::kEndOfBlock] = MakeEntry(kEndOfBlock, 0, 0);
        // Deflate64's lengths: symbol 285 carries 16 extra bits on base 3 (lengths 3 to 65538).
        for (unsigned s = 0; s < deflate::kLengthCodes; ++s)
            litLen[deflate::kEndOfBlock + 1 + s] =
                MakeEntry(kLength, deflate::kLength64Extra[s], deflate::kLength64Base[s]);
        // These two symbols have codes in the fixed code and are needed to make it complete, but
        // they stand for nothing, so meeting one in the data is an error.
        litLen[286] = litLen[287] = MakeEntry(kInvalid, 0, 0);
        // All 32 distance codes: 30 and 31 reach back to 65536.
        for (unsigned s = 0; s < kMaxDistSymbols; ++s)
            dist[s] = MakeEntry(kDistance, deflate::kDistanceExtra[s], deflate::kDistanceBase[s]);
        // The kind only has to differ from kInvalid here. Symbols 16 to 18 also need repeat bits,
        // but these are not in the entry: the CodeLengths step waits for them itself.
        for (unsigned s = 0; s < kCodeLenSymbols; ++s)
            codeLen[s] = MakeEntry(kLiteral, 0, s);
    }
};
const SymbolMeanings kMeanings;

[[noreturn]] void Fail(const char* what) {
    throw Inflate64Error(what);
}

// Builds a lookup table for the canonical code given by lengths: 2^root primary entries indexed
// by the next root bits of input, longer codes through linked subtables. Rejects over-subscribed
// and incomplete codes; the one incomplete code deflate allows is a single code of one bit
// (allowSingle), whose unused half decodes as invalid. An empty code (allowEmpty) decodes every
// pattern as invalid.
void BuildTable(const std::uint8_t* lengths, unsigned count, unsigned root,
                const std::uint32_t* meanings, std::uint32_t* table, std::size_t capacity,
                bool allowSingle, bool allowEmpty) {
    deflate::CodeShape shape;
    const deflate::CodeCheck check = deflate::CheckCode(lengths, count, shape);
    const auto& perLength = shape.perLength;
    const unsigned maxLength = shape.longest;
    const unsigned used = shape.used;

    const std::size_t primarySize = std::size_t{1} << root;
    // Unused patterns carry the length root, not zero, so PeekSymbol reports them as invalid only
    // once root real bits are there, never because of the zeros that stand in for missing input.
    const std::uint32_t invalid = MakeEntry(kInvalid, 0, 0) | root;
    std::fill(table, table + primarySize, invalid);
    switch (check) {
    case deflate::CodeCheck::kComplete:
        break;
    // The table is already filled with invalid entries, so returning is enough: a block of
    // literals alone decodes normally, and the first length symbol fails at its distance.
    case deflate::CodeCheck::kEmpty:
        if (!allowEmpty)
            Fail("Deflate64 data has an empty Huffman code");
        return;
    case deflate::CodeCheck::kOverSubscribed:
        Fail("Deflate64 data has an over-subscribed Huffman code");
    case deflate::CodeCheck::kSingle:
        if (allowSingle)
            break;
        [[fallthrough]];
    case deflate::CodeCheck::kIncomplete:
        Fail("Deflate64 data has an incomplete Huffman code");
    }

    // A counting sort by code length, symbols of equal length staying in ascending order. That is
    // the order in which canonical codes are handed out, so the loop below can derive each code
    // from the one before.
    unsigned offsets[kMaxCodeLength + 2] = {};
    for (unsigned len = 1; len <= kMaxCodeLength; ++len)
        offsets[len + 1] = offsets[len] + perLength[len];
    std::uint16_t sorted[kMaxLitLenSymbols];
    for (unsigned s = 0; s < count; ++s)
        if (lengths[s])
            sorted[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);

    // Codes of each length not yet placed; this is what tells how deep a new subtable must be.
    unsigned remaining[kMaxCodeLength + 1];
    std::copy(perLength.begin(), perLength.end(), remaining);
    std::size_t next = primarySize;
    // No primary index has this value, so the first long code always opens a subtable.
    unsigned linkedPrefix = ~0u;
    std::size_t subStart = 0;
    unsigned subBits = 0;
    unsigned code = 0;
    // Safe to index because the empty code has returned above, so at least one symbol was sorted.
    unsigned previousLength = lengths[sorted[0]];
    for (unsigned i = 0; i < used; ++i) {
        const unsigned symbol = sorted[i];
        const unsigned len = lengths[symbol];
        // Canonical codes count up by one and gain zero bits when the length grows. Lengths 1, 2,
        // 2 give 0, then (0 + 1) << 1 = 10, then 11 in binary.
        code <<= len - previousLength;
        previousLength = len;
        // Codes arrive with their first bit lowest in the bit buffer, so tables are indexed by the
        // reversed code.
        const unsigned reversed = deflate::ReverseBits(code, len);
        const std::uint32_t entry = meanings[symbol] | len;
        if (len <= root) {
            // The bits above the code belong to whatever follows, so the entry is repeated for
            // each value of them. A 3-bit code reversed to 5 fills 5, 13, 21 and so on, 128 slots
            // when root is 10.
            for (std::size_t at = reversed; at < primarySize; at += std::size_t{1} << len)
                table[at] = entry;
        } else {
            // The low root bits are the first root bits of the code. Codes that share them are
            // neighbours in canonical order, so only one subtable is open at a time and
            // remembering the last prefix is enough.
            const unsigned prefix = reversed & static_cast<unsigned>(primarySize - 1);
            if (prefix != linkedPrefix) {
                // The subtable is as deep as the codes that complete this prefix's subtree.
                unsigned bits = len - root;
                int slots = 1 << bits;
                // Goes one bit deeper while the codes left at this depth do not fill the subtable.
                // With root 10, a first code of 12 bits, three 12-bit codes left and a longest
                // code of 13: 4 slots less 3 leave 1, which doubles to 2 at 13 bits, so the
                // subtable gets 3 index bits.
                while (bits + root < maxLength) {
                    slots -= static_cast<int>(remaining[bits + root]);
                    if (slots <= 0)
                        break;
                    ++bits;
                    slots <<= 1;
                }
                // Keeps a subtable from being written past the end of the caller's array, whatever
                // lengths the stream declares.
                if (next + (std::size_t{1} << bits) > capacity)
                    Fail("Deflate64 data has a Huffman code too large to decode");
                subStart = next;
                subBits = bits;
                next += std::size_t{1} << bits;
                std::fill(table + subStart, table + next, MakeEntry(kInvalid, 0, 0) | len);
                table[prefix] =
                    MakeEntry(kLink, subBits, static_cast<std::uint32_t>(subStart)) | root;
                linkedPrefix = prefix;
            }
            // Same repetition as in the primary table, on the bits after the first root. A 12-bit
            // code under root 10 in a subtable of 8 entries steps by 4 and takes two slots. The
            // entry keeps the full length 12, so the caller consumes the code in one shift.
            for (std::size_t at = reversed >> root; at < (std::size_t{1} << subBits);
                 at += std::size_t{1} << (len - root))
                table[subStart + at] = entry;
        }
        --remaining[len];
        ++code;
    }
}

// Bits beyond the valid count may be zeros or read-ahead. The result is then meaningful only if
// the entry's length fits the valid count, which callers check or ensure by refilling first.
inline std::uint32_t Lookup(const std::uint32_t* table, unsigned root, std::uint64_t bits) {
    std::uint32_t e = table[LowBits(bits, root)];
    if (KindOf(e) == kLink)
        e = table[ValueOf(e) + LowBits(bits >> root, ExtraBits(e))];
    return e;
}

// Always reads 8 bytes, at any alignment, so the caller must know that many are left.
inline std::uint64_t LoadLittle64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

} // namespace

// What has to survive between calls, plus pointers into the current call's buffers, which Decode
// sets anew each time.
struct Inflate64::State {
    // Each mode is a point where decoding can pause. A step that lacks input or output returns
    // with its mode unchanged and nothing half-consumed, so the next call simply enters it again.
    enum class Mode {
        BlockHeader,
        StoredLengths,
        StoredCopy,
        DynamicCounts,
        CodeLenLengths,
        CodeLengths,
        Symbol,
        Distance,
        Copy,
        Done,
        Broken,
    };
    Mode mode = Mode::BlockHeader;
    bool finalBlock = false;

    // Bits not yet used, least significant first; bitCount valid bits, nothing above them.
    std::uint64_t bitBuffer = 0;
    unsigned bitCount = 0;

    // The last 64 KiB of output as of the start of the current call.
    std::array<std::uint8_t, kWindowSize> window{};
    std::size_t windowPos = 0;  // where the next byte goes
    std::size_t windowHave = 0; // valid bytes, up to kWindowSize

    std::size_t storedLeft = 0;
    std::size_t copyLength = 0;
    std::size_t copyDistance = 0;

    unsigned litLenCount = 0;
    unsigned distCount = 0;
    unsigned codeLenCount = 0;
    // Counts first the code length code's lengths, then the literal/length and distance lengths,
    // so either list can be interrupted and continued.
    unsigned lengthsHave = 0;
    std::array<std::uint8_t, kMaxDynamicLitLen + kMaxDistSymbols> lengths{};
    std::array<std::uint8_t, kCodeLenSymbols> codeLenLengths{};
    std::array<std::uint32_t, 1u << kCodeLenRoot> codeLenTable{};
    std::array<std::uint32_t, kLitLenTableSize> litLenTable{};
    std::array<std::uint32_t, kDistTableSize> distTable{};
    bool fixedTablesLoaded = false;

    // Current call's buffers.
    const std::uint8_t* in = nullptr;
    // Kept so that DecodeFast never hands back bytes that came from an earlier call's input.
    const std::uint8_t* inStart = nullptr;
    const std::uint8_t* inEnd = nullptr;
    std::uint8_t* out = nullptr;
    std::uint8_t* outStart = nullptr;
    std::uint8_t* outEnd = nullptr;

    // Makes at least n bits available, a byte at a time so that nothing past the stream's end is
    // taken; false when the input runs out first.
    bool Need(unsigned n) {
        // Bits gathered before the input runs out stay in the buffer and count as consumed; the
        // next call adds to them. The largest request is 32 bits, so the shift stays well within
        // 64.
        while (bitCount < n) {
            if (in == inEnd)
                return false;
            bitBuffer |= std::uint64_t{*in++} << bitCount;
            bitCount += 8;
        }
        return true;
    }
    std::uint32_t Take(unsigned n) {
        const auto v = static_cast<std::uint32_t>(LowBits(bitBuffer, n));
        bitBuffer >>= n;
        bitCount -= n;
        return v;
    }
    // Decodes one symbol's entry plus its extra bits once enough input is there; consumes the
    // code (not the extra bits). False when the input runs out first.
    bool PeekSymbol(const std::uint32_t* table, unsigned root, std::uint32_t& entry) {
        for (;;) {
            // With too few bits the missing ones read as zero and may select a wrong entry. A code
            // that fits in bitCount is settled by real bits alone, so the result is accepted only
            // when code and extra bits are both covered, and looked up again after each added
            // byte.
            entry = Lookup(table, root, bitBuffer);
            const unsigned need = CodeLength(entry) + ExtraBits(entry);
            if (need <= bitCount)
                return true;
            if (in == inEnd)
                return false;
            bitBuffer |= std::uint64_t{*in++} << bitCount;
            bitCount += 8;
        }
    }

    // Bytes a match may reach: this call's output and the window. The two do not overlap, because
    // the window is updated only after Run.
    std::size_t Available() const { return static_cast<std::size_t>(out - outStart) + windowHave; }

    void CheckDistance(std::size_t distance) const {
        if (distance > Available())
            Fail("Deflate64 data refers to bytes before the start of the output");
    }

    // Copies as much of the pending match as the output takes.
    void CopyMatch() {
        // Limited by the output space; what is left in copyLength continues in the next call, by
        // which time RememberOutput has moved the start of the match into the window.
        std::size_t n = std::min(copyLength, static_cast<std::size_t>(outEnd - out));
        copyLength -= n;
        const std::size_t produced = static_cast<std::size_t>(out - outStart);
        // The match starts before this call's output. With distance 100, 30 bytes produced and
        // length 90, back is 70: 70 bytes come from the window, and the last 20 from the start of
        // this output, which is then exactly 100 bytes back.
        if (copyDistance > produced) {
            const std::size_t back = copyDistance - produced;
            std::size_t from = (windowPos - back) & kWindowMask;
            std::size_t fromWindow = std::min(n, back);
            n -= fromWindow;
            // Runs at most twice, the second time when the span wraps past the window's end.
            while (fromWindow) {
                const std::size_t chunk = std::min(fromWindow, kWindowSize - from);
                std::memcpy(out, window.data() + from, chunk);
                out += chunk;
                from = (from + chunk) & kWindowMask;
                fromWindow -= chunk;
            }
        }
        if (n)
            CopyWithinOutput(n);
    }

    // Copies n bytes from copyDistance back in this call's output, overlapping forwards.
    void CopyWithinOutput(std::size_t n) {
        const std::uint8_t* src = out - copyDistance;
        // Source and target do not overlap, which memcpy requires.
        if (copyDistance >= n) {
            std::memcpy(out, src, n);
            out += n;
        } else if (copyDistance == 1) {
            std::memset(out, *src, n);
            out += n;
        } else if (n <= 16) {
            while (n--)
                *out++ = *src++;
        } else {
            // Each chunk repeats whole periods, so the copied span doubles every step.
            while (n) {
                // src stays put while out moves on. Distance 3 and 20 bytes give chunks of 3, 6
                // and 11; no chunk is longer than the gap, so memcpy never sees overlapping
                // ranges.
                const std::size_t chunk = std::min(n, static_cast<std::size_t>(out - src));
                std::memcpy(out, src, chunk);
                out += chunk;
                n -= chunk;
            }
        }
    }

    // Consecutive fixed blocks reuse the tables. They share storage with the dynamic ones, so the
    // flag holds only until LoadDynamicTables overwrites them.
    void LoadFixedTables() {
        if (fixedTablesLoaded)
            return;
        BuildTable(deflate::kFixedLiteralLengths.data(), kMaxLitLenSymbols, kLitLenRoot,
                   kMeanings.litLen.data(), litLenTable.data(), litLenTable.size(), false, false);
        // All 32 distance codes are included, which makes the fixed code complete and lets
        // BuildTable run without the exceptions.
        std::uint8_t fixedDist[kMaxDistSymbols];
        std::fill(fixedDist, fixedDist + kMaxDistSymbols, deflate::kFixedDistanceLength);
        BuildTable(fixedDist, kMaxDistSymbols, kDistRoot, kMeanings.dist.data(), distTable.data(),
                   distTable.size(), false, false);
        fixedTablesLoaded = true;
    }

    void LoadDynamicTables() {
        fixedTablesLoaded = false;
        // litLenCount is at least 257, so this slot was written for the current block and is not
        // left from an earlier one. Without an end code the block could never finish.
        if (lengths[deflate::kEndOfBlock] == 0)
            Fail("Deflate64 data has a block without an end code");
        BuildTable(lengths.data(), litLenCount, kLitLenRoot, kMeanings.litLen.data(),
                   litLenTable.data(), litLenTable.size(), true, false);
        // Both exceptions are allowed: a block may use a single distance, or none when it holds
        // only literals.
        BuildTable(lengths.data() + litLenCount, distCount, kDistRoot, kMeanings.dist.data(),
                   distTable.data(), distTable.size(), true, true);
    }

    // The bulk of the data: whole symbols straight from a 64-bit bit buffer while plenty of input
    // is left. Leaves on a block end, a match the output cannot take whole, or near a buffer end.
    void DecodeFast() {
        // An iteration may refill twice. The first refill advances at most 7 bytes and the second
        // then loads 8, so 15 bytes can be touched; a smaller margin must still cover that.
        constexpr std::ptrdiff_t kInputMargin = 16;
        // The working state lives in locals for speed and is written back at the end. When Fail
        // throws it is not, which does no harm because Decode then marks the state broken.
        std::uint64_t bits = bitBuffer;
        unsigned count = bitCount;
        const std::uint32_t* lit = litLenTable.data();
        const std::uint32_t* dist = distTable.data();
        const std::uint8_t* ip = in;
        std::uint8_t* op = out;
        // Tops the buffer up to 56..63 bits; the bits above count may hold the next byte's low
        // bits, which the next refill ORs in again unchanged.
        auto refill = [&] {
            // Only whole bytes that fit are counted. With count 13, (63 - 13) >> 3 = 6 bytes are
            // taken and 13 | 56 = 61, which is 13 + 48. count must be at most 63 on entry.
            bits |= LoadLittle64(ip) << count;
            ip += (63 - count) >> 3;
            count |= 56;
        };
        while (inEnd - ip >= kInputMargin && op < outEnd) {
            refill();
            std::uint32_t e = Lookup(lit, kLitLenRoot, bits);
            if (KindOf(e) == kLiteral) {
                bits >>= CodeLength(e);
                count -= CodeLength(e);
                *op++ = static_cast<std::uint8_t>(ValueOf(e));
                // A second literal fits in what is left of the buffer.
                e = Lookup(lit, kLitLenRoot, bits);
                // Any other kind is not consumed; the next round refills and looks it up again, so
                // a length always starts with a full buffer.
                if (KindOf(e) != kLiteral || op == outEnd)
                    continue;
                bits >>= CodeLength(e);
                count -= CodeLength(e);
                *op++ = static_cast<std::uint8_t>(ValueOf(e));
                continue;
            }
            if (KindOf(e) == kLength) {
                unsigned used = CodeLength(e);
                std::size_t length = ValueOf(e) + LowBits(bits >> used, ExtraBits(e));
                used += ExtraBits(e);
                bits >>= used;
                count -= used;
                // A length can use 15 + 16 = 31 bits, leaving 25 of 56, while a distance may need
                // 15 + 14 = 29.
                if (count < kMaxCodeLength + 14)
                    refill();
                const std::uint32_t d = Lookup(dist, kDistRoot, bits);
                if (KindOf(d) != kDistance)
                    Fail("Deflate64 data has an invalid distance code");
                used = CodeLength(d);
                const std::size_t distance = ValueOf(d) + LowBits(bits >> used, ExtraBits(d));
                used += ExtraBits(d);
                bits >>= used;
                count -= used;
                // CheckDistance and CopyMatch work on the member, so it must be current before
                // them and be read back afterwards.
                out = op;
                CheckDistance(distance);
                copyLength = length;
                copyDistance = distance;
                CopyMatch();
                op = out;
                // The output is full in the middle of the match; the Copy mode finishes it in a
                // later call.
                if (copyLength) {
                    mode = Mode::Copy;
                    break;
                }
                continue;
            }
            if (KindOf(e) == kEndOfBlock) {
                bits >>= CodeLength(e);
                count -= CodeLength(e);
                mode = finalBlock ? Mode::Done : Mode::BlockHeader;
                break;
            }
            Fail("Deflate64 data has an invalid literal/length code");
        }
        // Hand back the whole bytes read ahead; they all came from this call's input.
        const unsigned spare =
            std::min<std::size_t>(count >> 3, static_cast<std::size_t>(ip - inStart));
        ip -= spare;
        count -= spare * 8;
        // Clears the read-ahead above count. Need and PeekSymbol OR new bytes in there, and
        // leftovers would corrupt them.
        bitBuffer = LowBits(bits, count);
        bitCount = count;
        in = ip;
        out = op;
    }

    bool Run(); // false when it needs input or output space it does not have
    void RememberOutput();
};

bool Inflate64::State::Run() {
    for (;;) {
        switch (mode) {
        case Mode::BlockHeader: {
            if (!Need(3))
                return false;
            finalBlock = Take(1) != 0;
            const std::uint32_t type = Take(2);
            if (type == 0) {
                // Drops the rest of the current byte. Input enters the buffer in whole bytes, so
                // bitCount & 7 is exactly what is unused of it: 8 bits less the 3 header bits
                // leave 5 to skip.
                Take(bitCount & 7);
                mode = Mode::StoredLengths;
            } else if (type == 1) {
                LoadFixedTables();
                mode = Mode::Symbol;
            } else if (type == 2) {
                mode = Mode::DynamicCounts;
            } else {
                Fail("Deflate64 data has an invalid block type");
            }
            break;
        }
        case Mode::StoredLengths: {
            if (!Need(32))
                return false;
            const std::uint32_t length = Take(16);
            const std::uint32_t complement = Take(16);
            if ((length ^ 0xFFFF) != complement)
                Fail("Deflate64 data has a stored block with a damaged length");
            storedLeft = length;
            mode = Mode::StoredCopy;
            break;
        }
        case Mode::StoredCopy: {
            // Stored bytes begin on a byte boundary, so the bit buffer holds whole bytes.
            while (storedLeft && bitCount && out < outEnd) {
                *out++ = static_cast<std::uint8_t>(Take(8));
                --storedLeft;
            }
            // Buffered bytes come before those at in, so the direct copy has to wait until the
            // buffer is drained; it may not be when the output filled up first.
            if (bitCount == 0) {
                const std::size_t n = std::min({storedLeft, static_cast<std::size_t>(inEnd - in),
                                                static_cast<std::size_t>(outEnd - out)});
                if (n) {
                    std::memcpy(out, in, n);
                    out += n;
                    in += n;
                    storedLeft -= n;
                }
            }
            if (storedLeft)
                return false;
            mode = finalBlock ? Mode::Done : Mode::BlockHeader;
            break;
        }
        case Mode::DynamicCounts: {
            if (!Need(14))
                return false;
            // The ranges are 257 to 288, 1 to 32 and 4 to 19. Only the first can exceed what the
            // format allows; 32 distance codes are valid in Deflate64.
            litLenCount = Take(5) + 257;
            distCount = Take(5) + 1;
            codeLenCount = Take(4) + 4;
            if (litLenCount > kMaxDynamicLitLen)
                Fail("Deflate64 data has too many length codes");
            // Lengths the stream does not send count as zero, and those of an earlier block must
            // not show through.
            codeLenLengths.fill(0);
            lengthsHave = 0;
            mode = Mode::CodeLenLengths;
            break;
        }
        case Mode::CodeLenLengths: {
            while (lengthsHave < codeLenCount) {
                if (!Need(3))
                    return false;
                codeLenLengths[deflate::kCodeLengthOrder[lengthsHave++]] =
                    static_cast<std::uint8_t>(Take(3));
            }
            BuildTable(codeLenLengths.data(), kCodeLenSymbols, kCodeLenRoot,
                       kMeanings.codeLen.data(), codeLenTable.data(), codeLenTable.size(), false,
                       false);
            lengthsHave = 0;
            mode = Mode::CodeLengths;
            break;
        }
        case Mode::CodeLengths: {
            // Both sets of lengths form one sequence, so a repeat may run from the literal/length
            // part into the distances.
            const unsigned total = litLenCount + distCount;
            while (lengthsHave < total) {
                std::uint32_t e;
                if (!PeekSymbol(codeLenTable.data(), kCodeLenRoot, e))
                    return false;
                if (KindOf(e) == kInvalid)
                    Fail("Deflate64 data has an invalid code length code");
                const unsigned symbol = ValueOf(e);
                if (symbol < 16) {
                    Take(CodeLength(e));
                    lengths[lengthsHave++] = static_cast<std::uint8_t>(symbol);
                    continue;
                }
                const unsigned extra = deflate::kRepeatExtra[symbol - 16];
                // Waits for code and repeat bits together before taking either; taking the code
                // first would lose it if the input ended between them.
                if (!Need(CodeLength(e) + extra))
                    return false;
                Take(CodeLength(e));
                const unsigned repeat = deflate::kRepeatBase[symbol - 16] + Take(extra);
                std::uint8_t value = 0;
                // Symbol 16 repeats the previous length; the other two write runs of zeros.
                if (symbol == 16) {
                    if (lengthsHave == 0)
                        Fail("Deflate64 data repeats a code length before the first one");
                    value = lengths[lengthsHave - 1];
                }
                if (repeat > total - lengthsHave)
                    Fail("Deflate64 data repeats code lengths past their end");
                std::fill_n(lengths.begin() + lengthsHave, repeat, value);
                lengthsHave += repeat;
            }
            LoadDynamicTables();
            mode = Mode::Symbol;
            break;
        }
        case Mode::Symbol: {
            // The fast path handles at least one symbol when entered under these conditions, so
            // returning here after it has handed bytes back cannot loop without progress.
            if (inEnd - in >= 16 && out < outEnd) {
                DecodeFast();
                break;
            }
            std::uint32_t e;
            if (!PeekSymbol(litLenTable.data(), kLitLenRoot, e))
                return false;
            switch (KindOf(e)) {
            case kLiteral:
                // Tested before the code is taken, so the literal is decoded again next time. An
                // end of block needs no space and is still handled when the output is full.
                if (out == outEnd)
                    return false;
                Take(CodeLength(e));
                *out++ = static_cast<std::uint8_t>(ValueOf(e));
                break;
            case kLength:
                Take(CodeLength(e));
                // The extra bits are already there: PeekSymbol waited for them along with the
                // code.
                copyLength = ValueOf(e) + Take(ExtraBits(e));
                mode = Mode::Distance;
                break;
            case kEndOfBlock:
                Take(CodeLength(e));
                mode = finalBlock ? Mode::Done : Mode::BlockHeader;
                break;
            default:
                Fail("Deflate64 data has an invalid literal/length code");
            }
            break;
        }
        case Mode::Distance: {
            std::uint32_t e;
            if (!PeekSymbol(distTable.data(), kDistRoot, e))
                return false;
            if (KindOf(e) != kDistance)
                Fail("Deflate64 data has an invalid distance code");
            Take(CodeLength(e));
            copyDistance = ValueOf(e) + Take(ExtraBits(e));
            CheckDistance(copyDistance);
            mode = Mode::Copy;
            break;
        }
        case Mode::Copy:
            // Also reached with a full output, where it copies nothing and the match waits.
            CopyMatch();
            if (copyLength)
                return false;
            mode = Mode::Symbol;
            break;
        case Mode::Done:
            return false;
        case Mode::Broken:
            Fail("Deflate64 data could not be decoded");
        }
    }
}

// Keeps the last 64 KiB of what this call produced for the matches of the next calls.
void Inflate64::State::RememberOutput() {
    std::size_t produced = static_cast<std::size_t>(out - outStart);
    // This call alone fills the window, so older contents are dropped. With windowPos at 0 and a
    // full window, the next byte written replaces the oldest.
    if (produced >= kWindowSize) {
        std::memcpy(window.data(), out - kWindowSize, kWindowSize);
        windowPos = 0;
        windowHave = kWindowSize;
        return;
    }
    const std::uint8_t* src = outStart;
    windowHave = std::min(kWindowSize, windowHave + produced);
    // Appends to the ring, in two pieces when it passes the end.
    while (produced) {
        const std::size_t chunk = std::min(produced, kWindowSize - windowPos);
        std::memcpy(window.data() + windowPos, src, chunk);
        src += chunk;
        produced -= chunk;
        windowPos = (windowPos + chunk) & kWindowMask;
    }
}

Inflate64::Inflate64() : state_(std::make_unique<State>()) {}
Inflate64::~Inflate64() = default;

// Input beyond consumed must be passed again, as decoding may stop early when the output is full
// or the stream ends. After the end, further calls consume and produce nothing and report finished
// again.
Inflate64::Step Inflate64::Decode(const std::uint8_t* input, std::size_t inputSize,
                                  std::uint8_t* output, std::size_t outputSize) {
    State& s = *state_;
    s.in = s.inStart = input;
    s.inEnd = input + inputSize;
    s.out = s.outStart = output;
    s.outEnd = output + outputSize;
    try {
        s.Run();
    } catch (...) {
        // After an exception the bit position and tables may be inconsistent, so later calls throw
        // at once instead of continuing from them.
        s.mode = State::Mode::Broken;
        throw;
    }
    // Must follow Run in the same call, while the output buffer is still at hand; later matches
    // read these bytes only from the window.
    s.RememberOutput();
    Step step;
    step.consumed = static_cast<std::size_t>(s.in - s.inStart);
    step.produced = static_cast<std::size_t>(s.out - s.outStart);
    step.finished = s.mode == State::Mode::Done;
    return step;
}

} // namespace zip
