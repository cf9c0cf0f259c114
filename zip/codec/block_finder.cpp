#include "zip/codec/block_finder.h"

#include "zip/codec/marker_inflate.h"

#include <algorithm>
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
        // Not final, and of type 0 (stored) or 2 (dynamic), the first bits read.
        if ((v & 7) == 0) {
            if (auto found = StoredAt(data, bits, from, bit))
                return found;
        } else if ((v & 7) == 4) {
            // At most 286 literal/length and 30 distance codes.
            if (((v >> 3) & 31) > 29 || ((v >> 8) & 31) > 29)
                continue;
            // The code length code must be complete (its Kraft sum in 1/128ths exactly 128):
            // a quick sum over its 3-bit lengths rules out most bits before the full check.
            const unsigned count = unsigned((v >> 13) & 15) + 4;
            const std::uint64_t lengths = BitsAt(data, bit + 17);
            unsigned sum = 0;
            for (unsigned i = 0; i < count; ++i) {
                const unsigned len = unsigned(lengths >> (3 * i)) & 7;
                sum += len ? 128u >> len : 0;
            }
            if (sum != 128)
                continue;
            if (IsDynamicHeader(data, bit + 3, bits))
                return BlockStart{bit, bit};
        }
    }
    return std::nullopt;
}

} // namespace zip::deflate
