#include "zip/codec/parallel_inflate.h"

#include "zip/codec/block_finder.h"
#include "zip/codec/marker_inflate.h"
#include "zip/codec/piece_writers.h"
#include "zip/memory_budget.h"
#include "zip/worker_pool.h"

#include <isa-l/crc.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace zip {

namespace {

using deflate::kHistory;
using deflate::kInputPadding;
using deflate::MarkerInflater;

constexpr std::uint64_t kNoStop = std::numeric_limits<std::uint64_t>::max();
// A chunk's decoding reads this far past the chunk at first (where its last block ends, mostly),
// and at most kBeyond past it: a block that runs on further is left to the calling thread.
constexpr std::size_t kLookahead = 128u << 10;
constexpr std::size_t kBeyond = 1u << 20;
// The calling thread's buffers for decoding in order.
constexpr std::size_t kInOrderInput = 1u << 20;
constexpr std::size_t kInOrderOutput = 4u << 20;
// The stream's own ratio counts once this much input is decoded; no chunk is made smaller
// than kSmallestChunk (unless chunkInput is).
constexpr std::uint64_t kRatioAfter = 1u << 20;
constexpr std::size_t kSmallestChunk = 64u << 10;

unsigned WindowFor(const ParallelInflateOptions& o, unsigned helpers) {
    return o.window ? o.window : helpers + 2;
}

std::size_t MaxRead(const ParallelInflateOptions& o) {
    return o.chunkInput + kBeyond + kInputPadding;
}

std::uint32_t Crc(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    // ISA-L's CRC-32 is zlib's, several times faster; it counts in 64 bits.
    return size ? crc32_gzip_refl(crc, data, size) : crc;
}

struct Chunk {
    std::uint64_t begin = 0, end = 0; // bits of the input: the block start is looked for here
    bool last = false;                // runs to the end of the input
    // Below: under the decoding's lock.
    enum class State { Waiting, Decoding, Done } state = State::Waiting;
    bool ok = false;       // decoded from a block start it found
    bool dropped = false;  // decoded in order instead: the result is not wanted
    bool held = false;     // counts towards the chunks in flight
    bool finished = false; // taken, its markers filled in: ready for the writers
    std::unique_ptr<std::uint8_t[]> data;
    // The decoding's result: it started at any bit of [first, lastStart], stopped at stop
    // (between blocks, or after the final block), wrote `wide` 16-bit symbols at the start of
    // data and then bytes in [narrowBegin, narrowEnd) of data; its matches reached back
    // farthest bytes before it.
    std::uint64_t first = 0, lastStart = 0, stop = 0;
    bool final = false;
    std::size_t wide = 0, narrowBegin = 0, narrowEnd = 0, farthest = 0;
    // Once taken: the history before it, where its output goes, and its CRC's place.
    std::vector<std::uint8_t> history;
    std::uint64_t offset = 0;
    std::size_t crcPiece = 0;

    std::size_t Size() const { return wide + (narrowEnd - narrowBegin); }
};

struct CrcPiece {
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    bool ready = false;
};

class Decoding {
public:
    Decoding(SpanReader& in, OffsetSink& out, const ParallelInflateOptions& o)
        : in_(in), out_(out), o_(o), inputBits_(in.Size() * 8),
          memory_((o.budget ? *o.budget : MemoryBudget::ForProcess())
                      .Reserve(ParallelInflateMemory(o, 0), o.checkCancel)),
          window_(WindowFor(o, 0)), pool_(o.pool ? *o.pool : WorkerPool::ForProcess()),
          helpers_(pool_), buffers_(o.chunkOutput),
          writers_(out, mutex_, o.writers,
                   {[this](Chunk& c) { Written(c); }, [this] { changed_.notify_all(); },
                    o.writersIdle}) {}

    ~Decoding() {
        {
            std::lock_guard lock(mutex_);
            writers_.Stop();
        }
        changed_.notify_all();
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
        if (in_.Size() > std::numeric_limits<std::uint64_t>::max() / 16)
            throw InflateError(InflateError::Kind::Malformed, "too large");
        for (std::size_t t = 0;; ++t) {
            List(t);
            StartHelpers();
            if (o_.checkCancel)
                o_.checkCancel();
            Chunk& c = Await(t);
            const bool final = Take(c) ? c.final : InOrder(c);
            Combine();
            if (final)
                break;
        }
        {
            std::unique_lock lock(mutex_);
            Settle(lock);
        }
        Combine();
        return {offset_, crc_, inOrder_};
    }

private:
    Chunk& At(std::size_t i) { return chunks_[i - base_]; }
    std::size_t Listed() const { return base_ + chunks_.size(); }

    // Lists chunks up to window_ beyond t; drops those before t that nothing holds. Only this
    // thread adds and removes chunks, and a deque keeps references to the others valid.
    void List(std::size_t t) {
        std::lock_guard lock(mutex_);
        while (!chunks_.empty() && base_ < t && !chunks_.front().held &&
               chunks_.front().state != Chunk::State::Decoding) {
            chunks_.pop_front();
            ++base_;
        }
        while (!listedAll_ && Listed() <= t + window_) {
            Chunk c;
            c.begin = nextBegin_;
            c.end = c.begin + std::uint64_t(ChunkInput()) * 8;
            nextBegin_ = c.end;
            c.last = c.end >= inputBits_;
            listedAll_ = c.last;
            if (Listed() == 0)
                c.state = Chunk::State::Done; // the first is always decoded in order
            chunks_.push_back(std::move(c));
        }
        changed_.notify_all();
    }

    // A chunk's input: its output, as the stream so far compresses, about a quarter of its
    // buffer (half of what its 16-bit symbols may take).
    std::size_t ChunkInput() const {
        const std::size_t most = std::max<std::size_t>(o_.chunkInput, 1);
        const double ratio =
            at_ >= kRatioAfter * 8 ? double(offset_) / double(at_ / 8) : o_.expectedRatio;
        if (!(ratio > 1))
            return most;
        const double fits = double(o_.chunkOutput / 4) / std::min(ratio, 1032.0);
        return std::clamp(std::size_t(fits), std::min(kSmallestChunk, most), most);
    }

    void StartHelpers() {
        if (started_ >= o_.maxHelpers || listedAll_)
            return;
        const unsigned granted =
            GrantHelpers(memory_, pool_, started_, o_.maxHelpers - started_,
                         [&](unsigned n) { return ParallelInflateMemory(o_, n); });
        if (granted == 0)
            return;
        started_ += granted;
        {
            std::lock_guard lock(mutex_);
            window_ = WindowFor(o_, started_);
        }
        for (unsigned i = 0; i < granted; ++i)
            helpers_.Run([this] { Help(); });
    }

    void Help() {
        MarkerInflater decoder;
        std::vector<std::uint8_t> input;
        std::unique_lock lock(mutex_);
        while (!writers_.Stopped()) {
            if (FinishOne(lock))
                continue;
            if (nextClaim_ < Listed() && inFlight_ < window_) {
                DecodeAhead(At(nextClaim_++), decoder, input, lock);
                continue;
            }
            changed_.wait(lock);
        }
    }

    // Chunk t decoded by a helper, or left to this thread (claimed here if no helper has
    // taken it); meanwhile this thread finishes what is ready.
    Chunk& Await(std::size_t t) {
        std::unique_lock lock(mutex_);
        Chunk& c = At(t);
        if (nextClaim_ <= t && !(o_.leaveToHelpers && started_ > 0)) {
            nextClaim_ = t + 1;
            c.state = Chunk::State::Done;
        }
        while (c.state != Chunk::State::Done) {
            Rethrow();
            if (!FinishOne(lock))
                changed_.wait(lock);
        }
        Rethrow();
        return c;
    }

    // Called with the lock held; decodes without it.
    void DecodeAhead(Chunk& c, MarkerInflater& decoder, std::vector<std::uint8_t>& input,
                     std::unique_lock<std::mutex>& lock) {
        if (c.dropped) {
            c.state = Chunk::State::Done;
            changed_.notify_all();
            return;
        }
        c.state = Chunk::State::Decoding;
        c.held = true;
        ++inFlight_;
        if (!c.data)
            c.data = buffers_.Take();
        lock.unlock();
        bool ok = false;
        try {
            ok = FindAndDecode(c, decoder, input);
        } catch (const InflateError&) {
            ok = false; // decoding in order meets it again, if it is the stream's own
        } catch (const std::bad_alloc&) {
            ok = false;
        } catch (...) {
            lock.lock();
            writers_.Fail(std::current_exception());
            lock.unlock();
        }
        lock.lock();
        c.ok = ok;
        c.state = Chunk::State::Done;
        if (!ok || c.dropped)
            Release(c);
        changed_.notify_all();
    }

    // Reads the chunk's input from its first byte on: `have` bytes, more when the decoding
    // needs them, up to MaxRead.
    bool Read(const Chunk& c, std::vector<std::uint8_t>& input, std::size_t& have,
              std::size_t want) {
        const std::uint64_t from = c.begin / 8;
        want = std::size_t(std::min<std::uint64_t>(want, in_.Size() - from));
        want = std::min(want, MaxRead(o_) - kInputPadding);
        if (want <= have)
            return false;
        input.resize(want + kInputPadding);
        in_.ReadAt(from + have, input.data() + have, want - have);
        std::fill(input.begin() + std::ptrdiff_t(want), input.end(), 0);
        have = want;
        return true;
    }

    bool FindAndDecode(Chunk& c, MarkerInflater& decoder, std::vector<std::uint8_t>& input) {
        const std::uint64_t base = c.begin / 8 * 8;
        std::size_t have = 0;
        Read(c, input, have, std::size_t((c.end - base) / 8) + kLookahead);
        for (std::uint64_t from = c.begin - base;;) {
            const auto start =
                deflate::FindBlockStart(input.data(), std::uint64_t(have) * 8, from, c.end - base);
            if (!start)
                return false;
            try {
                if (!Decode(c, decoder, input, have, start->first))
                    return false;
                c.first = base + start->first;
                c.lastStart = base + start->last;
                c.stop += base;
                return true;
            } catch (const InflateError&) {
                // A header found by chance, most likely: look on after it.
                from = start->first + 1;
            }
        }
    }

    // Decodes chunk c from bit start of input into 16-bit symbols, and on in bytes once the
    // last 32 KiB hold no markers. False when it does not fit in the chunk's buffer.
    bool Decode(Chunk& c, MarkerInflater& decoder, std::vector<std::uint8_t>& input,
                std::size_t& have, std::uint64_t start) {
        const std::uint64_t base = c.begin / 8 * 8;
        const std::uint64_t stop = c.last ? kNoStop : c.end - base;
        decoder.Start(start);
        decoder.SetInput(input.data(), have, base / 8 + have == in_.Size());
        auto more = [&] {
            if (!Read(c, input, have, have + std::max<std::size_t>(have / 2, 256u << 10)))
                return false;
            decoder.SetInput(input.data(), have, base / 8 + have == in_.Size());
            return true;
        };
        // Runs the decoder on, reading more input as it needs it, until it stops for another
        // reason; false when the chunk's input or its buffer runs out.
        MarkerInflater::Stop s;
        auto run = [&](auto step) {
            while ((s = step()) == MarkerInflater::Stop::NeedInput)
                if (!more())
                    return false;
            return s != MarkerInflater::Stop::OutputFull;
        };
        auto* wide = reinterpret_cast<std::uint16_t*>(c.data.get());
        std::size_t pos = 0;
        c.final = false;
        for (;;) {
            if (!run([&] { return decoder.Run(wide, pos, o_.chunkOutput / 2, stop, true); }))
                return false;
            if (s == MarkerInflater::Stop::Final)
                c.final = true;
            if (c.final || decoder.Bit() >= stop) {
                c.wide = pos;
                c.narrowBegin = c.narrowEnd = 0;
                c.stop = decoder.Bit();
                c.farthest = decoder.FarthestBack();
                return true;
            }
            if (pos >= kHistory && std::all_of(wide + pos - kHistory, wide + pos,
                                               [](std::uint16_t v) { return v < 256; }))
                break;
        }
        // The last 32 KiB are bytes: the rest decodes into bytes after them.
        std::uint8_t* bytes = c.data.get();
        const std::size_t narrow = pos * 2;
        if (narrow + kHistory + deflate::kOutputSlack > o_.chunkOutput)
            return false;
        std::copy(wide + pos - kHistory, wide + pos, bytes + narrow);
        std::size_t at = narrow + kHistory;
        if (!run([&] { return decoder.Run(bytes, at, o_.chunkOutput, stop); }))
            return false;
        c.final = s == MarkerInflater::Stop::Final;
        c.wide = pos;
        c.narrowBegin = narrow + kHistory;
        c.narrowEnd = at;
        c.stop = decoder.Bit();
        c.farthest = decoder.FarthestBack();
        return true;
    }

    // Takes chunk c as the stream's own if its decoding started where the stream stands.
    bool Take(Chunk& c) {
        {
            std::lock_guard lock(mutex_);
            if (!c.ok || c.dropped)
                return false;
        }
        if (at_ < c.first || at_ > c.lastStart || c.farthest > history_.size())
            return false;
        std::vector<std::uint8_t> next = Tail(c);
        c.history = std::move(history_);
        history_ = std::move(next);
        c.offset = offset_;
        offset_ += c.Size();
        at_ = c.stop;
        std::lock_guard lock(mutex_);
        c.crcPiece = crcBase_ + crcPieces_.size();
        crcPieces_.push_back({0, c.Size(), false});
        finishes_.push_back(&c);
        taken_.push_back(&c);
        changed_.notify_all();
        return true;
    }

    // The last 32 KiB of the output once chunk c follows the history.
    std::vector<std::uint8_t> Tail(const Chunk& c) const {
        const std::uint8_t* bytes = c.data.get();
        const auto* wide = reinterpret_cast<const std::uint16_t*>(bytes);
        const std::size_t narrow = c.narrowEnd - c.narrowBegin;
        const std::size_t keep = std::min(kHistory, history_.size() + c.Size());
        std::vector<std::uint8_t> tail(keep);
        std::size_t fill = keep;
        const std::size_t fromNarrow = std::min(fill, narrow);
        std::copy_n(bytes + c.narrowEnd - fromNarrow, fromNarrow, tail.data() + fill - fromNarrow);
        fill -= fromNarrow;
        const std::size_t fromWide = std::min(fill, c.wide);
        if (fromWide > 0) {
            const std::vector<std::uint8_t> table = SymbolTable(history_);
            const std::uint16_t* from = wide + c.wide - fromWide;
            std::uint8_t* to = tail.data() + fill - fromWide;
            for (std::size_t i = 0; i < fromWide; ++i)
                to[i] = table[from[i]];
        }
        fill -= fromWide;
        std::copy_n(history_.end() - std::ptrdiff_t(fill), fill, tail.begin());
        return tail;
    }

    // What each 16-bit symbol stands for: bytes for themselves, markers for the history's bytes
    // (those reaching beyond it were refused by Take, and stand for zeros here).
    static std::vector<std::uint8_t> SymbolTable(const std::vector<std::uint8_t>& history) {
        std::vector<std::uint8_t> table(deflate::kMarkerBase + kHistory);
        for (unsigned v = 0; v < deflate::kMarkerBase; ++v)
            table[v] = std::uint8_t(v);
        std::copy(history.begin(), history.end(), table.end() - std::ptrdiff_t(history.size()));
        return table;
    }

    // Fills in a taken chunk's markers and sums its CRC; then it waits to be written.
    bool FinishOne(std::unique_lock<std::mutex>& lock) {
        if (finishes_.empty() || writers_.Stopped())
            return false;
        Chunk& c = *finishes_.front();
        finishes_.pop_front();
        ++finishing_;
        lock.unlock();
        FillIn(c);
        std::uint32_t crc = Crc(0, c.data.get(), c.wide);
        crc = Crc(crc, c.data.get() + c.narrowBegin, c.narrowEnd - c.narrowBegin);
        lock.lock();
        --finishing_;
        CrcPiece& piece = crcPieces_[c.crcPiece - crcBase_];
        piece.crc = crc;
        piece.ready = true;
        c.finished = true;
        // To the writers in the output's order: chunks may finish out of it.
        while (!taken_.empty() && taken_.front()->finished) {
            Chunk& f = *taken_.front();
            taken_.pop_front();
            if (!writers_.Hand(f, f.offset, {f.data.get(), f.wide},
                               {f.data.get() + f.narrowBegin, f.narrowEnd - f.narrowBegin}))
                Written(f);
        }
        changed_.notify_all();
        return true;
    }

    // Under the lock, on the calling thread: until every chunk taken is finished and written
    // (finishing some here meanwhile); a failure is thrown here.
    void Settle(std::unique_lock<std::mutex>& lock) {
        while (!finishes_.empty() || finishing_ > 0) {
            Rethrow();
            if (!FinishOne(lock))
                changed_.wait(lock);
        }
        writers_.Drain(lock);
    }

    // Under the lock: chunk c is written (or will not be); its room in the window is free.
    void Written(Chunk& c) {
        c.history = {};
        Release(c);
        changed_.notify_all();
    }

    // The chunk's symbols as bytes, in place.
    static void FillIn(Chunk& c) {
        const std::vector<std::uint8_t> table = SymbolTable(c.history);
        std::uint8_t* bytes = c.data.get();
        const std::uint8_t* map = table.data();
        // A block at a time through a buffer of its own: byte i may then overwrite symbol i/2,
        // already read.
        constexpr std::size_t kBlock = 4096;
        std::uint8_t block[kBlock];
        std::uint16_t symbols[kBlock];
        for (std::size_t at = 0; at < c.wide; at += kBlock) {
            const std::size_t n = std::min(kBlock, c.wide - at);
            std::memcpy(symbols, bytes + 2 * at, 2 * n);
            for (std::size_t i = 0; i < n; ++i)
                block[i] = map[symbols[i]];
            std::memcpy(bytes + at, block, n);
        }
    }

    void Rethrow() { writers_.Rethrow(); }

    void Release(Chunk& c) {
        buffers_.Give(c.data);
        if (c.held) {
            c.held = false;
            --inFlight_;
        }
    }

    // The CRCs of the pieces written so far, in order.
    void Combine() {
        std::lock_guard lock(mutex_);
        while (!crcPieces_.empty() && crcPieces_.front().ready) {
            const CrcPiece& p = crcPieces_.front();
            crc_ = std::uint32_t(::crc32_combine(crc_, p.crc, z_off_t(p.size)));
            crcPieces_.pop_front();
            ++crcBase_;
        }
    }

    // Decodes chunk c in order from where the stream stands, with the history; true when the
    // final block has ended.
    bool InOrder(Chunk& c) {
        {
            std::lock_guard lock(mutex_);
            c.dropped = true;
            if (c.state == Chunk::State::Done)
                Release(c);
        }
        if (!inOrderIn_) {
            inOrderIn_.reset(new std::uint8_t[kInOrderInput + kInputPadding]);
            inOrderOut_.reset(new std::uint8_t[kHistory + kInOrderOutput]);
        }
        std::uint8_t* in = inOrderIn_.get();
        std::uint8_t* out = inOrderOut_.get();
        const std::uint64_t stopAt = c.last ? kNoStop : c.end;
        std::uint64_t byteBase = at_ / 8;
        std::size_t have = 0;
        auto fill = [&] {
            const std::size_t n = std::size_t(
                std::min<std::uint64_t>(kInOrderInput - have, in_.Size() - byteBase - have));
            in_.ReadAt(byteBase + have, in + have, n);
            have += n;
            std::memset(in + have, 0, kInputPadding);
            decoder_.SetInput(in, have, byteBase + have == in_.Size());
        };
        fill();
        decoder_.Start(at_ - byteBase * 8);
        std::copy(history_.begin(), history_.end(), out);
        std::size_t pos = history_.size(), written = pos;
        std::uint64_t produced = 0;
        bool settled = false;
        // A CRC for each piece written, so that each piece's length fits any z_off_t. The chunks
        // taken before are written first: the sink is given one stretch at a time, in order.
        auto flush = [&] {
            const std::size_t n = pos - written;
            if (n == 0)
                return;
            if (!settled) {
                std::unique_lock lock(mutex_);
                Settle(lock);
                settled = true;
            }
            out_.WriteAt(offset_ + produced, out + written, n);
            const std::uint32_t crc = Crc(0, out + written, n);
            produced += n;
            written = pos;
            std::lock_guard lock(mutex_);
            crcPieces_.push_back({crc, n, true});
        };
        MarkerInflater::Stop s;
        for (;;) {
            const std::uint64_t stop = stopAt == kNoStop       ? kNoStop
                                       : stopAt > byteBase * 8 ? stopAt - byteBase * 8
                                                               : 0;
            s = decoder_.Run(out, pos, kHistory + kInOrderOutput, stop);
            if (s == MarkerInflater::Stop::NeedInput) {
                const std::size_t taken = std::size_t(decoder_.Bit() / 8);
                std::memmove(in, in + taken, have - taken);
                have -= taken;
                byteBase += taken;
                decoder_.Drop(taken);
                fill();
            } else if (s == MarkerInflater::Stop::OutputFull) {
                flush();
                std::memmove(out, out + pos - kHistory, kHistory);
                pos = written = kHistory;
            } else {
                break;
            }
            if (o_.checkCancel)
                o_.checkCancel();
        }
        flush();
        const std::size_t keep = std::min(pos, kHistory);
        history_.assign(out + pos - keep, out + pos);
        at_ = byteBase * 8 + decoder_.Bit();
        offset_ += produced;
        inOrder_ += produced;
        return s == MarkerInflater::Stop::Final;
    }

    SpanReader& in_;
    OffsetSink& out_;
    const ParallelInflateOptions& o_;
    const std::uint64_t inputBits_;
    // What every buffer below takes; let go after they are freed.
    MemoryBudget::Reservation memory_;
    unsigned window_; // written by the calling thread under mutex_
    WorkerPool& pool_;
    WorkerPool::Group helpers_;
    unsigned started_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> chunks_; // from index base_ on
    std::size_t base_ = 0;
    bool listedAll_ = false;
    std::uint64_t nextBegin_ = 0; // the next chunk's first bit
    std::size_t nextClaim_ = 1;
    unsigned inFlight_ = 0;
    std::deque<Chunk*> finishes_; // taken, their markers not yet filled in
    std::deque<Chunk*> taken_;    // taken and not yet handed to the writers, in order
    unsigned finishing_ = 0;
    std::deque<CrcPiece> crcPieces_; // from index crcBase_ on
    std::size_t crcBase_ = 0;
    PieceBuffers buffers_;
    PieceWriters<Chunk> writers_; // and whether the decoding has stopped, and why

    // The calling thread's own.
    MarkerInflater decoder_;
    std::unique_ptr<std::uint8_t[]> inOrderIn_, inOrderOut_;
    std::vector<std::uint8_t> history_; // the last 32 KiB of the output
    std::uint64_t at_ = 0;              // the input bit the stream has been decoded to
    std::uint64_t offset_ = 0;
    std::uint32_t crc_ = 0;
    std::uint64_t inOrder_ = 0;
};

} // namespace

std::uint64_t ParallelInflateMemory(const ParallelInflateOptions& options, unsigned helpers) {
    // The calling thread's buffers, and with helpers, the window's chunks (each with the
    // history before it, kept until it is written) and each helper's input.
    const std::uint64_t own = kInOrderInput + kInputPadding + 2 * kHistory + kInOrderOutput;
    if (helpers == 0)
        return own;
    return own + std::uint64_t(WindowFor(options, helpers)) * (options.chunkOutput + kHistory) +
           std::uint64_t(helpers) * MaxRead(options);
}

InflateTotals ParallelInflate(SpanReader& in, OffsetSink& out,
                              const ParallelInflateOptions& options) {
    Decoding decoding(in, out, options);
    return decoding.Run();
}

} // namespace zip
