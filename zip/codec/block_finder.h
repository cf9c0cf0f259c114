#pragma once
// Finds where a deflate block may start inside a stream, without the stream before it: the first
// bit at which a non-final dynamic block's header passes every check a decoder makes (its counts,
// a complete code length code, valid literal/length and distance codes), or a non-final stored
// block starts (zero padding, a length and its complement). Only candidates: the data can look like
// a header by chance, and a fixed block, or a stored one with other padding, is not found at all.
// What decodes from a candidate counts only once the stream before it is known to end there.

#include <cstdint>
#include <optional>

namespace zip::deflate {

// Decoding from any bit in [first, last] reads the same block: a stored block's header bits and
// padding are zeros, so the header may be taken to start at any of them.
struct BlockStart {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// The first candidate at a bit in [from, to) of data, which holds `bits` bits and is readable for
// kInputPadding bytes more (marker_inflate.h).
std::optional<BlockStart> FindBlockStart(const std::uint8_t* data, std::uint64_t bits,
                                         std::uint64_t from, std::uint64_t to);

} // namespace zip::deflate
