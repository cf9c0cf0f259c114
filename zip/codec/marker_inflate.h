#pragma once
// A deflate decoder that starts at any bit of a stream and stops between blocks: what decoding one
// stream in pieces on several cores needs (parallel_inflate.h). A piece whose history is not known
// yet is decoded into 16-bit symbols: bytes, and markers that stand for a byte of the 32 KiB before
// the piece, filled in once that history is known. With a history given it decodes into bytes.
// It takes exactly the streams zlib takes: the same checks of every header, code and distance, so
// that what it decodes is what zlib decodes.

#include "zip/codec/isal_inflate.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zip::deflate {

constexpr std::size_t kHistory = 32768;
// Symbol kMarkerBase + i (i < kHistory) stands for the byte kHistory - i before the piece's start.
constexpr std::uint16_t kMarkerBase = 256;
// Bytes after the input's end that the decoder may read (and the caller keeps readable): it loads
// eight bytes at a time.
constexpr std::size_t kInputPadding = 16;
// Room the decoder leaves free at the end of its output: a match is copied in words.
constexpr std::size_t kOutputSlack = 16;
// The longest a dynamic block's header can be, in bytes, with room to spare.
constexpr std::size_t kMaxHeaderBytes = 1024;

// Checks that a dynamic block's header starts at bit (after its three type bits) of data, which has
// `bits` bits: its counts, its code length code and its literal/length and distance codes as zlib
// checks them. False on the first check that fails (or when the header runs past the bits).
// Throws nothing: the block finder tries it at every bit.
bool IsDynamicHeader(const std::uint8_t* data, std::uint64_t bit, std::uint64_t bits);

class MarkerInflater {
public:
    enum class Stop {
        Boundary,   // between two blocks, at or after the stop bit
        Final,      // the final block has ended
        OutputFull, // room for less than a match; the caller makes room and calls again
        NeedInput,  // too few bytes left to go on safely; the caller gives more and calls again
    };

    MarkerInflater();
    ~MarkerInflater();
    MarkerInflater(const MarkerInflater&) = delete;
    MarkerInflater& operator=(const MarkerInflater&) = delete;

    // Starts between two blocks at bit of the input.
    void Start(std::uint64_t bit);
    // The input: size bytes, with kInputPadding readable bytes after them. last: the stream's data
    // ends there. Bit positions count from data[0]; SetInput may give the same bytes at another
    // address, with more after them.
    void SetInput(const std::uint8_t* data, std::size_t size, bool last);
    // The input now starts `bytes` later than before (the caller dropped what was taken).
    void Drop(std::size_t bytes);
    std::uint64_t Bit() const { return bit_; }

    // Decodes into out[pos, cap - kOutputSlack), moving pos on, until the first boundary between
    // blocks at or after stopBit (at once, between blocks already there), or after every block
    // with everyBlock. Bytes: a match may reach back to out[0] only (the history, if any, is the
    // start of out). Symbols: a match reaching before out[0] gives markers. Throws InflateError.
    Stop Run(std::uint8_t* out, std::size_t& pos, std::size_t cap, std::uint64_t stopBit,
             bool everyBlock = false);
    Stop Run(std::uint16_t* out, std::size_t& pos, std::size_t cap, std::uint64_t stopBit,
             bool everyBlock = false);

    // The farthest before out[0] that a match has reached since Start (16-bit output only).
    std::size_t FarthestBack() const { return farthestBack_; }

private:
    struct Tables;
    template <class Sym>
    Stop RunT(Sym* out, std::size_t& pos, std::size_t cap, std::uint64_t stopBit, bool everyBlock);
    template <class Sym> void Codes(Sym* out, std::size_t& pos, std::size_t cap, Stop& stop);
    void Header();

    enum class State { Between, Codes, Stored, Done };
    std::unique_ptr<Tables> tables_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool last_ = false;
    std::uint64_t bit_ = 0;
    State state_ = State::Between;
    bool final_ = false;      // the block being decoded is the final one
    bool blockEnded_ = false; // a block ended since the last return at a boundary
    std::size_t storedLeft_ = 0;
    std::size_t farthestBack_ = 0;
};

} // namespace zip::deflate
