#pragma once
// Raw deflate through ISA-L's inflate, one stream a decoder, with the CRC-32 of what it produced
// summed on the way. It also tells whether the input so far ended exactly between two blocks,
// which is what lets a stream be cut at its flush points and decoded in pieces.

#include "zip/codec/stream_decoder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

struct inflate_state;

namespace zip {

// Data that is not a deflate stream. what() is a short technical detail.
class InflateError : public std::runtime_error {
public:
    enum class Kind {
        Malformed,   // a bad block, symbol or code
        ReachesBack, // a match refers to bytes before the stream's (or its dictionary's) start
        Truncated,   // the data ends before the final block does
    };
    InflateError(Kind kind, const char* detail) : std::runtime_error(detail), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class IsalInflate {
public:
    // The window of deflate: how much history a match can reach back into.
    static constexpr std::size_t kWindow = 32768;

    IsalInflate();
    ~IsalInflate();
    IsalInflate(const IsalInflate&) = delete;
    IsalInflate& operator=(const IsalInflate&) = delete;

    // Starts a new stream whose matches may reach into the last bytes of dictionary (at most
    // kWindow of them are kept).
    void Reset(const std::uint8_t* dictionary = nullptr, std::size_t size = 0);

    // finished: the final block has ended; what follows it is not taken.
    using Step = DecodeStep;
    // Decodes as much as the buffers allow. Throws InflateError on malformed data; the decoder
    // must be Reset before it is used again. A full output without finished is the caller's to
    // judge (the caller knows the size).
    Step Decode(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                std::size_t outputSize);

    // All input given so far has been taken, the last block has ended on its last byte, nothing
    // is pending for the output and the stream goes on: the next byte starts a block.
    bool AtBlockBoundary() const;

    // The CRC-32 of everything produced since Reset.
    std::uint32_t Crc() const;

private:
    bool Drained() const; // no output held back
    std::unique_ptr<inflate_state> state_;
};

} // namespace zip
