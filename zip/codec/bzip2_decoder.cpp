/*
 * Decodes one bzip2 stream piece by piece, with libbz2 keeping its position between calls. The
 * constructor sets up the library's state, Decode moves it forward through the caller's buffers,
 * and the destructor frees it. The end of the stream and a failure are both remembered, so later
 * calls repeat that outcome without entering the library again.
 */
#include "zip/codec/bzip2_decoder.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <new>

namespace zip {

namespace {

// libbz2 counts in unsigned int: larger buffers are taken in pieces.
constexpr std::size_t kMaxPiece = UINT_MAX;

const char* Words(int result) {
    switch (result) {
    case BZ_DATA_ERROR_MAGIC:
        return "bzip2: not a bzip2 stream";
    case BZ_DATA_ERROR:
        return "bzip2: damaged data";
    default:
        return "bzip2: decoder error";
    }
}

} // namespace

struct Bzip2Decoder::State {
    bz_stream stream{};
};

Bzip2Decoder::Bzip2Decoder() : state_(std::make_unique<State>()) {
    const int result = BZ2_bzDecompressInit(&state_->stream, 0, 0);
    if (result == BZ_MEM_ERROR)
        throw std::bad_alloc();
    if (result != BZ_OK)
        throw StreamError(StreamError::Kind::Corrupt, Words(result));
}

Bzip2Decoder::~Bzip2Decoder() {
    BZ2_bzDecompressEnd(&state_->stream);
}

// Runs until the output is full, the stream ends or a round makes no progress. Input after the
// stream's end is left out of consumed, so the caller can tell where the stream stopped.
DecodeStep Bzip2Decoder::Decode(const std::uint8_t* input, std::size_t inputSize,
                                std::uint8_t* output, std::size_t outputSize) {
    if (failed_)
        throw StreamError(StreamError::Kind::Corrupt, failed_);
    DecodeStep step;
    step.finished = finished_;
    bz_stream& s = state_->stream;
    while (!step.finished && (step.produced < outputSize)) {
        // A 5 GiB input, for example, goes in as 4,294,967,295 bytes and then 1,073,741,825.
        const std::size_t inPiece = std::min(inputSize - step.consumed, kMaxPiece);
        const std::size_t outPiece = std::min(outputSize - step.produced, kMaxPiece);
        // libbz2 declares next_in without const but only reads through it.
        s.next_in = const_cast<char*>(reinterpret_cast<const char*>(input + step.consumed));
        s.avail_in = unsigned(inPiece);
        s.next_out = reinterpret_cast<char*>(output + step.produced);
        s.avail_out = unsigned(outPiece);
        const int result = BZ2_bzDecompress(&s);
        // The library lowers both avail counts as it works, so the differences are what this round
        // used and wrote.
        const std::size_t took = inPiece - s.avail_in, gave = outPiece - s.avail_out;
        step.consumed += took;
        step.produced += gave;
        if (result == BZ_STREAM_END) {
            finished_ = step.finished = true;
        } else if (result == BZ_MEM_ERROR) {
            // Set before throwing, so a later call stops at the top instead of resuming a broken
            // state.
            failed_ = "bzip2: out of memory";
            throw std::bad_alloc();
        } else if (result != BZ_OK) {
            failed_ = Words(result);
            throw StreamError(StreamError::Kind::Corrupt, failed_);
        } else if (took == 0 && gave == 0) {
            break; // no input left, or the caller judges a stall
        }
    }
    return step;
}

} // namespace zip
