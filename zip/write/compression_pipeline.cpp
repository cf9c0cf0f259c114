#include "zip/write/compression_pipeline.h"

#include "zip/codec/deflate_join.h"
#include "zip/problem.h"
#include "zip/write/source_file.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <libdeflate.h>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>
#include <zlib.h>

namespace zip::writer {

namespace {

constexpr std::uint32_t kDictionarySize = 32u << 10;

class UnitCompressor {
public:
    explicit UnitCompressor(int level) : level_(level) {}
    int Level() const { return level_; }
    ~UnitCompressor() {
        if (deflater_)
            libdeflate_free_compressor(deflater_);
        if (prober_)
            libdeflate_free_compressor(prober_);
        if (zInit_)
            deflateEnd(&z_);
    }

    // The input and output buffers are the worker's own, kept from unit to unit: a unit's
    // result is copied out at its exact size. Fresh buffers of megabytes for every unit left
    // the allocator's per-thread arenas holding far more memory than was in use.
    void Whole(const SourceFile& e, Unit& u) {
        std::uint8_t* input = Buffer(input_, u.length);
        ReadChecked(e, 0, input, u.length); // empty files too: an unreadable one is reported
        u.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, input, u.length));
        if (LooksIncompressible(input, u.length)) {
            u.stored = true;
            u.data.assign(input, input + u.length);
            return;
        }
        std::uint8_t* out = Buffer(output_, u.length);
        // Output must be smaller than the input to be worth keeping: otherwise the data is stored.
        const std::size_t n =
            u.length > 1
                ? libdeflate_deflate_compress(Deflater(), input, u.length, out, u.length - 1)
                : 0;
        if (n == 0) {
            u.stored = true;
            u.data.assign(input, input + u.length);
        } else {
            u.data.assign(out, out + n);
        }
    }

    void Chunk(const SourceFile& e, Unit& u) {
        const std::uint32_t dict = u.offset == 0 ? 0 : kDictionarySize;
        std::uint8_t* input = Buffer(input_, dict + u.length);
        ReadChecked(e, u.offset - dict, input, dict + u.length);
        const std::uint8_t* data = input + dict;
        u.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, data, u.length));
        if (LooksIncompressible(data, u.length)) {
            AppendStoredBlocks(u.data, data, u.length, u.last);
            return;
        }
        // Each chunk is compressed on its own, which libdeflate does two to three times as fast
        // as zlib at the same level and, on 1 MiB chunks, no larger than zlib primed with the
        // previous 32 KiB. Its stream ends in a final block; that mark is cleared for every
        // chunk but the last, so the chunks join into one stream.
        const std::size_t bound = libdeflate_deflate_compress_bound(Deflater(), u.length);
        std::uint8_t* out = Buffer(output_, bound);
        const std::size_t n = libdeflate_deflate_compress(Deflater(), data, u.length, out, bound);
        if (n == 0 || n >= u.length) {
            AppendStoredBlocks(u.data, data, u.length, u.last);
            return;
        }
        u.data.reserve(n + 8); // room for the ending a joined stream gets
        u.data.assign(out, out + n);
        if (u.last || MakeDeflateStreamContinue(u.data, u.length))
            return;
        u.data.clear();
        ZlibChunk(e, input, dict, u);
    }

private:
    static std::uint8_t* Buffer(std::vector<std::uint8_t>& buffer, std::size_t size) {
        if (buffer.size() < size)
            buffer.resize(size);
        return buffer.data();
    }

    libdeflate_compressor* Deflater() {
        if (!deflater_) {
            deflater_ = libdeflate_alloc_compressor(level_);
            if (!deflater_)
                throw std::bad_alloc();
        }
        return deflater_;
    }

    // Already-compressed or random data: a quick, low-level try on samples spread over the data
    // saves the full-level effort that would not shrink it either. Only data that does not
    // shrink by 1 % in any sample counts.
    bool LooksIncompressible(const std::uint8_t* data, std::size_t size) {
        constexpr std::size_t kSamples = 4;
        constexpr std::size_t kSample = 16u << 10;
        if (size < kSamples * kSample * 2)
            return false;
        if (!prober_) {
            prober_ = libdeflate_alloc_compressor(1);
            if (!prober_)
                throw std::bad_alloc();
        }
        std::array<std::uint8_t, kSample> scratch;
        for (std::size_t i = 0; i < kSamples; ++i) {
            const std::uint8_t* sample = data + (size - kSample) / (kSamples - 1) * i;
            if (libdeflate_deflate_compress(prober_, sample, kSample, scratch.data(),
                                            kSample - kSample / 100) != 0)
                return false;
        }
        return true;
    }

    // The fallback for a chunk whose stream could not be joined: zlib, primed with the 32 KiB
    // before it and ended with a sync flush.
    void ZlibChunk(const SourceFile& e, const std::uint8_t* input, std::uint32_t dict, Unit& u) {
        if (!zInit_) {
            if (deflateInit2(&z_, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                throw std::bad_alloc();
            zInit_ = true;
        } else {
            deflateReset(&z_);
        }
        if (dict)
            deflateSetDictionary(&z_, input, dict);
        std::vector<std::uint8_t> out(deflateBound(&z_, u.length) + 64);
        z_.next_in = const_cast<std::uint8_t*>(input) + dict;
        z_.avail_in = u.length;
        std::size_t produced = 0;
        const int flush = u.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            if (produced == out.size())
                out.resize(out.size() * 2);
            z_.next_out = out.data() + produced;
            z_.avail_out = static_cast<uInt>(out.size() - produced);
            const int rc = deflate(&z_, flush);
            produced = out.size() - z_.avail_out;
            if (rc == Z_STREAM_END ||
                (flush == Z_SYNC_FLUSH && z_.avail_out != 0 && z_.avail_in == 0))
                break;
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                throw JobFailure(Problem(ProblemKind::CannotCompress)
                                     .Subject(e.source)
                                     .Values(static_cast<std::uint64_t>(-rc)));
        }
        out.resize(produced);
        u.data = std::move(out);
    }

    int level_;
    libdeflate_compressor* deflater_ = nullptr;
    libdeflate_compressor* prober_ = nullptr;
    std::vector<std::uint8_t> input_;
    std::vector<std::uint8_t> output_;
    z_stream z_{};
    bool zInit_ = false;
};

// The compressors of workers that left, for the next worker of any pipeline at the same level:
// their buffers and libdeflate state are kept rather than made again for every batch, and since
// no more of them compress at once than the pool has threads, two jobs at once need no more than
// one does. They are freed when the last pipeline ends.
class CompressorShelf {
public:
    static CompressorShelf& ForProcess() {
        // Never destroyed, like the pool whose workers give compressors back.
        static CompressorShelf* shelf = new CompressorShelf;
        return *shelf;
    }
    void Open() {
        std::lock_guard lock(mutex_);
        ++pipelines_;
    }
    void Close() {
        std::vector<std::unique_ptr<UnitCompressor>> dropped;
        std::lock_guard lock(mutex_);
        if (--pipelines_ == 0)
            dropped.swap(idle_);
    }
    std::unique_ptr<UnitCompressor> Take(int level) {
        {
            std::lock_guard lock(mutex_);
            for (auto it = idle_.rbegin(); it != idle_.rend(); ++it)
                if ((*it)->Level() == level) {
                    std::unique_ptr<UnitCompressor> taken = std::move(*it);
                    idle_.erase(std::next(it).base());
                    return taken;
                }
        }
        return std::make_unique<UnitCompressor>(level);
    }
    void Give(std::unique_ptr<UnitCompressor> compressor) {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(compressor));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<UnitCompressor>> idle_;
    std::size_t pipelines_ = 0;
};

} // namespace

Pipeline::ShelfUse::ShelfUse() {
    CompressorShelf::ForProcess().Open();
}

Pipeline::ShelfUse::~ShelfUse() {
    CompressorShelf::ForProcess().Close();
}

Pipeline::Pipeline(const Plan& plan, JobContext& ctx, int level, unsigned threads)
    : plan_(plan), ctx_(ctx), level_(level), ring_(kUnitsAhead), workers_(ctx.Pool()) {
    SkipFolders();
    for (unsigned i = 0; i < threads; ++i)
        StartWorker();
}

Pipeline::~Pipeline() {
    try {
        Stop();
    } catch (...) {
        // A worker's failure was its unit's error, already taken by the writer.
    }
}

void Pipeline::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    unitDone_.notify_all();
    // Workers not yet started run here and find nothing to do.
    workers_.Wait();
}

Unit& Pipeline::Await(std::size_t k) {
    Unit& u = ring_[k % kUnitsAhead];
    if (u.doneTag.load() != k + 1) {
        std::unique_lock lock(mutex_);
        awaited_.store(k);
        while (u.doneTag.load() != k + 1) {
            if (ctx_.CancelRequested()) {
                awaited_.store(kNone);
                throw Cancelled();
            }
            // The timeout is for cancelling only: the worker's notice never goes lost.
            unitDone_.wait_for(lock, std::chrono::milliseconds(50));
        }
        awaited_.store(kNone);
    }
    if (u.error)
        std::rethrow_exception(u.error);
    return u;
}

void Pipeline::Release(std::size_t k) {
    Unit& u = ring_[k % kUnitsAhead];
    const std::uint32_t length = u.length;
    std::vector<std::uint8_t>().swap(u.data);
    inFlight_ -= length;
    ctx_.AddBytesDone(length);
    ++consumed_; // from here on a worker may take the slot
    // A parked worker comes back once there is room for a batch, not for every unit: with small
    // files a task per file costs more than compressing it.
    if (parkedWorkers_ > 0 && RoomForBatch()) {
        {
            std::lock_guard lock(mutex_); // a worker between its check and its leaving
            if (parkedWorkers_ == 0 || stop_)
                return;
            --parkedWorkers_;
        }
        StartWorker();
    }
}

void Pipeline::StartWorker() {
    workers_.Run([this] { Work(); });
}

void Pipeline::SkipFolders() {
    while (cursorEntry_ < plan_.entries.size() && plan_.entries[cursorEntry_].IsFolder())
        ++cursorEntry_;
    exhausted_.store(cursorEntry_ == plan_.entries.size());
}

std::uint32_t Pipeline::NextLength() const {
    const PlannedEntry& e = plan_.entries[cursorEntry_];
    if (e.size <= kWholeFileLimit)
        return static_cast<std::uint32_t>(e.size);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunkSize, e.size - cursorOffset_));
}

void Pipeline::Take(std::size_t k) {
    const PlannedEntry& e = plan_.entries[cursorEntry_];
    Unit& u = ring_[k % kUnitsAhead];
    u.entry = cursorEntry_;
    u.offset = cursorOffset_;
    u.length = NextLength();
    u.chunked = e.size > kWholeFileLimit;
    u.last = !u.chunked || cursorOffset_ + u.length == e.size;
    u.stored = false;
    u.crc = 0;
    u.error = nullptr;
    inFlight_ += u.length;
    if (u.last) {
        ++cursorEntry_;
        cursorOffset_ = 0;
        SkipFolders();
    } else {
        cursorOffset_ += u.length;
    }
}

bool Pipeline::RoomFor(std::size_t k, std::uint32_t length) const {
    return k < consumed_ + kUnitsAhead && (inFlight_ == 0 || inFlight_ + length <= kBytesInFlight);
}

bool Pipeline::RoomForBatch() const {
    const bool unitsRoom =
        exhausted_.load() || next_.load() + kBatchUnits <= consumed_ + kUnitsAhead;
    const bool bytesRoom = inFlight_ + kBatchBytes <= kBytesInFlight;
    return (unitsRoom && bytesRoom) || inFlight_ == 0;
}

// Workers and the writer wake each other only when one of them waits: with many small files,
// waking everyone at every step costs more than the compressing. A worker holds a thread of the
// pool shared with every other job only while it has work: with no room in the window it leaves,
// parked, and the writer starts it again once there is room; and when another job's work waits
// for a thread, it leaves after its batch and queues again behind it. A worker waiting for room
// would otherwise keep its thread from a job that could use it, and two jobs at once would each
// be slowed by the other's writing.
void Pipeline::Work() {
    std::unique_ptr<UnitCompressor> compressor = CompressorShelf::ForProcess().Take(level_);
    const auto leave = [&](std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        CompressorShelf::ForProcess().Give(std::move(compressor));
    };
    for (;;) {
        std::size_t first, last;
        {
            std::unique_lock lock(mutex_);
            if (stop_ || exhausted_.load())
                return leave(lock);
            if (!RoomFor(next_, NextLength())) {
                // Counted before the second look, as the writer frees room before it counts.
                ++parkedWorkers_;
                if (!RoomFor(next_, NextLength()))
                    return leave(lock);
                --parkedWorkers_;
            }
            first = last = next_;
            std::uint64_t bytes = 0;
            do {
                bytes += NextLength();
                Take(last);
                ++last;
            } while (!exhausted_.load() && last - first < kBatchUnits &&
                     bytes + NextLength() <= kBatchBytes && RoomFor(last, NextLength()));
            next_ = last;
        }
        for (std::size_t k = first; k < last; ++k) {
            Unit& u = ring_[k % kUnitsAhead];
            try {
                ctx_.ThrowIfCancelled();
                const SourceFile source = plan_.Source(plan_.entries[u.entry]);
                if (u.chunked)
                    compressor->Chunk(source, u);
                else
                    compressor->Whole(source, u);
            } catch (...) {
                u.error = std::current_exception();
            }
            // The writer announces what it waits for before it checks, so one of the two
            // sees the other: no lock is needed unless the writer is waiting for this unit.
            u.doneTag.store(k + 1);
            if (awaited_.load() == k) {
                { std::lock_guard lock(mutex_); }
                unitDone_.notify_one();
            }
        }
        if (ctx_.Pool().Queued() > 0) {
            std::unique_lock lock(mutex_);
            if (!stop_ && !exhausted_.load())
                StartWorker(); // queued behind the work that waits
            return leave(lock);
        }
    }
}

} // namespace zip::writer
