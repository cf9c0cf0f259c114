#pragma once
// The compression pipeline: the plan's files cut into units (whole small files, 1 MiB chunks of
// large ones), compressed on the job's worker pool and handed to the archive writer in order,
// with memory bounded however large the files are.

#include "zip/job_context.h"
#include "zip/worker_pool.h"
#include "zip/write/source_walk.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

namespace zip::writer {

// Files up to this size are deflated whole; larger ones in chunks that each core can take. A
// worker's buffers are as large as its largest unit, so units stay small.
constexpr std::uint64_t kWholeFileLimit = 1u << 20;
constexpr std::uint32_t kChunkSize = 1u << 20;
// Input bytes taken by workers and not yet written to the archive: bounds memory whatever the
// sizes of the files.
constexpr std::uint64_t kBytesInFlight = 32u << 20;
// Units taken by workers and not yet written: the size of the ring they live in.
constexpr std::size_t kUnitsAhead = 16384;

// One piece of compression work: a whole file or one chunk of a large one. Units live in a ring
// of kUnitsAhead slots, reused as the archive writer is done with them.
struct Unit {
    // What to do, set by the worker that takes the unit.
    std::size_t entry = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool chunked = false;
    bool last = false;
    // k + 1 once unit k has its results: the slot's earlier unit does not count.
    std::atomic<std::size_t> doneTag{0};
    // The results, set by that worker before doneTag.
    bool stored = false;
    std::uint32_t crc = 0;
    std::vector<std::uint8_t> data;
    std::exception_ptr error;
};

// Compresses the units on worker threads, in order, at most a window ahead of the archive writer.
// The units are made from the plan as workers take them. The threads are the pool's, shared with
// every other job: a worker gives its thread back when the window is full (parked), and after a
// batch when other work waits for a thread.
//
// The handshake, between the one writer thread (Await, Release) and the workers (Work):
// - Workers take units under mutex_: the cursor, next_, exhausted_ and the slot's task fields are
//   written only there. Each then compresses its units without the lock.
// - doneTag publishes a unit's results to the writer; consumed_ publishes a slot back to the
//   workers once the writer has dropped its data. inFlight_ counts the bytes between the two:
//   workers add under mutex_, the writer subtracts without it.
// - Besides a worker's taking of units, neither side takes the lock unless one of them waits.
//   The writer stores awaited_ before it checks doneTag, a worker stores doneTag before it loads
//   awaited_; a worker counts itself in parkedWorkers_ before it checks consumed_ and inFlight_
//   again, the writer changes those before it loads parkedWorkers_. The atomics are sequentially
//   consistent, so of each pair one side sees the other's store, and no waiter is forgotten:
//   the writer is woken by the worker of its unit, a parked worker started again by the writer
//   once there is room for a batch or nothing is in flight.
// - A worker parks only between batches, so every unit taken is compressed: the writer never
//   waits for a unit that no worker holds, and with nothing in flight it starts a worker.
// - Whoever wakes a sleeper takes and drops mutex_ first: the sleeper checks under the lock and
//   sleeps releasing it, so it cannot be between the two when the notice comes.
// - The writer reads next_ and exhausted_ without the lock only to choose when to wake a worker.
class Pipeline {
public:
    Pipeline(const Plan& plan, JobContext& ctx, int level, unsigned threads);
    ~Pipeline();

    void Stop();

    // Waits until unit k is compressed; throws its error, or Cancelled.
    Unit& Await(std::size_t k);

    // The writer is done with unit k: its memory and its slot go back to the window.
    void Release(std::size_t k);

private:
    static constexpr std::size_t kNone = ~std::size_t(0);
    // Small files are taken a batch at a time, so that the lock is not the bottleneck.
    static constexpr std::size_t kBatchUnits = 64;
    static constexpr std::uint64_t kBatchBytes = 1u << 20;

    // The plan's walk into units, under mutex_.
    void SkipFolders();
    std::uint32_t NextLength() const;
    void Take(std::size_t k);

    bool RoomFor(std::size_t k, std::uint32_t length) const;
    // Whether a waiting worker would find room for a batch: the writer's test, without the lock.
    bool RoomForBatch() const;

    void Work();
    void StartWorker();

    const Plan& plan_;
    JobContext& ctx_;
    int level_;
    std::vector<Unit> ring_;
    std::mutex mutex_;
    std::condition_variable unitDone_;        // the writer waits on it for awaited_
    std::atomic<std::size_t> awaited_{kNone}; // written by the writer, under mutex_
    std::atomic<int> parkedWorkers_{0};       // left for want of room; written under mutex_
    std::atomic<std::size_t> next_{0};        // the next unit to take; written under mutex_
    std::atomic<std::size_t> consumed_{0};    // units released; written by the writer
    std::atomic<std::uint64_t> inFlight_{0};
    std::size_t cursorEntry_ = 0;        // under mutex_
    std::uint64_t cursorOffset_ = 0;     // under mutex_
    std::atomic<bool> exhausted_{false}; // written under mutex_
    bool stop_ = false;                  // under mutex_
    // Keeps the compressors that workers leave behind while this pipeline lives; declared before
    // workers_ so that it ends after them.
    struct ShelfUse {
        ShelfUse();
        ~ShelfUse();
        ShelfUse(const ShelfUse&) = delete;
        ShelfUse& operator=(const ShelfUse&) = delete;
    } shelfUse_;
    WorkerPool::Group workers_;
};

} // namespace zip::writer
