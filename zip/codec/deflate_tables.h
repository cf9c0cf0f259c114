#pragma once
// The tables of deflate and Deflate64 in one copy, and the check of a canonical Huffman code that
// both of our readers of these streams (the Deflate64 decoder and the chunk joiner) build their
// decoding tables after. Deflate64 differs in two places only: length code 285 stands for base 3
// with 16 extra bits (lengths up to 65538) where deflate has 258 with none, and distance codes 30
// and 31 reach back 64 KiB where deflate has no such codes.

#include <array>
#include <cstddef>
#include <cstdint>

namespace zip::deflate {

constexpr unsigned kMaxCodeLength = 15;
constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kLengthCodes = 29;              // symbols 257..285
constexpr unsigned kMaxLiteralLengthCodes = 286;   // that a dynamic header may declare
constexpr unsigned kFixedLiteralLengthCodes = 288; // the fixed code's two unused ones included
constexpr unsigned kDistanceCodes = 30;            // deflate's
constexpr unsigned kDistance64Codes = 32;          // Deflate64's
constexpr unsigned kCodeLengthCodes = 19;

// Length symbols 257..285: the shortest length each stands for, and the extra bits after it.
constexpr std::array<std::uint16_t, kLengthCodes> kLengthBase = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, kLengthCodes> kLengthExtra = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

namespace detail {
template <class T>
constexpr std::array<T, kLengthCodes> WithLastLength(std::array<T, kLengthCodes> table, T last) {
    table.back() = last;
    return table;
}
} // namespace detail

// Deflate64's lengths: the same but for symbol 285, base 3 with 16 extra bits.
constexpr std::array<std::uint16_t, kLengthCodes> kLength64Base =
    detail::WithLastLength<std::uint16_t>(kLengthBase, 3);
constexpr std::array<std::uint8_t, kLengthCodes> kLength64Extra =
    detail::WithLastLength<std::uint8_t>(kLengthExtra, 16);
static_assert(kLengthBase.back() == 258 && kLengthExtra.back() == 0);
static_assert(kLength64Base.back() == 3 && kLength64Extra.back() == 16);

// Distance symbols 0..31: deflate uses the first 30 (kDistanceCodes), Deflate64 all of them.
constexpr std::array<std::uint16_t, kDistance64Codes> kDistanceBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, kDistance64Codes> kDistanceExtra = {
    0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// The order in which a dynamic header sends the code length code's lengths.
constexpr std::array<std::uint8_t, kCodeLengthCodes> kCodeLengthOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
// Code length symbols 16 (the previous length), 17 and 18 (zeros): the shortest run each stands
// for, and the extra bits after it.
constexpr std::array<std::uint8_t, 3> kRepeatBase = {3, 3, 11};
constexpr std::array<std::uint8_t, 3> kRepeatExtra = {2, 3, 7};

// The fixed code: literal/length code lengths, and every distance code 5 bits long.
constexpr std::array<std::uint8_t, kFixedLiteralLengthCodes> kFixedLiteralLengths = [] {
    std::array<std::uint8_t, kFixedLiteralLengthCodes> lengths{};
    for (unsigned s = 0; s < kFixedLiteralLengthCodes; ++s)
        lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    return lengths;
}();
constexpr std::uint8_t kFixedDistanceLength = 5;

// A canonical code as its code lengths give it: how many codes each length has.
struct CodeShape {
    std::array<unsigned, kMaxCodeLength + 1> perLength{}; // perLength[0] stays 0
    unsigned used = 0;                                    // symbols with a code
    unsigned longest = 0;
};

enum class CodeCheck {
    kComplete,
    kSingle,         // one code of one bit: incomplete, but allowed for some codes
    kEmpty,          // no code at all: allowed for distances
    kOverSubscribed, // more codes than the lengths have room for
    kIncomplete,
};

// The shape of the code that lengths (each at most kMaxCodeLength) give count symbols, and
// whether it is a code a decoder can take. Which incomplete codes it takes is the decoder's rule.
constexpr CodeCheck CheckCode(const std::uint8_t* lengths, std::size_t count, CodeShape& shape) {
    shape = CodeShape{};
    for (std::size_t s = 0; s < count; ++s)
        ++shape.perLength[lengths[s]];
    shape.perLength[0] = 0;
    for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
        shape.used += shape.perLength[len];
        if (shape.perLength[len])
            shape.longest = len;
    }
    if (shape.longest == 0)
        return CodeCheck::kEmpty;
    // Codes still free at each length; below zero, the lengths ask for more than there are.
    int left = 1;
    for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
        left = left * 2 - static_cast<int>(shape.perLength[len]);
        if (left < 0)
            return CodeCheck::kOverSubscribed;
    }
    if (left == 0)
        return CodeCheck::kComplete;
    return shape.used == 1 && shape.longest == 1 ? CodeCheck::kSingle : CodeCheck::kIncomplete;
}

// A code's bits in the order deflate sends them: first bit lowest.
constexpr unsigned ReverseBits(unsigned code, unsigned length) {
    unsigned reversed = 0;
    for (unsigned i = 0; i < length; ++i, code >>= 1)
        reversed = (reversed << 1) | (code & 1);
    return reversed;
}

} // namespace zip::deflate
