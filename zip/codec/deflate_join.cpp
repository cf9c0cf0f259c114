#include "zip/codec/deflate_join.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zip {

namespace {

constexpr int kMaxBits = 15;
constexpr std::size_t kTableSize = std::size_t(1) << kMaxBits;

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                         4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                         9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

struct Malformed {};

// Reads bits least significant first, as deflate packs them; reading past the end yields zeros
// and is caught by the position checks.
class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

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
    void Skip(std::size_t n) {
        pos_ += n;
        if (pos_ > size_ * 8)
            throw Malformed{};
    }
    void AlignToByte() { Skip((8 - (pos_ & 7)) & 7); }
    std::size_t Position() const { return pos_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A decoding table indexed by the next 15 bits: (symbol << 4) | code length, 0 where no code
// starts. Codes must be complete, except that literal/length and distance codes may have a single
// symbol (and distances none), as zlib accepts them.
enum class CodeKind { kCodeLengths, kLiterals, kDistances };
void BuildTable(const std::uint8_t* lengths, std::size_t count, std::vector<std::uint16_t>& table,
                CodeKind kind) {
    std::array<int, kMaxBits + 1> perLength{};
    for (std::size_t i = 0; i < count; ++i)
        ++perLength[lengths[i]];
    perLength[0] = 0;
    int left = 1;
    int longest = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
        left = (left << 1) - perLength[len];
        if (left < 0)
            throw Malformed{}; // over-subscribed
        if (perLength[len])
            longest = len;
    }
    if (longest == 0 && kind != CodeKind::kDistances)
        throw Malformed{};
    if (left > 0 && (kind == CodeKind::kCodeLengths || longest > 1))
        throw Malformed{}; // incomplete
    std::array<std::uint32_t, kMaxBits + 2> next{};
    for (int len = 1; len <= kMaxBits; ++len)
        next[len + 1] = (next[len] + perLength[len]) << 1;
    table.assign(kTableSize, 0);
    for (std::size_t symbol = 0; symbol < count; ++symbol) {
        const int len = lengths[symbol];
        if (len == 0)
            continue;
        std::uint32_t code = next[len]++;
        std::uint32_t reversed = 0;
        for (int i = 0; i < len; ++i, code >>= 1)
            reversed = (reversed << 1) | (code & 1);
        const auto entry = static_cast<std::uint16_t>((symbol << 4) | static_cast<unsigned>(len));
        for (std::size_t i = reversed; i < kTableSize; i += std::size_t(1) << len)
            table[i] = entry;
    }
}

unsigned Decode(BitReader& in, const std::vector<std::uint16_t>& table) {
    const std::uint16_t entry = table[in.Peek() & (kTableSize - 1)];
    if (entry == 0)
        throw Malformed{};
    in.Skip(entry & 15);
    return entry >> 4;
}

void ReadDynamicTables(BitReader& in, std::vector<std::uint16_t>& literals,
                       std::vector<std::uint16_t>& distances) {
    const unsigned literalCount = in.Take(5) + 257;
    const unsigned distanceCount = in.Take(5) + 1;
    const unsigned codeLengthCount = in.Take(4) + 4;
    if (literalCount > 286 || distanceCount > 30)
        throw Malformed{};
    std::array<std::uint8_t, 19> codeLengthLengths{};
    for (unsigned i = 0; i < codeLengthCount; ++i)
        codeLengthLengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(in.Take(3));
    std::vector<std::uint16_t> codeLengths;
    BuildTable(codeLengthLengths.data(), codeLengthLengths.size(), codeLengths,
               CodeKind::kCodeLengths);
    std::array<std::uint8_t, 286 + 30> lengths{};
    const unsigned total = literalCount + distanceCount;
    for (unsigned i = 0; i < total;) {
        const unsigned symbol = Decode(in, codeLengths);
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        unsigned repeat;
        std::uint8_t value = 0;
        if (symbol == 16) {
            if (i == 0)
                throw Malformed{};
            value = lengths[i - 1];
            repeat = 3 + in.Take(2);
        } else if (symbol == 17) {
            repeat = 3 + in.Take(3);
        } else {
            repeat = 11 + in.Take(7);
        }
        if (i + repeat > total)
            throw Malformed{};
        for (unsigned r = 0; r < repeat; ++r)
            lengths[i++] = value;
    }
    if (lengths[256] == 0)
        throw Malformed{}; // no end-of-block code
    BuildTable(lengths.data(), literalCount, literals, CodeKind::kLiterals);
    BuildTable(lengths.data() + literalCount, distanceCount, distances, CodeKind::kDistances);
}

void BuildFixedTables(std::vector<std::uint16_t>& literals, std::vector<std::uint16_t>& distances) {
    std::array<std::uint8_t, 288> lengths{};
    for (unsigned i = 0; i < 288; ++i)
        lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    BuildTable(lengths.data(), lengths.size(), literals, CodeKind::kLiterals);
    std::array<std::uint8_t, 32> distanceLengths{};
    distanceLengths.fill(5);
    BuildTable(distanceLengths.data(), distanceLengths.size(), distances, CodeKind::kDistances);
}

// Walks the symbols of one Huffman-coded block; `produced` counts the bytes it stands for. One
// look at the next bits serves a whole symbol: a length code, its extra bits, a distance code
// and its extra bits take at most 48 bits, and a look yields at least 57.
void WalkCodedBlock(BitReader& in, const std::vector<std::uint16_t>& literals,
                    const std::vector<std::uint16_t>& distances, std::uint64_t& produced) {
    for (;;) {
        std::uint64_t bits = in.Peek();
        const std::uint16_t entry = literals[bits & (kTableSize - 1)];
        if (entry == 0)
            throw Malformed{};
        const unsigned symbol = entry >> 4;
        unsigned used = entry & 15;
        if (symbol < 256) {
            in.Skip(used);
            ++produced;
            continue;
        }
        if (symbol == 256) {
            in.Skip(used);
            return;
        }
        if (symbol > 285)
            throw Malformed{};
        bits >>= used;
        const unsigned l = symbol - 257;
        const unsigned length =
            kLengthBase[l] + static_cast<unsigned>(bits & ((1u << kLengthExtra[l]) - 1));
        bits >>= kLengthExtra[l];
        used += kLengthExtra[l];
        const std::uint16_t distanceEntry = distances[bits & (kTableSize - 1)];
        if (distanceEntry == 0)
            throw Malformed{};
        const unsigned d = distanceEntry >> 4;
        if (d >= 30)
            throw Malformed{};
        bits >>= distanceEntry & 15;
        used += distanceEntry & 15;
        const unsigned distance =
            kDistanceBase[d] + static_cast<unsigned>(bits & ((1u << kDistanceExtra[d]) - 1));
        used += kDistanceExtra[d];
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
        std::vector<std::uint16_t> literals, distances;
        std::uint64_t produced = 0;
        for (bool final = false; !final;) {
            const std::size_t header = in.Position();
            final = in.Take(1) != 0;
            const unsigned type = in.Take(2);
            if (type == 0) {
                in.AlignToByte();
                const std::uint32_t length = in.Take(16);
                const std::uint32_t complement = in.Take(16);
                if ((length ^ 0xFFFF) != complement)
                    throw Malformed{};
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
        if ((end + 7) / 8 != stream.size() || produced != expectedSize)
            return false;
    } catch (const Malformed&) {
        return false;
    }
    stream[finalHeader >> 3] &= static_cast<std::uint8_t>(~(1u << (finalHeader & 7)));
    // An empty stored block: three zero header bits, zeros to the byte boundary, 0000 FFFF.
    const std::size_t alignedSize = (end + 3 + 7) / 8;
    stream.resize(alignedSize, 0);
    stream[end >> 3] &= static_cast<std::uint8_t>((1u << (end & 7)) - 1);
    for (std::size_t i = (end >> 3) + 1; i < alignedSize; ++i)
        stream[i] = 0;
    stream.insert(stream.end(), {0x00, 0x00, 0xFF, 0xFF});
    return true;
}

void AppendStoredBlocks(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size,
                        bool final) {
    constexpr std::size_t kMaxStored = 65535;
    out.reserve(out.size() + size + 5 * (size / kMaxStored + 1));
    std::size_t done = 0;
    do {
        const std::size_t n = std::min(kMaxStored, size - done);
        const bool last = done + n == size;
        if (n == 0 && !final)
            break;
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
