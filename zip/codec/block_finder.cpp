#include "zip/codec/block_finder.h"

#include "zip/codec/marker_inflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace zip::deflate {

namespace {

inline std::uint64_t BitsAt(const std::uint8_t* data, std::uint64_t bit) {
    std::uint64_t v;
    std::memcpy(&v, data + (bit >> 3), sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v >> (bit & 7);
}

constexpr std::uint8_t kDynamic = 1, kStored = 2;
// What may start at a bit, by the 13 bits read from it: a block that is not final, of type 0
// (stored) or 2 (dynamic, with at most 286 literal/length and 30 distance codes).
constexpr auto kStartKinds = [] {
    std::array<std::uint8_t, 1u << 13> kinds{};
    for (unsigned v = 0; v < kinds.size(); ++v) {
        if ((v & 7) == 0)
            kinds[v] = kStored;
        else if ((v & 7) == 4 && ((v >> 3) & 31) <= 29 && ((v >> 8) & 31) <= 29)
            kinds[v] = kDynamic;
    }
    return kinds;
}();

// The Kraft sums, in 1/128ths, of four 3-bit code lengths (0: no code).
constexpr auto kKraft4 = [] {
    std::array<std::uint16_t, 1u << 12> sums{};
    for (unsigned v = 0; v < sums.size(); ++v)
        for (unsigned i = 0; i < 4; ++i) {
            const unsigned len = (v >> (3 * i)) & 7;
            sums[v] = std::uint16_t(sums[v] + (len ? 128u >> len : 0));
        }
    return sums;
}();

// A stored block's header at bit, taken as the first of its run of zeros: the three header bits
// and the padding up to the byte are zeros, the length's complement follows it.
std::optional<BlockStart> StoredAt(const std::uint8_t* data, std::uint64_t bits, std::uint64_t from,
                                   std::uint64_t bit) {
    const std::uint64_t aligned = (bit + 3 + 7) & ~std::uint64_t(7);
    if (aligned + 32 > bits)
        return std::nullopt;
    const unsigned zeros = unsigned(aligned - bit);
    if (BitsAt(data, bit) & ((std::uint64_t(1) << zeros) - 1))
        return std::nullopt;
    // The earliest bit of that run: a header one bit earlier would read the same block.
    if (bit > from && zeros < 10 && !(BitsAt(data, bit - 1) & 1))
        return std::nullopt;
    const std::uint8_t* p = data + (aligned >> 3);
    const unsigned len = unsigned(p[0]) | unsigned(p[1]) << 8;
    const unsigned nlen = unsigned(p[2]) | unsigned(p[3]) << 8;
    if (len != (~nlen & 0xffffu))
        return std::nullopt;
    return BlockStart{bit, aligned - 3};
}

} // namespace

std::optional<BlockStart> FindBlockStart(const std::uint8_t* data, std::uint64_t bits,
                                         std::uint64_t from, std::uint64_t to) {
    to = std::min(to, bits);
    for (std::uint64_t bit = from; bit < to; ++bit) {
        const std::uint64_t v = BitsAt(data, bit);
        const std::uint8_t kind = kStartKinds[v & (kStartKinds.size() - 1)];
        if (kind == 0) [[likely]]
            continue;
        if (kind == kStored) {
            if (auto found = StoredAt(data, bits, from, bit))
                return found;
            continue;
        }
        // The code length code must be complete (its Kraft sum in 1/128ths exactly 128): a sum
        // over its 3-bit lengths, four at a time, rules out most bits before the full check.
        const unsigned count = unsigned((v >> 13) & 15) + 4;
        const std::uint64_t lengths =
            BitsAt(data, bit + 17) & ((std::uint64_t(1) << (3 * count)) - 1);
        const unsigned sum = kKraft4[lengths & 0xfff] + kKraft4[(lengths >> 12) & 0xfff] +
                             kKraft4[(lengths >> 24) & 0xfff] + kKraft4[(lengths >> 36) & 0xfff] +
                             kKraft4[(lengths >> 48) & 0xfff];
        if (sum == 128 && IsDynamicHeader(data, bit + 3, bits))
            return BlockStart{bit, bit};
    }
    return std::nullopt;
}

} // namespace zip::deflate
