/*
 * Decodes raw deflate from any bit position where a block starts, into bytes or into 16-bit
 * symbols. In the 16-bit form, a match that reaches before the output writes markers that stand
 * for the unknown history bytes. A caller gives Start a position and SetInput a buffer, then calls
 * Run, which alternates between block headers and block bodies until it needs input, needs room,
 * or meets a boundary or the end. The position, the block state and the two decoding tables live
 * in the object between calls, so a block can be resumed midway with more input or output.
 */
#include "zip/codec/marker_inflate.h"

#include "zip/codec/deflate_tables.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace zip::deflate {

namespace {

// A decoding table's entry: what a code stands for and how many bits it takes. Codes longer than
// the main table's bits go through a second table, found through the main one's entry.
struct Entry {
    std::uint16_t value; // literal byte, length or distance base, or the second table's start
    std::uint8_t length; // bits the code takes
    std::uint8_t kind;   // one of the kinds below, with the extra bits (or second table bits)
};
// The top three bits hold the type and the low five a count, so 0x23 is a length or distance with
// 3 extra bits and 0x64 a second table indexed by 4 bits. A literal is plain zero, which lets the
// decoding loop test for it with one comparison.
constexpr std::uint8_t kLiteral = 0x00;
constexpr std::uint8_t kLength = 0x20; // and the distance's kind
constexpr std::uint8_t kEnd = 0x40;
constexpr std::uint8_t kSub = 0x60;
constexpr std::uint8_t kInvalid = 0x80;
constexpr std::uint8_t kTypeMask = 0xe0;
constexpr std::uint8_t kExtraMask = 0x1f;

constexpr unsigned kLitBits = 11;
constexpr unsigned kDistBits = 8;
// Code length codes have 3-bit lengths, at most 7, so their table never needs a second level.
constexpr unsigned kLengthsBits = 7;
// Each code longer than the main bits owns at most one second table of at most 2^(15 - main bits).
constexpr std::size_t kLitSize = (1u << kLitBits) + kFixedLiteralLengthCodes * 16;
constexpr std::size_t kDistSize = (1u << kDistBits) + kDistance64Codes * 128;

// Both codes share one array because a repeat in the header may run from the literal lengths into
// the distance lengths.
constexpr std::size_t kMaxLengths = kMaxLiteralLengthCodes + kDistanceCodes;

// Reads eight bytes wherever p points, in little-endian order, so that the stream's next bit is
// the lowest one. Callers near the end of the input load bytes beyond it, so the buffer must stay
// readable for eight bytes past its size.
inline std::uint64_t Load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

// n must be below 64, as a full-width shift is undefined. Mask(3) is 7 and Mask(0) is 0, so an
// entry without extra bits adds nothing.
inline std::uint64_t Mask(unsigned n) {
    return (std::uint64_t(1) << n) - 1;
}

// The length field is left 0 here and set by Build. Symbol 257 is the first match length and takes
// slot 0 of the base and extra bit tables.
Entry LiteralInfo(unsigned s) {
    if (s < 256)
        return {std::uint16_t(s), 0, kLiteral};
    if (s == kEndOfBlock)
        return {0, 0, kEnd};
    if (s < 257 + kLengthCodes)
        return {kLengthBase[s - 257], 0, std::uint8_t(kLength | kLengthExtra[s - 257])};
    return {0, 0, kInvalid}; // 286 and 287: only the fixed code has them, and they mean nothing
}

Entry DistanceInfo(unsigned s) {
    if (s < kDistanceCodes)
        return {kDistanceBase[s], 0, std::uint8_t(kLength | kDistanceExtra[s])};
    return {0, 0, kInvalid}; // 30 and 31, in the fixed code
}

Entry LengthsInfo(unsigned s) {
    return {std::uint16_t(s), 0, kLiteral};
}

// Fills table from a code's lengths (already checked: complete, single or empty). Codes not given
// decode to kInvalid.
void Build(Entry* table, std::size_t tableSize, unsigned mainBits, const std::uint8_t* lengths,
           unsigned count, Entry (*info)(unsigned)) {
    // Works in three passes: count the lengths to get the first code of each, size and place the
    // second tables, then write each symbol into every slot whose low bits equal its code.
    const unsigned mainSize = 1u << mainBits;
    std::fill(table, table + mainSize, Entry{0, 1, kInvalid});
    std::array<unsigned, kMaxCodeLength + 1> perLength{};
    for (unsigned s = 0; s < count; ++s)
        ++perLength[lengths[s]];
    // Symbols of length 0 are unused and must not shift the first codes.
    perLength[0] = 0;
    std::array<unsigned, kMaxCodeLength + 1> next{};
    for (unsigned len = 1, code = 0; len <= kMaxCodeLength; ++len) {
        // Canonical numbering: for lengths 2, 1, 3, 3 the first codes are 0 for one bit, 2 for two
        // bits and 6 for three, giving 10, 0, 110 and 111 in symbol order.
        code = (code + perLength[len - 1]) << 1;
        next[len] = code;
    }
    // The longest code under each main index, for the second tables' sizes.
    std::array<std::uint8_t, 1u << kLitBits> longest{};
    // This pass uses up a copy, so that the last pass can hand out the same codes again from next.
    std::array<unsigned, kMaxCodeLength + 1> codes = next;
    bool anyLong = false;
    for (unsigned s = 0; s < count; ++s) {
        const unsigned len = lengths[s];
        if (len == 0)
            continue;
        const unsigned code = codes[len]++;
        if (len > mainBits) {
            // Deflate sends a code from its top bit but is read from the low bit, so the reversed
            // code's low bits are what a lookup sees first.
            const unsigned index = ReverseBits(code, len) & (mainSize - 1);
            longest[index] = std::max<std::uint8_t>(longest[index], std::uint8_t(len));
            anyLong = true;
        }
    }
    if (anyLong) {
        std::size_t used = mainSize;
        for (unsigned index = 0; index < mainSize; ++index) {
            if (!longest[index])
                continue;
            // With 11 main bits and a longest code of 14, the second table gets 8 slots. Shorter
            // codes under the same index are repeated within it.
            const unsigned subBits = longest[index] - mainBits;
            table[index] = {std::uint16_t(used), std::uint8_t(mainBits),
                            std::uint8_t(kSub | subBits)};
            std::fill(table + used, table + used + (std::size_t(1) << subBits),
                      Entry{0, 1, kInvalid});
            used += std::size_t(1) << subBits;
        }
        if (used > tableSize)
            throw std::logic_error("deflate table size");
    }
    for (unsigned s = 0; s < count; ++s) {
        const unsigned len = lengths[s];
        if (len == 0)
            continue;
        const unsigned reversed = ReverseBits(next[len]++, len);
        Entry e = info(s);
        // The whole length, main bits included, even for an entry in a second table: the reader
        // advances once by this amount.
        e.length = std::uint8_t(len);
        if (len <= mainBits) {
            // The bits above the code belong to whatever follows it, so each of their values needs
            // a slot: a 3-bit code fills 256 of 2048.
            for (unsigned i = reversed; i < mainSize; i += 1u << len)
                table[i] = e;
        } else {
            const Entry& sub = table[reversed & (mainSize - 1)];
            const unsigned subBits = sub.kind & kExtraMask;
            // The same filling on the bits beyond the main ones: a 13-bit code under 11 main bits
            // steps by 4, taking 2 slots of 8.
            for (unsigned i = reversed >> mainBits; i < (1u << subBits);
                 i += 1u << (len - mainBits))
                table[sub.value + i] = e;
        }
    }
}

// Bits of the input read one field at a time, never past end.
struct FieldReader {
    const std::uint8_t* data;
    std::uint64_t bit;
    std::uint64_t end;
    bool Take(unsigned n, unsigned& value) {
        // The first test keeps the unsigned subtraction from wrapping. On failure neither bit nor
        // value changes.
        if (bit > end || end - bit < n)
            return false;
        value = unsigned((Load64(data + (bit >> 3)) >> (bit & 7)) & Mask(n));
        bit += n;
        return true;
    }
};

enum class HeaderCheck { kOk, kTruncated, kMalformed };

// A dynamic header after its type bits: the code lengths of both codes into lengths, checked as
// zlib checks them.
HeaderCheck ReadLengths(FieldReader& r, std::uint8_t* lengths, unsigned& literals,
                        unsigned& distances) {
    unsigned hlit, hdist, hclen;
    if (!r.Take(5, hlit) || !r.Take(5, hdist) || !r.Take(4, hclen))
        return HeaderCheck::kTruncated;
    literals = hlit + 257;
    distances = hdist + 1;
    // The five-bit fields can express up to 288 and 32, more than a dynamic block may use.
    if (literals > kMaxLiteralLengthCodes || distances > kDistanceCodes)
        return HeaderCheck::kMalformed;
    // Lengths that are not sent stay 0, which means unused. The ones sent arrive in the order of
    // kCodeLengthOrder, not by symbol.
    std::array<std::uint8_t, kCodeLengthCodes> codeLengths{};
    for (unsigned i = 0; i < hclen + 4; ++i) {
        unsigned v;
        if (!r.Take(3, v))
            return HeaderCheck::kTruncated;
        codeLengths[kCodeLengthOrder[i]] = std::uint8_t(v);
    }
    CodeShape shape;
    // Only a complete code is accepted, so each lookup below finds a real symbol.
    if (CheckCode(codeLengths.data(), codeLengths.size(), shape) != CodeCheck::kComplete)
        return HeaderCheck::kMalformed;
    std::array<Entry, 1u << kLengthsBits> table;
    Build(table.data(), table.size(), kLengthsBits, codeLengths.data(), kCodeLengthCodes,
          &LengthsInfo);
    const unsigned total = literals + distances;
    for (unsigned have = 0; have < total;) {
        if (r.bit > r.end)
            return HeaderCheck::kTruncated;
        // This may look at bits past the end. That does no harm, because the entry's length is
        // checked against what is left before the symbol is used.
        const Entry e = table[(Load64(r.data + (r.bit >> 3)) >> (r.bit & 7)) & Mask(kLengthsBits)];
        if (r.end - r.bit < e.length)
            return HeaderCheck::kTruncated;
        r.bit += e.length;
        const unsigned symbol = e.value;
        if (symbol < 16) {
            lengths[have++] = std::uint8_t(symbol);
            continue;
        }
        unsigned extra;
        if (!r.Take(kRepeatExtra[symbol - 16], extra))
            return HeaderCheck::kTruncated;
        // Symbol 16 repeats the previous length, and the higher ones write a run of zeros. A run
        // must have a predecessor if it copies and must not pass the total, which also keeps the
        // fill inside the array.
        const unsigned repeat = kRepeatBase[symbol - 16] + extra;
        if (symbol == 16 && have == 0)
            return HeaderCheck::kMalformed;
        if (repeat > total - have)
            return HeaderCheck::kMalformed;
        const std::uint8_t value = symbol == 16 ? lengths[have - 1] : 0;
        std::fill(lengths + have, lengths + have + repeat, value);
        have += repeat;
    }
    // Without an end-of-block code the block could never end.
    if (lengths[kEndOfBlock] == 0)
        return HeaderCheck::kMalformed;
    const CodeCheck lit = CheckCode(lengths, literals, shape);
    if (lit != CodeCheck::kComplete && lit != CodeCheck::kSingle)
        return HeaderCheck::kMalformed;
    // An empty distance code passes, as a block of literals alone needs none. Any match in it then
    // meets kInvalid.
    const CodeCheck dist = CheckCode(lengths + literals, distances, shape);
    if (dist == CodeCheck::kOverSubscribed || dist == CodeCheck::kIncomplete)
        return HeaderCheck::kMalformed;
    return HeaderCheck::kOk;
}

// Being noreturn, it can end a case in Header without a break.
[[noreturn]] void Truncated() {
    throw InflateError(InflateError::Kind::Truncated, "ends inside a block");
}

} // namespace

// bit is the position just after the three type bits, and bits is the end of the data counted in
// bits. A header cut short gives false just like a malformed one, and nothing is thrown for
// either.
bool IsDynamicHeader(const std::uint8_t* data, std::uint64_t bit, std::uint64_t bits) {
    FieldReader r{data, bit, bits};
    std::array<std::uint8_t, kMaxLengths> lengths;
    unsigned literals, distances;
    return ReadLengths(r, lengths.data(), literals, distances) == HeaderCheck::kOk;
}

// Overwritten by each block with codes, so the contents must survive between calls while a block
// is unfinished.
struct MarkerInflater::Tables {
    Entry literals[kLitSize];
    Entry distances[kDistSize];
};

MarkerInflater::MarkerInflater() : tables_(std::make_unique<Tables>()) {}
MarkerInflater::~MarkerInflater() = default;

// bit must be the first bit of a block header, counted from the start of the input buffer. The
// input itself is left as it was.
void MarkerInflater::Start(std::uint64_t bit) {
    bit_ = bit;
    state_ = State::Between;
    final_ = false;
    blockEnded_ = false;
    storedLeft_ = 0;
    farthestBack_ = 0;
}

// The position is kept, so data must start at the same stream byte as before, unless Drop has
// accounted for the bytes removed. last decides whether running out means NeedInput or a truncated
// stream.
void MarkerInflater::SetInput(const std::uint8_t* data, std::size_t size, bool last) {
    data_ = data;
    size_ = size;
    last_ = last;
}

// Moves the position to match a buffer whose first bytes were discarded: at bit 8005, dropping
// 1000 bytes leaves bit 5. Only bytes wholly before the position may go, or the subtraction wraps.
void MarkerInflater::Drop(std::size_t bytes) {
    bit_ -= std::uint64_t(bytes) * 8;
}

// Reads through its own position and stores it in bit_ only once the whole header is accepted. It
// cannot resume halfway, which is why RunT waits for kMaxHeaderBytes unless the input is the last.
void MarkerInflater::Header() {
    FieldReader r{data_, bit_, std::uint64_t(size_) * 8};
    unsigned bfinal, type;
    if (!r.Take(1, bfinal) || !r.Take(2, type))
        Truncated();
    final_ = bfinal != 0;
    if (type == 0) {
        // Stored lengths start on a byte boundary: bit 11 moves to 16, while bit 16 stays.
        r.bit = (r.bit + 7) & ~std::uint64_t(7);
        unsigned len, nlen;
        if (!r.Take(16, len) || !r.Take(16, nlen))
            Truncated();
        if (len != (~nlen & 0xffffu))
            throw InflateError(InflateError::Kind::Malformed, "invalid stored block lengths");
        storedLeft_ = len;
        state_ = State::Stored;
    } else if (type == 1) {
        std::array<std::uint8_t, kDistance64Codes> distances;
        // The fixed code's distances all have one length. Its tables are built anew for each fixed
        // block, since a dynamic block may have overwritten them.
        distances.fill(kFixedDistanceLength);
        Build(tables_->literals, kLitSize, kLitBits, kFixedLiteralLengths.data(),
              kFixedLiteralLengthCodes, &LiteralInfo);
        Build(tables_->distances, kDistSize, kDistBits, distances.data(), kDistance64Codes,
              &DistanceInfo);
        state_ = State::Codes;
    } else if (type == 2) {
        std::array<std::uint8_t, kMaxLengths> lengths;
        unsigned literals, distances;
        switch (ReadLengths(r, lengths.data(), literals, distances)) {
        case HeaderCheck::kOk:
            break;
        case HeaderCheck::kTruncated:
            Truncated();
        case HeaderCheck::kMalformed:
            throw InflateError(InflateError::Kind::Malformed, "invalid dynamic block header");
        }
        Build(tables_->literals, kLitSize, kLitBits, lengths.data(), literals, &LiteralInfo);
        Build(tables_->distances, kDistSize, kDistBits, lengths.data() + literals, distances,
              &DistanceInfo);
        state_ = State::Codes;
    } else {
        throw InflateError(InflateError::Kind::Malformed, "invalid block type");
    }
    bit_ = r.bit;
}

// Decodes the body of a block until its end code, or until input or room runs short between two
// symbols. Position and output count are kept in locals and written back on leaving, so a later
// call goes on at the next symbol.
template <class Sym>
void MarkerInflater::Codes(Sym* out, std::size_t& pos, std::size_t cap, Stop& stop) {
    constexpr std::size_t kMaxMatch = 258;
    const Entry* lit = tables_->literals;
    const Entry* dist = tables_->distances;
    const std::uint8_t* data = data_;
    std::uint64_t bit = bit_;
    std::size_t p = pos;
    // Eight bytes loaded at a time give at least 57 bits: a length, a distance and their extra
    // bits take at most 48.
    for (;;) {
        if ((bit >> 3) + 8 > size_) [[unlikely]] {
            if (!last_) {
                stop = Stop::NeedInput;
                break;
            }
            // On the last input, a symbol may have been completed with bits past the end. The
            // round after it finds that here.
            if (bit > std::uint64_t(size_) * 8)
                Truncated();
        }
        // One round writes at most a match of 258 symbols or two literals, so p never passes cap.
        // Wide copies may, into the slack RunT set aside.
        if (cap - p < kMaxMatch) [[unlikely]] {
            stop = Stop::OutputFull;
            break;
        }
        const std::uint64_t bits = Load64(data + (bit >> 3)) >> (bit & 7);
        Entry e = lit[bits & Mask(kLitBits)];
        if ((e.kind & kTypeMask) == kSub)
            e = lit[e.value + ((bits >> kLitBits) & Mask(e.kind & kExtraMask))];
        if (e.kind == kLiteral) {
            out[p++] = Sym(e.value);
            bit += e.length;
            // The bits loaded hold another code (57 - 15 > 15): a second literal is taken
            // here, anything else on the next round.
            const std::uint64_t next = bits >> e.length;
            e = lit[next & Mask(kLitBits)];
            if ((e.kind & kTypeMask) == kSub)
                e = lit[e.value + ((next >> kLitBits) & Mask(e.kind & kExtraMask))];
            if (e.kind == kLiteral) {
                out[p++] = Sym(e.value);
                bit += e.length;
            }
            // If the second code was not a literal, bit still points at it and the next round
            // decodes it again.
            continue;
        }
        if (e.kind == kEnd) {
            bit_ = bit + e.length;
            pos = p;
            if (last_ && bit_ > std::uint64_t(size_) * 8)
                Truncated();
            stop = Stop::Boundary;
            return;
        }
        if (e.kind & kInvalid)
            throw InflateError(InflateError::Kind::Malformed, "invalid literal/length code");
        unsigned used = e.length;
        // A base of 11 with one extra bit that is set gives a length of 12.
        const std::size_t length =
            e.value + std::size_t((bits >> used) & Mask(e.kind & kExtraMask));
        used += e.kind & kExtraMask;
        const std::uint64_t dbits = bits >> used;
        Entry d = dist[dbits & Mask(kDistBits)];
        if ((d.kind & kTypeMask) == kSub)
            d = dist[d.value + ((dbits >> kDistBits) & Mask(d.kind & kExtraMask))];
        if (d.kind & kInvalid)
            throw InflateError(InflateError::Kind::Malformed, "invalid distance code");
        used += d.length;
        const std::size_t distance =
            d.value + std::size_t((bits >> used) & Mask(d.kind & kExtraMask));
        used += d.kind & kExtraMask;
        bit += used;
        Sym* to = out + p;
        // p counts from the start of out, so output of earlier calls in the same buffer is valid
        // history. Only matches starting before it come here.
        if (distance > p) [[unlikely]] {
            if constexpr (sizeof(Sym) == 1) {
                throw InflateError(InflateError::Kind::ReachesBack, "invalid distance");
            } else {
                farthestBack_ = std::max(farthestBack_, distance - p);
                for (std::size_t k = 0; k < length; ++k) {
                    const std::ptrdiff_t from = std::ptrdiff_t(p + k) - std::ptrdiff_t(distance);
                    // With p at 10 and a distance of 15, the first symbol has from at -5 and
                    // becomes the marker for the fifth byte from the end of the history. From k =
                    // 5 on, the match reads real output, which may itself hold markers.
                    to[k] =
                        from < 0 ? Sym(kMarkerBase + std::ptrdiff_t(kHistory) + from) : out[from];
                }
            }
        } else {
            const Sym* from = to - distance;
            // Both are counts of symbols: 16 and 8 for bytes, 8 and 4 for 16-bit symbols. A
            // 17-byte match at distance 16 or more is copied as 32 bytes, and the next symbols
            // overwrite the surplus.
            constexpr std::size_t kWide = 16 / sizeof(Sym), kWord = 8 / sizeof(Sym);
            if (distance >= kWide) {
                // Words never read what this copy has not written yet; the last may run past the
                // match, into the slack.
                for (std::size_t k = 0; k < length; k += kWide)
                    std::memcpy(to + k, from + k, 16);
            } else if (distance >= kWord) {
                for (std::size_t k = 0; k < length; k += kWord)
                    std::memcpy(to + k, from + k, 8);
            } else if (distance == 1) {
                const Sym v = *from;
                for (std::size_t k = 0; k < length; ++k)
                    to[k] = v;
            } else {
                // The source overlaps what is being written, so the order matters: distance 3 and
                // length 5 after "abc" must give "abcab", reading symbols this loop has just
                // written.
                for (std::size_t k = 0; k < length; ++k)
                    to[k] = from[k];
            }
        }
        p += length;
    }
    bit_ = bit;
    pos = p;
}

template <class Sym>
MarkerInflater::Stop MarkerInflater::RunT(Sym* out, std::size_t& pos, std::size_t cap,
                                          std::uint64_t stopBit, bool everyBlock) {
    // Compared as a sum, since cap - kOutputSlack could wrap for a small buffer.
    if (cap < kOutputSlack + pos)
        return Stop::OutputFull;
    cap -= kOutputSlack;
    for (;;) {
        switch (state_) {
        case State::Done:
            return Stop::Final;
        case State::Between:
            // blockEnded_ is cleared so that the next call enters the following block instead of
            // stopping here again. A position at or past stopBit stops every call. The final block
            // leads to Done and so reports Final, not Boundary.
            if ((blockEnded_ && everyBlock) || bit_ >= stopBit) {
                blockEnded_ = false;
                return Stop::Boundary;
            }
            if (!last_ && (bit_ >> 3) + kMaxHeaderBytes > size_)
                return Stop::NeedInput;
            Header();
            break;
        case State::Stored: {
            while (storedLeft_ > 0) {
                const std::size_t at = std::size_t(bit_ >> 3);
                // Header left the position on a byte boundary and whole bytes are taken here, so
                // at is exact. A stored block of length 0 skips the loop.
                const std::size_t n = std::min({storedLeft_, size_ - at, cap - pos});
                if (n == 0) {
                    // Checked first: when room and input run out together, the caller is asked for
                    // room.
                    if (cap == pos)
                        return Stop::OutputFull;
                    if (!last_)
                        return Stop::NeedInput;
                    Truncated();
                }
                if constexpr (sizeof(Sym) == 1)
                    std::memcpy(out + pos, data_ + at, n);
                else
                    std::copy(data_ + at, data_ + at + n, out + pos);
                pos += n;
                bit_ += std::uint64_t(n) * 8;
                storedLeft_ -= n;
            }
            state_ = final_ ? State::Done : State::Between;
            blockEnded_ = true;
            break;
        }
        case State::Codes: {
            Stop stop;
            Codes(out, pos, cap, stop);
            // state_ stays Codes, so the next Run goes on inside this block with the tables
            // already built.
            if (stop != Stop::Boundary)
                return stop;
            state_ = final_ ? State::Done : State::Between;
            blockEnded_ = true;
            break;
        }
        }
    }
}

// Bytes: the history must already be in out before pos, and a match reaching further back throws
// ReachesBack.
MarkerInflater::Stop MarkerInflater::Run(std::uint8_t* out, std::size_t& pos, std::size_t cap,
                                         std::uint64_t stopBit, bool everyBlock) {
    return RunT(out, pos, cap, stopBit, everyBlock);
}

// Symbols: a match reaching before out leaves markers to be replaced once the history is known,
// and farthestBack_ records how far back it went.
MarkerInflater::Stop MarkerInflater::Run(std::uint16_t* out, std::size_t& pos, std::size_t cap,
                                         std::uint64_t stopBit, bool everyBlock) {
    return RunT(out, pos, cap, stopBit, everyBlock);
}

} // namespace zip::deflate
