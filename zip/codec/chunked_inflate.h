#pragma once
// One raw deflate stream decoded on several cores. A stream that restarts its dictionary at
// flush points (independent chunks joined by byte-aligned empty stored blocks, 00 00 FF FF, as
// our writer and pigz --independent make them) can be cut after any such block: each piece then
// decodes on its own. The marks are only candidates (the same four bytes can stand inside the
// data), so a piece counts only when the piece before it ended exactly there and it never
// reaches back before its own start; any doubt, and that stretch is decoded in order with the
// history before it. A stream without marks is simply decoded in order, on one core.
// The decoded pieces are given to the sink by a few threads of the decoding's own, in order,
// while the others decode; each thread is woken only for what it waits for (a piece to decode,
// room in the window, a piece to write).

#include "zip/codec/span_io.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace zip {

class MemoryBudget;
class WorkerPool;

// What a decoding on several cores is given besides its stream (ChunkedInflate and
// ParallelInflate alike).
struct InflateThreads {
    // Helpers beside the calling thread, each started only on a worker of the pool that is idle
    // (none: the process's pool), so that a big entry gathers the cores as the smaller ones end.
    unsigned maxHelpers = 0;
    WorkerPool* pool = nullptr;
    // Called on the calling thread between pieces of work (and while it waits for memory);
    // throws to stop.
    std::function<void()> checkCancel;
    // Where the pieces' buffers are reserved from (none: the process's budget): the calling
    // thread waits for what it needs alone, then each helper is started only with the room for
    // its share of the window, taken without waiting, so that helpers never wait for memory
    // and decodings side by side hold no more than the budget however many start at once.
    MemoryBudget* budget = nullptr;
    // Threads of the decoding's own that give the decoded pieces to the sink, in order, while
    // the others decode. A file system takes one file's writes one at a time, so more writers
    // only queue there; two overlap one's copying into the file with the other's wait for the
    // disk (at least one).
    unsigned writers = 2;
    // Called on a writer, without the decoding's lock, each time every piece handed to the
    // writers is written and a writer waits for the next: lets a test act while they wait.
    std::function<void()> writersIdle;
};

struct ChunkedInflateOptions : InflateThreads {
    // A piece ends at the first mark after this much input ...
    std::size_t pieceInput = 256u << 10;
    // ... and without a mark, after this much, then decoded in order.
    std::size_t maxPieceInput = 4u << 20;
    // A piece that decodes to more is decoded in order (this bounds each piece's buffer).
    std::size_t maxPieceOutput = 8u << 20;
    // Pieces decoded ahead of the one being written; 0: twice the threads at work (the caller
    // and the helpers started so far), at most 24.
    unsigned window = 0;
};

struct InflateTotals {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;     // CRC-32 of all the output
    std::uint64_t inOrder = 0; // of size, what was decoded in order rather than piece by piece
};

// The memory a decoding of inputSize bytes with that many helpers holds at most: its window of
// pieces' output and each thread's piece of input, with the calling thread's buffers for
// decoding in order.
std::uint64_t ChunkedInflateMemory(const ChunkedInflateOptions& options, unsigned helpers,
                                   std::uint64_t inputSize);

// Whether a flush mark stands in the stream's first `within` bytes: a stream of ours, or of
// pigz --independent, has one every chunk; one without marks is for ParallelInflate.
bool HasFlushMarks(SpanReader& in, std::uint64_t within);

// Decodes the stream into out. Throws InflateError when the data is not deflate, and whatever
// the reader, the sink or checkCancel throw. Input after the final block is not read.
InflateTotals ChunkedInflate(SpanReader& in, OffsetSink& out, const ChunkedInflateOptions& options);

} // namespace zip
