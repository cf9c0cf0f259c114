#include "zip/codec/chunked_inflate.h"

#include "zip/codec/isal_inflate.h"
#include "zip/codec/piece_writers.h"
#include "zip/memory_budget.h"
#include "zip/worker_pool.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace zip {

namespace {

// An empty stored block's length and its complement, byte-aligned: what a flush leaves behind.
constexpr std::uint8_t kMark[4] = {0x00, 0x00, 0xff, 0xff};
constexpr std::size_t kScanStep = 256u << 10;
constexpr std::size_t kInOrderInput = 1u << 20;
constexpr std::size_t kInOrderOutput = 4u << 20;
constexpr std::size_t kEnded = std::numeric_limits<std::size_t>::max();

// Two pieces for each thread at work, so that none waits for the writes: the window grows with
// the helpers that did start, not with those that might, so that many big entries decoding side
// by side on a busy pool hold a few buffers each.
unsigned WindowFor(const ChunkedInflateOptions& o, unsigned helpers) {
    return o.window ? o.window : std::min(24u, 2 * (helpers + 1));
}

struct Piece {
    std::uint64_t begin = 0, end = 0; // input span, fixed once the piece is listed
    bool last = false;                // runs to the end of the input
    bool atMark = false;              // starts at the stream's start or after a mark
    // Below: under the decoding's lock.
    enum class State { Waiting, Decoding, Done } state = State::Waiting;
    bool ok = false;      // decoded on its own and ended exactly at end (or finished, if last)
    bool dropped = false; // decoded in order instead: the result is not wanted
    bool held = false;    // counts towards the pieces in flight
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::uint32_t crc = 0;
};

// Cuts the input into pieces: each ends at the first mark after pieceInput bytes or at its
// kMarksPerPiece-th mark once it has kMinPieceInput bytes (a highly compressed chunk is small,
// its output is not), and, failing both, at its last mark within maxPieceInput bytes or, with
// none, right there.
class Scanner {
public:
    Scanner(SpanReader& in, const ChunkedInflateOptions& o) : in_(in), o_(o), size_(in.Size()) {}
    bool Done() const { return done_; }
    bool FoundMark() const { return foundMark_; }

    Piece Next() {
        Piece p;
        p.begin = begin_;
        p.atMark = atMark_;
        const std::uint64_t limit =
            begin_ +
            std::min<std::uint64_t>(size_ - begin_, std::max<std::size_t>(o_.maxPieceInput, 1));
        std::uint64_t end = 0;
        unsigned marks = 0;
        for (std::uint64_t from = begin_; from + sizeof kMark <= limit;) {
            if (from < bufferBegin_ || from + sizeof kMark > bufferBegin_ + buffer_.size())
                Fill(from);
            const std::uint64_t stop = std::min(limit, bufferBegin_ + buffer_.size());
            const std::uint8_t* at = buffer_.data() + (from - bufferBegin_);
            // string_view's search (memchr, then a compare) is standard, and no slower here than
            // glibc's memmem, which Windows lacks.
            const std::size_t pos =
                std::string_view(reinterpret_cast<const char*>(at), std::size_t(stop - from))
                    .find(std::string_view(reinterpret_cast<const char*>(kMark), sizeof kMark));
            const std::uint8_t* hit = pos == std::string_view::npos ? nullptr : at + pos;
            if (!hit) {
                if (stop == limit)
                    break;
                from = stop - (sizeof kMark - 1); // a mark may straddle the next read
                continue;
            }
            const std::uint64_t found = from + std::uint64_t(hit - at);
            lastMark_ = found + sizeof kMark;
            const std::uint64_t taken = lastMark_ - begin_;
            if (taken >= o_.pieceInput || (++marks >= kMarksPerPiece && taken >= kMinPieceInput)) {
                end = lastMark_;
                break;
            }
            from = found + 1;
        }
        if (end == 0)
            end = lastMark_ > begin_ && limit < size_ ? lastMark_ : limit;
        atMark_ = end == lastMark_;
        foundMark_ = foundMark_ || (atMark_ && end < size_);
        p.end = end;
        p.last = end == size_;
        begin_ = end;
        done_ = p.last;
        return p;
    }

private:
    static constexpr unsigned kMarksPerPiece = 4;
    // Marks packed closer (a flood of them in stored data) would make pieces too small to be
    // worth a thread's attention.
    static constexpr std::uint64_t kMinPieceInput = 4096;

    // Reads ahead from `from`; pieces far shorter than a read share it.
    void Fill(std::uint64_t from) {
        buffer_.resize(std::size_t(std::min<std::uint64_t>(kScanStep, size_ - from)));
        in_.ReadAt(from, buffer_.data(), buffer_.size());
        bufferBegin_ = from;
    }

    SpanReader& in_;
    const ChunkedInflateOptions& o_;
    std::uint64_t size_;
    std::uint64_t begin_ = 0;
    std::uint64_t lastMark_ = 0;
    bool atMark_ = true; // the stream's start
    bool done_ = false;
    bool foundMark_ = false;
    std::vector<std::uint8_t> buffer_; // input from bufferBegin_ on
    std::uint64_t bufferBegin_ = 0;
};

class Decoding {
public:
    Decoding(SpanReader& in, OffsetSink& out, const ChunkedInflateOptions& o)
        : in_(in), out_(out), o_(o),
          memory_((o.budget ? *o.budget : MemoryBudget::ForProcess())
                      .Reserve(ChunkedInflateMemory(o, 0, in.Size()), o.checkCancel)),
          scanner_(in, o), window_(WindowFor(o, 0)),
          pool_(o.pool ? *o.pool : WorkerPool::ForProcess()), helpers_(pool_),
          buffers_(o.maxPieceOutput),
          writers_(out, mutex_, o.writers,
                   {[this](Piece& p) { Release(p); }, [this] { WakeAll(); }, o.writersIdle}) {}

    ~Decoding() {
        {
            std::lock_guard lock(mutex_);
            writers_.Stop();
            WakeAll();
        }
        writers_.Join();
        try {
            helpers_.Wait();
        } catch (...) {
            // A helper's failure has reached the caller already, or nothing was lost.
        }
    }

    InflateTotals Run() {
        if (in_.Size() == 0)
            throw InflateError(InflateError::Kind::Truncated, "no data");
        std::size_t t = 0;
        for (;;) {
            List(t);
            if (t >= Listed())
                break;
            StartHelpers();
            if (o_.checkCancel)
                o_.checkCancel();
            Piece& p = Await(t);
            if (!p.ok) {
                t = InOrder(t);
                if (t == kEnded)
                    break;
                continue;
            }
            Keep(p.data.get(), p.size);
            crc_ = std::uint32_t(::crc32_combine(crc_, p.crc, z_off_t(p.size)));
            Hand(p);
            offset_ += p.size;
            if (p.last)
                break;
            ++t;
        }
        Drain();
        return {offset_, crc_, inOrder_};
    }

private:
    // What the calling thread waits for, so that only the change it waits for wakes it.
    enum class Awaits { Nothing, Piece, Room };

    Piece& At(std::size_t i) { return pieces_[i - base_]; }
    std::size_t Listed() const { return base_ + pieces_.size(); }

    // Lists pieces up to window_ beyond t. Only this thread adds and removes pieces, and a
    // deque keeps references to the others valid.
    void List(std::size_t t) {
        {
            // Pieces before t are settled; those no longer held are let go, so that the list
            // stays as short as the window however many marks the stream has.
            std::lock_guard lock(mutex_);
            while (!pieces_.empty() && base_ < t && !pieces_.front().held &&
                   pieces_.front().state != Piece::State::Decoding) {
                pieces_.pop_front();
                ++base_;
            }
        }
        unsigned added = 0;
        while (!scanner_.Done() && Listed() <= t + window_) {
            Piece p = scanner_.Next();
            std::lock_guard lock(mutex_);
            pieces_.push_back(std::move(p));
            ++added;
        }
        if (added == 0)
            return;
        // A helper for each new piece, if that many wait.
        std::lock_guard lock(mutex_);
        for (unsigned i = 0; i < std::min(added, helpersWaiting_); ++i)
            helperReady_.notify_one();
    }

    void StartHelpers() {
        if (!scanner_.FoundMark() || started_ >= o_.maxHelpers)
            return;
        const unsigned granted =
            GrantHelpers(memory_, pool_, started_, o_.maxHelpers - started_,
                         [&](unsigned n) { return ChunkedInflateMemory(o_, n, in_.Size()); });
        if (granted == 0)
            return;
        started_ += granted;
        {
            std::lock_guard lock(mutex_);
            window_ = WindowFor(o_, started_);
            helperReady_.notify_all(); // the wider window may have room for those that wait
        }
        for (unsigned i = 0; i < granted; ++i)
            helpers_.Run([this] { Help(); });
    }

    void Help() {
        IsalInflate decoder;
        std::vector<std::uint8_t> input;
        std::unique_lock lock(mutex_);
        while (!writers_.Stopped()) {
            if (nextClaim_ < Listed() && inFlight_ < window_) {
                Piece& p = At(nextClaim_++);
                // Another piece to claim wakes the next helper, so that one wake-up for room
                // or pieces is never spent on a helper with nothing left to take.
                if (helpersWaiting_ > 0 && nextClaim_ < Listed() && inFlight_ + 1 < window_)
                    helperReady_.notify_one();
                Decode(p, decoder, input, lock);
                continue;
            }
            ++helpersWaiting_;
            helperReady_.wait(lock);
            --helpersWaiting_;
        }
    }

    // Piece t decoded on its own, or found unfit: claimed and decoded here if no helper has
    // taken it.
    Piece& Await(std::size_t t) {
        std::unique_lock lock(mutex_);
        Piece& p = At(t);
        // This thread keeps to the window too: while the writes lag, it waits for them rather
        // than decoding ahead into more buffers.
        while (nextClaim_ <= t && inFlight_ >= window_) {
            Rethrow();
            WaitFor(Awaits::Room, lock);
        }
        if (nextClaim_ <= t) {
            nextClaim_ = t + 1;
            if (!decoder_)
                decoder_ = std::make_unique<IsalInflate>();
            Decode(p, *decoder_, input_, lock);
        }
        awaited_ = &p;
        while (p.state != Piece::State::Done) {
            Rethrow();
            WaitFor(Awaits::Piece, lock);
        }
        awaited_ = nullptr;
        Rethrow();
        return p;
    }

    // Called by the calling thread with the lock held.
    void WaitFor(Awaits what, std::unique_lock<std::mutex>& lock) {
        awaits_ = what;
        callerReady_.wait(lock);
        awaits_ = Awaits::Nothing;
    }

    // Wakes the calling thread if it waits for what. Under the lock.
    void Tell(Awaits what) {
        if (awaits_ == what)
            callerReady_.notify_one();
    }

    // Under the lock: a failure or the end.
    void WakeAll() {
        helperReady_.notify_all();
        callerReady_.notify_all();
    }

    // A decoded piece goes to the writers, in order.
    void Hand(Piece& p) {
        std::lock_guard lock(mutex_);
        if (!writers_.Hand(p, offset_, {p.data.get(), p.size}))
            Release(p);
    }

    // Until every piece handed to the writers is written; their failure is thrown here.
    void Drain() {
        std::unique_lock lock(mutex_);
        writers_.Drain(lock);
    }

    // Called with the lock held; decodes without it.
    void Decode(Piece& p, IsalInflate& decoder, std::vector<std::uint8_t>& input,
                std::unique_lock<std::mutex>& lock) {
        if (!p.atMark || p.dropped) {
            p.state = Piece::State::Done;
            if (awaited_ == &p)
                Tell(Awaits::Piece);
            return;
        }
        p.state = Piece::State::Decoding;
        p.held = true;
        ++inFlight_;
        lock.unlock();
        bool ok = false;
        try {
            const std::size_t n = std::size_t(p.end - p.begin);
            input.resize(n);
            in_.ReadAt(p.begin, input.data(), n);
            {
                std::lock_guard relock(mutex_);
                p.data = buffers_.Take();
            }
            decoder.Reset();
            const IsalInflate::Step step =
                decoder.Decode(input.data(), n, p.data.get(), o_.maxPieceOutput);
            ok = p.last ? step.finished
                        : !step.finished && step.consumed == n && decoder.AtBlockBoundary();
            p.size = step.produced;
            p.crc = decoder.Crc();
        } catch (...) {
            // Whatever went wrong here, decoding in order meets it again and reports it.
            ok = false;
        }
        lock.lock();
        p.ok = ok;
        p.state = Piece::State::Done;
        if (!ok || p.dropped)
            Release(p);
        if (awaited_ == &p)
            Tell(Awaits::Piece);
    }

    // Under the lock. A piece's room in the window is free again: one waiting helper, or the
    // calling thread if it waits for room, may take it.
    void Release(Piece& p) {
        buffers_.Give(p.data);
        if (p.held) {
            p.held = false;
            --inFlight_;
            if (helpersWaiting_ > 0)
                helperReady_.notify_one();
            Tell(Awaits::Room);
        }
    }

    void Rethrow() { writers_.Rethrow(); }

    // Decodes in order from piece t, with the history before it, until a piece boundary that
    // falls between two blocks is followed by a piece that decoded on its own. Returns that
    // piece's index, or kEnded once the final block has ended.
    std::size_t InOrder(std::size_t t) {
        // The writers finish first: the sink is given one stretch of the output at a time, in
        // order.
        Drain();
        if (!inOrderIn_) {
            inOrderIn_.reset(new std::uint8_t[kInOrderInput]);
            inOrderOut_.reset(new std::uint8_t[kInOrderOutput]);
        }
        IsalInflate decoder;
        decoder.Reset(history_.data(), history_.size());
        std::uint64_t produced = 0;
        auto flush = [&](const std::uint8_t* data, std::size_t size) {
            if (size == 0)
                return;
            out_.WriteAt(offset_, data, size);
            Keep(data, size);
            offset_ += size;
            produced += size;
            inOrder_ += size;
        };
        for (std::size_t u = t;;) {
            const Piece& p = At(u);
            for (std::uint64_t at = p.begin; at < p.end;) {
                const std::size_t n =
                    std::size_t(std::min<std::uint64_t>(kInOrderInput, p.end - at));
                in_.ReadAt(at, inOrderIn_.get(), n);
                at += n;
                for (std::size_t taken = 0;;) {
                    const IsalInflate::Step step = decoder.Decode(
                        inOrderIn_.get() + taken, n - taken, inOrderOut_.get(), kInOrderOutput);
                    taken += step.consumed;
                    flush(inOrderOut_.get(), step.produced);
                    if (step.finished) {
                        crc_ =
                            std::uint32_t(::crc32_combine(crc_, decoder.Crc(), z_off_t(produced)));
                        return kEnded;
                    }
                    if (step.produced == kInOrderOutput)
                        continue;
                    if (taken == n)
                        break;
                    if (step.consumed == 0)
                        throw InflateError(InflateError::Kind::Malformed, "stalled");
                }
                if (o_.checkCancel)
                    o_.checkCancel();
            }
            if (p.last)
                throw InflateError(InflateError::Kind::Truncated, "ends inside a block");
            List(u + 1);
            const bool boundary = decoder.AtBlockBoundary();
            if (boundary && Await(u + 1).ok) {
                crc_ = std::uint32_t(::crc32_combine(crc_, decoder.Crc(), z_off_t(produced)));
                return u + 1;
            }
            Drop(u + 1);
            u = u + 1;
        }
    }

    // Piece u is decoded in order: its own result, if it has one, is let go.
    void Drop(std::size_t u) {
        std::lock_guard lock(mutex_);
        Piece& p = At(u);
        p.dropped = true;
        if (nextClaim_ <= u) {
            nextClaim_ = u + 1;
            p.state = Piece::State::Done;
        }
        if (p.state == Piece::State::Done)
            Release(p);
    }

    // Keeps the last window of output: the history a stretch decoded in order starts from.
    void Keep(const std::uint8_t* data, std::size_t size) {
        constexpr std::size_t kWindow = IsalInflate::kWindow;
        if (size >= kWindow) {
            history_.assign(data + size - kWindow, data + size);
            return;
        }
        const std::size_t keep = std::min(history_.size(), kWindow - size);
        history_.erase(history_.begin(), history_.end() - std::ptrdiff_t(keep));
        history_.insert(history_.end(), data, data + size);
    }

    SpanReader& in_;
    OffsetSink& out_;
    const ChunkedInflateOptions& o_;
    // What every buffer below takes; let go after they are freed.
    MemoryBudget::Reservation memory_;
    Scanner scanner_;
    unsigned window_; // written by the calling thread under mutex_
    WorkerPool& pool_;
    WorkerPool::Group helpers_;
    unsigned started_ = 0;

    std::mutex mutex_;
    // Each kind of thread waits on its own, and is woken one at a time for what it waits for.
    std::condition_variable helperReady_, callerReady_;
    unsigned helpersWaiting_ = 0;
    Awaits awaits_ = Awaits::Nothing;
    const Piece* awaited_ = nullptr; // the piece the calling thread waits for
    std::deque<Piece> pieces_;       // from index base_ on
    std::size_t base_ = 0;
    std::size_t nextClaim_ = 0;
    unsigned inFlight_ = 0;
    PieceBuffers buffers_;
    PieceWriters<Piece> writers_; // and whether the decoding has stopped, and why

    // The calling thread's own.
    std::unique_ptr<IsalInflate> decoder_;
    std::vector<std::uint8_t> input_;
    std::unique_ptr<std::uint8_t[]> inOrderIn_, inOrderOut_;
    std::vector<std::uint8_t> history_;
    std::uint64_t offset_ = 0;
    std::uint32_t crc_ = 0;
    std::uint64_t inOrder_ = 0;
};

} // namespace

std::uint64_t ChunkedInflateMemory(const ChunkedInflateOptions& options, unsigned helpers,
                                   std::uint64_t inputSize) {
    // The window's buffers, each thread's input, and the calling thread's scan, history and
    // in-order buffers.
    const std::uint64_t input = std::min<std::uint64_t>(options.maxPieceInput, inputSize);
    return std::uint64_t(WindowFor(options, helpers)) * options.maxPieceOutput +
           std::uint64_t(helpers + 1) * input + kScanStep + IsalInflate::kWindow + kInOrderInput +
           kInOrderOutput;
}

bool HasFlushMarks(SpanReader& in, std::uint64_t within) {
    const std::uint64_t end = std::min(within, in.Size());
    std::vector<std::uint8_t> buffer;
    for (std::uint64_t from = 0; from + sizeof kMark <= end;) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(kScanStep, end - from));
        buffer.resize(n);
        in.ReadAt(from, buffer.data(), n);
        if (std::string_view(reinterpret_cast<const char*>(buffer.data()), n)
                .find(std::string_view(reinterpret_cast<const char*>(kMark), sizeof kMark)) !=
            std::string_view::npos)
            return true;
        if (from + n == end)
            break;
        from += n - (sizeof kMark - 1); // a mark may straddle two reads
    }
    return false;
}

InflateTotals ChunkedInflate(SpanReader& in, OffsetSink& out,
                             const ChunkedInflateOptions& options) {
    Decoding decoding(in, out, options);
    return decoding.Run();
}

} // namespace zip
