#pragma once
// Any one raw deflate stream decoded on several cores, also one without flush points. The input
// is cut into chunks of compressed bytes (fewer where the stream compresses more, so that a
// chunk's output fits its buffer); for each chunk after the first a helper looks for the first
// block start in it (block_finder.h) and decodes from there to the first block boundary at or
// after the next chunk's start, before the history it needs is known: a match reaching before
// the chunk gives markers for the unknown bytes (marker_inflate.h). The calling thread follows
// the stream in order: once the chunk before has ended exactly where the next one's decoding
// began, that chunk is the stream's own and its markers are filled in from the last 32 KiB
// before it; otherwise (a header found by chance, a block the finder cannot see, a chunk too big
// for its buffer) the calling thread decodes that chunk itself, with the history. The first
// chunk is always decoded that way. The chunks taken go to the sink in order through writers
// of the decoding's own, as ChunkedInflate's pieces do (piece_writers.h). The entry's size and
// CRC still judge the result.

#include "zip/codec/chunked_inflate.h"

#include <cstddef>
#include <cstdint>

namespace zip {

struct ParallelInflateOptions : InflateThreads {
    // The most compressed bytes of a chunk. Chunks are made smaller where the stream decodes
    // to more, so that a chunk fills about half its buffer: after the ratio of the stream
    // decoded so far, and before that after expectedRatio (output bytes for each input byte, as
    // the entry declares them; 0: not known).
    std::size_t chunkInput = 1u << 20;
    double expectedRatio = 0;
    // A chunk's output buffer, in bytes (its 16-bit symbols take two each): a chunk that decodes
    // to more is decoded by the calling thread instead.
    std::size_t chunkOutput = 8u << 20;
    // Chunks decoded ahead of the one being followed; 0: the threads at work and two more.
    unsigned window = 0;
    // Once helpers run, the calling thread waits for each chunk to be decoded by one of them
    // rather than decoding a chunk no helper has taken yet itself: which chunks are decoded
    // ahead no longer depends on the threads' timing.
    bool leaveToHelpers = false;
};

// The memory a decoding with that many helpers holds at most.
std::uint64_t ParallelInflateMemory(const ParallelInflateOptions& options, unsigned helpers);

// Decodes the stream into out. Throws InflateError when the data is not deflate, and whatever
// the reader, the sink or checkCancel throw. Input after the final block is not taken.
InflateTotals ParallelInflate(SpanReader& in, OffsetSink& out,
                              const ParallelInflateOptions& options);

} // namespace zip
