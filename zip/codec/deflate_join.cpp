/*
 * Prepares raw deflate streams for joining and writes stored blocks. No data is decompressed: each
 * block's header is read, its code tables are built and its symbols are walked, only to count the
 * bytes they stand for and to find where the last block starts and ends. One bit reader holds the
 * position that all these steps advance, so they must run in stream order. A broken rule throws a
 * private exception, which the stream editing function turns into false before it has changed a
 * byte.
 */
#include "zip/codec/deflate_join.h"

#include "zip/codec/deflate_tables.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zip {

namespace {

constexpr unsigned kMaxBits = deflate::kMaxCodeLength;
// Plain deflate's lengths and distances: symbol 285 is length 258, distance codes stop at 30.
using deflate::kDistanceBase;
using deflate::kDistanceExtra;
using deflate::kLengthBase;
using deflate::kLengthExtra;

// Carries no detail, since MakeDeflateStreamContinue catches it and just answers false.
struct Malformed {};

// Reads bits least significant first, as deflate packs them; reading past the end yields zeros
// and is caught by the position checks.
class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Leaves the position alone. Near the end the bytes are gathered one by one, because an
    // eight-byte load would run past the buffer.
    std::uint64_t Peek() const {
        const std::size_t byte = pos_ >> 3;
        std::uint64_t v = 0;
        if (byte + 8 <= size_) {
            std::memcpy(&v, data_ + byte, 8);
        } else {
            for (std::size_t i = 0; byte + i < size_ && i < 8; ++i)
                v |= static_cast<std::uint64_t>(data_[byte + i]) << (8 * i);
        }
        return v >> (pos_ & 7);
    }
    std::uint32_t Take(unsigned n) {
        const auto v = static_cast<std::uint32_t>(Peek() & ((std::uint64_t(1) << n) - 1));
        Skip(n);
        return v;
    }
    // Standing exactly at the end is allowed, as a stream may finish on its last bit; one bit more
    // throws. Peek does not report the end, so what it showed counts only once this check has
    // passed.
    void Skip(std::size_t n) {
        pos_ += n;
        if (pos_ > size_ * 8)
            throw Malformed{};
    }
    // From bit 13 this skips 3 bits to 16; the outer mask turns 8 into 0, so an aligned position
    // stays put.
    void AlignToByte() { Skip((8 - (pos_ & 7)) & 7); }
    std::size_t Position() const { return pos_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A decoding table indexed by the next bits, as many as the code's longest code has (a block's
// three tables are filled anew for every block, so they are no larger than the code needs):
// (symbol << 4) | code length, 0 where no code starts. Codes must be complete, except that
// literal/length and distance codes may have a single symbol (and distances none), as zlib
// accepts them.
struct Table {
    std::vector<std::uint16_t> entries;
    std::uint32_t mask = 0;
    std::uint16_t operator[](std::uint64_t bits) const { return entries[bits & mask]; }
};
enum class CodeKind { kCodeLengths, kLiterals, kDistances };
void BuildTable(const std::uint8_t* lengths, std::size_t count, Table& table, CodeKind kind) {
    deflate::CodeShape shape;
    switch (deflate::CheckCode(lengths, count, shape)) {
    case deflate::CodeCheck::kComplete:
        break;
    case deflate::CodeCheck::kEmpty:
        if (kind != CodeKind::kDistances)
            throw Malformed{};
        break;
    case deflate::CodeCheck::kSingle:
        if (kind == CodeKind::kCodeLengths)
            throw Malformed{};
        break;
    case deflate::CodeCheck::kOverSubscribed:
    case deflate::CodeCheck::kIncomplete:
        throw Malformed{};
    }
    // The loop below writes next[len + 1], up to index 16, hence two more entries than the longest
    // length.
    std::array<std::uint32_t, kMaxBits + 2> next{};
    unsigned longest = 1;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
        // The first canonical code of each length. Lengths 1, 2, 2 give next[1] = 0 and next[2] =
        // (0 + 1) << 1 = 2, so the codes are 0, 10 and 11.
        next[len + 1] = (next[len] + shape.perLength[len]) << 1;
        if (shape.perLength[len] != 0)
            longest = len;
    }
    const std::size_t size = std::size_t(1) << longest;
    table.mask = static_cast<std::uint32_t>(size - 1);
    // Zeroing matters because the tables are reused from block to block, and because a single or
    // empty code leaves entries that must be refused when met.
    table.entries.assign(size, 0);
    for (std::size_t symbol = 0; symbol < count; ++symbol) {
        const unsigned len = lengths[symbol];
        if (len == 0)
            continue;
        const std::uint32_t reversed = deflate::ReverseBits(next[len]++, len);
        const auto entry = static_cast<std::uint16_t>((symbol << 4) | static_cast<unsigned>(len));
        // The bits above a short code belong to whatever follows it, so every index ending in the
        // code gets the entry. In a table of 4, the one-bit code 0 fills entries 0 and 2.
        for (std::size_t i = reversed; i < size; i += std::size_t(1) << len)
            table.entries[i] = entry;
    }
}

unsigned Decode(BitReader& in, const Table& table) {
    const std::uint16_t entry = table[in.Peek()];
    if (entry == 0)
        throw Malformed{};
    in.Skip(entry & 15);
    return entry >> 4;
}

void ReadDynamicTables(BitReader& in, Table& literals, Table& distances) {
    const unsigned literalCount = in.Take(5) + 257;
    const unsigned distanceCount = in.Take(5) + 1;
    const unsigned codeLengthCount = in.Take(4) + 4;
    // The five-bit fields can declare up to 288 and 32 codes, more than a dynamic block may have.
    if (literalCount > deflate::kMaxLiteralLengthCodes || distanceCount > deflate::kDistanceCodes)
        throw Malformed{};
    std::array<std::uint8_t, deflate::kCodeLengthCodes> codeLengthLengths{};
    for (unsigned i = 0; i < codeLengthCount; ++i)
        codeLengthLengths[deflate::kCodeLengthOrder[i]] = static_cast<std::uint8_t>(in.Take(3));
    Table codeLengths;
    BuildTable(codeLengthLengths.data(), codeLengthLengths.size(), codeLengths,
               CodeKind::kCodeLengths);
    // Both codes share one array because a repeat may start in the literal/length part and run on
    // into the distances.
    std::array<std::uint8_t, deflate::kMaxLiteralLengthCodes + deflate::kDistanceCodes> lengths{};
    const unsigned total = literalCount + distanceCount;
    for (unsigned i = 0; i < total;) {
        const unsigned symbol = Decode(in, codeLengths);
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        std::uint8_t value = 0;
        if (symbol == 16) {
            if (i == 0)
                throw Malformed{};
            value = lengths[i - 1];
        }
        // Symbol 16 repeats the previous length 3 to 6 times; 17 and 18 give 3 to 10 and 11 to 138
        // zeros.
        const unsigned repeat =
            deflate::kRepeatBase[symbol - 16] + in.Take(deflate::kRepeatExtra[symbol - 16]);
        if (i + repeat > total)
            throw Malformed{};
        for (unsigned r = 0; r < repeat; ++r)
            lengths[i++] = value;
    }
    if (lengths[deflate::kEndOfBlock] == 0)
        throw Malformed{}; // no end-of-block code
    BuildTable(lengths.data(), literalCount, literals, CodeKind::kLiterals);
    BuildTable(lengths.data() + literalCount, distanceCount, distances, CodeKind::kDistances);
}

void BuildFixedTables(Table& literals, Table& distances) {
    BuildTable(deflate::kFixedLiteralLengths.data(), deflate::kFixedLiteralLengths.size(), literals,
               CodeKind::kLiterals);
    // All 32 codes are needed to make the five-bit code complete: with 30, BuildTable would refuse
    // it. WalkCodedBlock rejects the two extra ones if they occur.
    std::array<std::uint8_t, deflate::kDistance64Codes> distanceLengths{};
    distanceLengths.fill(deflate::kFixedDistanceLength);
    BuildTable(distanceLengths.data(), distanceLengths.size(), distances, CodeKind::kDistances);
}

// Walks the symbols of one Huffman-coded block; `produced` counts the bytes it stands for. One
// look at the next bits serves a whole symbol: a length code, its extra bits, a distance code
// and its extra bits take at most 48 bits, and a look yields at least 57.
void WalkCodedBlock(BitReader& in, const Table& literals, const Table& distances,
                    std::uint64_t& produced) {
    for (;;) {
        std::uint64_t bits = in.Peek();
        const std::uint16_t entry = literals[bits];
        if (entry == 0)
            throw Malformed{};
        const unsigned symbol = entry >> 4;
        unsigned used = entry & 15;
        if (symbol < deflate::kEndOfBlock) {
            in.Skip(used);
            ++produced;
            continue;
        }
        if (symbol == deflate::kEndOfBlock) {
            in.Skip(used);
            return;
        }
        // The fixed code also has symbols 286 and 287, which would index past the length tables.
        if (symbol > deflate::kEndOfBlock + deflate::kLengthCodes)
            throw Malformed{};
        bits >>= used;
        const unsigned l = symbol - deflate::kEndOfBlock - 1;
        // Symbol 266 gives l = 9, base 13 and one extra bit, so the length is 13 or 14.
        const unsigned length =
            kLengthBase[l] + static_cast<unsigned>(bits & ((1u << kLengthExtra[l]) - 1));
        bits >>= kLengthExtra[l];
        used += kLengthExtra[l];
        const std::uint16_t distanceEntry = distances[bits];
        if (distanceEntry == 0)
            throw Malformed{};
        const unsigned d = distanceEntry >> 4;
        if (d >= deflate::kDistanceCodes)
            throw Malformed{}; // Deflate64's codes 30 and 31
        bits >>= distanceEntry & 15;
        used += distanceEntry & 15;
        const unsigned distance =
            kDistanceBase[d] + static_cast<unsigned>(bits & ((1u << kDistanceExtra[d]) - 1));
        used += kDistanceExtra[d];
        // The position moves once for the whole match, so a match cut off by the end of the data
        // throws here before it is counted.
        in.Skip(used);
        // A stream that stands alone refers to nothing before its start: joined to another,
        // such a reference would silently read the other stream's data.
        if (distance > produced)
            throw Malformed{};
        produced += length;
    }
}

} // namespace

bool MakeDeflateStreamContinue(std::vector<std::uint8_t>& stream, std::uint64_t expectedSize) {
    std::size_t finalHeader = 0;
    std::size_t end = 0;
    try {
        BitReader in(stream.data(), stream.size());
        Table literals, distances;
        std::uint64_t produced = 0;
        for (bool final = false; !final;) {
            // Noted before the final bit is read, since that very bit is cleared later.
            const std::size_t header = in.Position();
            final = in.Take(1) != 0;
            const unsigned type = in.Take(2);
            if (type == 0) {
                in.AlignToByte();
                const std::uint32_t length = in.Take(16);
                const std::uint32_t complement = in.Take(16);
                if ((length ^ 0xFFFF) != complement)
                    throw Malformed{};
                // The stored bytes are stepped over unread; a length beyond the data throws.
                in.Skip(std::size_t(length) * 8);
                produced += length;
            } else if (type == 1 || type == 2) {
                if (type == 1)
                    BuildFixedTables(literals, distances);
                else
                    ReadDynamicTables(in, literals, distances);
                WalkCodedBlock(in, literals, distances, produced);
            } else {
                throw Malformed{};
            }
            if (final)
                finalHeader = header;
        }
        end = in.Position();
        // The last used bit must lie in the last byte, so trailing bytes are refused.
        if ((end + 7) / 8 != stream.size() || produced != expectedSize)
            return false;
    } catch (const Malformed&) {
        return false;
    }
    // A header at bit 21 means bit 5 of byte 2.
    stream[finalHeader >> 3] &= static_cast<std::uint8_t>(~(1u << (finalHeader & 7)));
    // An empty stored block: three zero header bits, zeros to the byte boundary, 0000 FFFF.
    const std::size_t alignedSize = (end + 3 + 7) / 8;
    // With end = 20 the three header bits fit and the size stays 3 bytes; with end = 22 they reach
    // bit 24 and a fourth byte is added.
    stream.resize(alignedSize, 0);
    // The unused bits after the final block may hold anything, but here they become the new
    // block's header and padding, so they must be zero.
    stream[end >> 3] &= static_cast<std::uint8_t>((1u << (end & 7)) - 1);
    for (std::size_t i = (end >> 3) + 1; i < alignedSize; ++i)
        stream[i] = 0;
    stream.insert(stream.end(), {0x00, 0x00, 0xFF, 0xFF});
    return true;
}

// Each block starts with a whole header byte, so out must already end on a byte boundary. 70000
// bytes become blocks of 65535 and 4465, with 5 bytes of header each.
void AppendStoredBlocks(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size,
                        bool final) {
    constexpr std::size_t kMaxStored = 65535;
    out.reserve(out.size() + size + 5 * (size / kMaxStored + 1));
    std::size_t done = 0;
    do {
        const std::size_t n = std::min(kMaxStored, size - done);
        const bool last = done + n == size;
        // Only empty input gets here with n = 0; when final is set, it still yields one empty
        // final block to end the stream.
        if (n == 0 && !final)
            break;
        // The two type bits are zero for a stored block, so the byte is just the final flag.
        out.push_back(final && last ? 1 : 0);
        out.push_back(static_cast<std::uint8_t>(n));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(~n));
        out.push_back(static_cast<std::uint8_t>(~n >> 8));
        out.insert(out.end(), data + done, data + done + n);
        done += n;
    } while (done < size);
}

} // namespace zip
