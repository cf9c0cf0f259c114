/*
 * Entry data flows through a chain of forward-only sources: raw archive bytes, then decryption if
 * the entry is encrypted, then a replayed head for the library methods, and from there into a
 * decoder that pushes contents to the caller's sink. Decode builds the chain and DecodeMethod
 * picks the decoder, while DecodeAtOffsets bypasses the chain and lets several threads read the
 * archive by offset. The streaming paths share the in_ and out_ buffers and whole inflation reuses
 * inflater_, so an EntryDecoder handles one entry at a time. Larger allocations are reserved in
 * budget_ first. Decoder errors become EntryFailure, whereas a failed archive read becomes
 * JobFailure.
 */
#include "zip/codec/entry_decoder.h"

#include "zip/codec/bzip2_decoder.h"
#include "zip/codec/decoder_memory.h"
#include "zip/codec/inflate64.h"
#include "zip/codec/isal_inflate.h"
#include "zip/codec/lzma_decoder.h"
#include "zip/codec/parallel_inflate.h"
#include "zip/codec/zstd_decoder.h"
#include "zip/crypto/zip_crypto.h"
#include "zip/format/records.h"
#include "zip/io/exact_io.h"

#include <archive.h>
#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

namespace zip {

namespace {

// Size of in_ and out_ and of the libarchive input buffer, so it also bounds what the sink gets
// per call, except from DecodeDeflate, which hands over a whole entry at once.
constexpr std::size_t kChunk = 1 << 20;
// Entries up to this size are inflated whole with libdeflate; larger ones stream through ISA-L,
// which keeps a worker's memory bounded.
constexpr std::uint64_t kWholeBufferLimit = 8u << 20;
// Whole entries whose buffers take less than this are not counted in the memory budget.
constexpr std::uint64_t kReservedFrom = 1u << 20;
// A deflate stream this long without a flush mark among its first bytes is decoded in chunks
// found by their block starts (parallel_inflate.h); below, one core is about as fast.
constexpr std::uint64_t kParallelInflateFrom = 16u << 20;
// How far into a stream HasFlushMarks is told to look before the stream counts as having none.
constexpr std::uint64_t kFlushMarksWithin = 4u << 20;

Problem Corrupt(const char* detail) {
    return Problem(ProblemKind::CorruptData).Detail(detail);
}

// The methods decoded by the library made for each (see StreamWithLibrary).
bool IsLibraryMethod(std::uint16_t method) {
    // UnsupportedReason accepts what this accepts, and DecodeMethod sends it on to
    // DecodeWithLibrary. A method added here needs its own case there, or it falls through to
    // libarchive.
    return method == method::kBzip2 || method == method::kLzma || method == method::kZstd ||
           method == method::kXz || method == method::kPpmd;
}

// A one-entry stream for libarchive: a local header rebuilt from the central directory (sizes
// known, so no data descriptor), then the entry's raw data read from the archive.
struct SyntheticStream {
    // Borrowed: the source must outlive the archive handle that calls Read.
    EntryDecoder::Source* source;
    std::vector<std::uint8_t> header;
    bool headerSent = false;
    std::vector<std::uint8_t> buffer;
    std::exception_ptr error; // from the source, rethrown once libarchive has given up

    static la_ssize_t Read(struct archive*, void* data, const void** out) {
        auto* self = static_cast<SyntheticStream*>(data);
        // libarchive pulls its input through this callback, so the first call gives the rebuilt
        // header and the later ones the data that belongs behind it. The pointer handed out stays
        // valid until the next call because header and buffer are members.
        if (!self->headerSent) {
            self->headerSent = true;
            *out = self->header.data();
            return la_ssize_t(self->header.size());
        }
        const std::size_t n =
            std::size_t(std::min<std::uint64_t>(self->source->Remaining(), kChunk));
        // Zero tells libarchive that the input has ended.
        if (n == 0)
            return 0;
        self->buffer.resize(kChunk);
        try {
            self->source->Read(self->buffer.data(), n);
        } catch (...) {
            // libarchive is C code and an exception must not unwind through it. The failure is
            // kept and -1 returned; DecodeWithLibarchive rethrows it, so the caller sees the real
            // cause and not libarchive's account of it.
            self->error = std::current_exception();
            return -1;
        }
        *out = self->buffer.data();
        return la_ssize_t(n);
    }
};

// Exactly size bytes of the archive at offset; safe from several threads at once.
void ReadArchive(os::HandleRef file, std::uint64_t offset, std::uint8_t* p, std::size_t size) {
    // An error from the system is raised as JobFailure with its code; a file that merely ends too
    // early is blamed on the entry, through EntryFailure.
    const ReadResult read = ReadExactlyAt(file, offset, p, size);
    if (read.error)
        throw JobFailure(Problem(ProblemKind::CannotReadArchive).Error(read.error));
    if (!read.complete)
        throw EntryFailure(ProblemKind::DataPastArchiveEnd);
}

// An entry's stored data, read at offsets by the threads of a parallel decoding.
class FileSpan final : public SpanReader {
public:
    FileSpan(os::HandleRef file, std::uint64_t offset, std::uint64_t size)
        : archive_(file), offset_(offset), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    void ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t size) override {
        // Written as a subtraction so that offset + size cannot overflow; the first test keeps
        // size_ - offset from wrapping. With size_ 100, reading 20 bytes at 90 fails because 20 >
        // 10, while 10 bytes at 90 pass.
        if (offset > size_ || size > size_ - offset)
            throw EntryFailure(ProblemKind::DataPastArchiveEnd);
        ReadArchive(archive_, offset_ + offset, buffer, size);
    }

private:
    os::HandleRef archive_;
    std::uint64_t offset_, size_;
};

// Gives the deflate decoders' exceptions the form callers expect. Truncation keeps its own kind,
// so a cut-off stream can be told from a damaged one; the other kinds carry the decoder's text.
EntryFailure DeflateFailure(const InflateError& e) {
    if (e.kind() == InflateError::Kind::Truncated)
        return EntryFailure(Problem(ProblemKind::TruncatedData).Detail("deflate"));
    return EntryFailure(Corrupt(std::string("deflate: ").append(e.what()).c_str()));
}

// The bottom of each source chain. It counts stored bytes, so for an encrypted entry Remaining()
// still includes the salt, headers and authentication code that the decrypting sources take off.
class FileSource final : public EntryDecoder::Source {
public:
    FileSource(os::HandleRef file, std::uint64_t offset, std::uint64_t size)
        : archive_(file), offset_(offset) {
        // remaining_ belongs to the base class, so it cannot go in the initializer list.
        remaining_ = size;
    }
    void Read(void* buffer, std::size_t size) override {
        if (size > remaining_)
            throw EntryFailure(ProblemKind::DataPastArchiveEnd);
        remaining_ -= size;
        ReadArchive(archive_, offset_, static_cast<std::uint8_t*>(buffer), size);
        offset_ += size;
    }

private:
    os::HandleRef archive_;
    std::uint64_t offset_;
};

// A ZipCrypto entry's compressed data, decrypted on the way: the 12-byte header is read and
// decrypted first, and its check byte tells a wrong password.
class ZipCryptoSource final : public EntryDecoder::Source {
public:
    // The constructor uses up the header, so raw_ stands at the first data byte afterwards. The
    // cipher's keys change with each byte decrypted: the header has to go through it before the
    // data, and the data strictly in order.
    ZipCryptoSource(FileSource& raw, const EntryRecord& entry, const std::string& password)
        : raw_(raw), cipher_(password) {
        if (raw.Remaining() < ZipCrypto::kHeaderSize)
            throw EntryFailure(Corrupt("encryption header"));
        std::uint8_t header[ZipCrypto::kHeaderSize];
        raw_.Read(header, sizeof header);
        cipher_.Decrypt(header, sizeof header);
        // The last header byte repeats a byte of the CRC-32, or of the DOS time when a data
        // descriptor follows, since the CRC was not yet known when such a header was written.
        matches_ = header[ZipCrypto::kHeaderSize - 1] ==
                   ZipCrypto::CheckByte(entry.HasDataDescriptor(), entry.crc32, entry.dosTime);
        // Taken after the header was read: 112 stored bytes leave 100 for the decoder.
        remaining_ = raw.Remaining();
    }
    bool PasswordMatches() const { return matches_; }
    void Read(void* buffer, std::size_t size) override {
        if (size > remaining_)
            throw EntryFailure(ProblemKind::DataPastArchiveEnd);
        auto* p = static_cast<std::uint8_t*>(buffer);
        raw_.Read(p, size);
        remaining_ -= size;
        cipher_.Decrypt(p, size);
    }

private:
    FileSource& raw_;
    ZipCrypto cipher_;
    bool matches_ = false;
};

// A WinZip AES entry's compressed data, decrypted on the way: salt and check value before the
// data, the authentication code after it.
class AesSource final : public EntryDecoder::Source {
public:
    AesSource(FileSource& raw, const EntryRecord& entry, const std::string& password) : raw_(raw) {
        const std::size_t saltSize = WinZipAes::SaltSize(entry.aesStrength);
        // A strength without a salt size is refused. The length test also guarantees that
        // subtracting kMacSize below cannot wrap.
        if (saltSize == 0 ||
            raw.Remaining() < saltSize + WinZipAes::kCheckSize + WinZipAes::kMacSize)
            throw EntryFailure(Corrupt("AES"));
        std::uint8_t salt[16], check[WinZipAes::kCheckSize];
        raw_.Read(salt, saltSize);
        raw_.Read(check, sizeof check);
        // The keys are derived from the password and the salt, so the cipher can only be made once
        // the salt has been read; hence the optional.
        cipher_.emplace(entry.aesStrength, password, salt);
        matches_ = cipher_->PasswordMatches(check);
        // The authentication code is held back from the decoder. With AES-256, 128 stored bytes
        // less a 16-byte salt, 2 check bytes and a 10-byte code leave 100.
        remaining_ = raw.Remaining() - WinZipAes::kMacSize;
    }
    bool PasswordMatches() const { return matches_; }
    void Read(void* buffer, std::size_t size) override {
        if (size > remaining_)
            throw EntryFailure(ProblemKind::DataPastArchiveEnd);
        auto* p = static_cast<std::uint8_t*>(buffer);
        raw_.Read(p, size);
        remaining_ -= size;
        cipher_->Decrypt(p, size);
    }
    // Reads what the decoder left and compares the authentication code.
    void Finish() {
        // To be called once, after decoding. The code covers all the encrypted data, so bytes the
        // decoder did not take, such as the stream of an empty entry that DecodeMethod skips, must
        // still pass through Decrypt. That also brings raw_ to the start of the stored code.
        std::uint8_t rest[4096];
        while (remaining_ > 0)
            Read(rest, std::size_t(std::min<std::uint64_t>(remaining_, sizeof rest)));
        std::uint8_t stored[WinZipAes::kMacSize];
        raw_.Read(stored, sizeof stored);
        if (!cipher_->Authentic(stored))
            throw EntryFailure(ProblemKind::AuthenticationFailed);
    }

private:
    FileSource& raw_;
    std::optional<WinZipAes> cipher_;
    bool matches_ = false;
};

// The source with its first bytes read ahead (to judge the decoder's memory from them) and
// given again first.
class HeadSource final : public EntryDecoder::Source {
public:
    HeadSource(EntryDecoder::Source& inner, std::size_t headSize) : inner_(inner) {
        // A stream shorter than headSize gives a shorter head, so users must go by HeadSize().
        head_.resize(std::size_t(std::min<std::uint64_t>(inner.Remaining(), headSize)));
        inner_.Read(head_.data(), head_.size());
        // Counts the head again because it will be given a second time; the total equals what
        // inner had before.
        remaining_ = head_.size() + inner_.Remaining();
    }
    const std::uint8_t* Head() const { return head_.data(); }
    std::size_t HeadSize() const { return head_.size(); }
    void Read(void* buffer, std::size_t size) override {
        if (size > remaining_)
            throw EntryFailure(ProblemKind::DataPastArchiveEnd);
        auto* p = static_cast<std::uint8_t*>(buffer);
        // A read may straddle the end of the head. With a 64-byte head of which 60 are given, a
        // read of 10 takes 4 bytes from the head and 6 from inner_. Once the head is used up,
        // fromHead is 0 and everything comes from inner_.
        const std::size_t fromHead = std::min(size, head_.size() - given_);
        std::memcpy(p, head_.data() + given_, fromHead);
        given_ += fromHead;
        if (size > fromHead)
            inner_.Read(p + fromHead, size - fromHead);
        remaining_ -= size;
    }

private:
    EntryDecoder::Source& inner_;
    std::vector<std::uint8_t> head_;
    std::size_t given_ = 0;
};

// For allocations that failed although the budget had granted them; need is the estimate reported
// to the user.
EntryFailure OutOfMemory(std::uint64_t need) {
    return EntryFailure(Problem(ProblemKind::NeedsTooMuchMemory).Values(need, 0));
}

} // namespace

std::optional<Problem> UnsupportedReason(const EntryRecord& entry) {
    if (entry.strongEncryption)
        return Problem(ProblemKind::StrongEncryption);
    const std::uint16_t m = entry.method;
    if (m == method::kStored || m == method::kDeflate || m == method::kDeflate64 ||
        IsLibraryMethod(m))
        return std::nullopt;
    return Problem(ProblemKind::UnsupportedMethod).Values(m);
}

// The lambda keeps the job pointer and budget_ is a reference, so both must outlive the decoder.
// Without a job, checkCancel_ stays empty.
EntryDecoder::EntryDecoder(os::HandleRef archive, const JobContext* job)
    : archive_(archive), budget_(job ? job->Budget() : MemoryBudget::ForProcess()) {
    if (job)
        checkCancel_ = [job] { job->ThrowIfCancelled(); };
}

// inflater_ exists only if DecodeDeflate has run.
EntryDecoder::~EntryDecoder() {
    if (inflater_)
        libdeflate_free_decompressor(inflater_);
}

void EntryDecoder::Decode(const EntryRecord& entry, std::uint64_t dataOffset,
                          const std::string* password, const OutputSink& sink) {
    if (auto reason = UnsupportedReason(entry))
        throw EntryFailure(*reason);
    FileSource raw(archive_, dataOffset, entry.compressedSize);
    if (!entry.Encrypted()) {
        DecodeMethod(entry, raw, sink);
        return;
    }
    if (!password)
        throw EntryFailure(ProblemKind::NoPassword);
    const EntryFailure wrong(ProblemKind::WrongPassword);
    if (entry.aes) {
        AesSource source(raw, entry, *password);
        if (!source.PasswordMatches())
            throw wrong;
        DecodeMethod(entry, source, sink);
        // The code lies behind the data, so it can be checked only now, when the sink has already
        // received the contents. A caller must not treat them as good until Decode has returned.
        source.Finish();
        return;
    }
    ZipCryptoSource source(raw, entry, *password);
    if (!source.PasswordMatches())
        throw wrong;
    DecodeMethod(entry, source, sink);
}

PasswordResult EntryDecoder::TryPassword(const EntryRecord& entry, std::uint64_t dataOffset,
                                         const std::string& password) {
    if (!entry.Encrypted() || UnsupportedReason(entry))
        return PasswordResult::Unreadable;
    try {
        FileSource raw(archive_, dataOffset, entry.compressedSize);
        // Building the source is enough: its constructor reads the encryption header and compares
        // the check value, and no contents are decoded. An entry too short for its header throws
        // there and ends up as Unreadable.
        const bool matches = entry.aes ? AesSource(raw, entry, password).PasswordMatches()
                                       : ZipCryptoSource(raw, entry, password).PasswordMatches();
        return matches ? PasswordResult::Right : PasswordResult::Wrong;
    } catch (const EntryFailure&) {
        return PasswordResult::Unreadable;
    }
}

void EntryDecoder::DecodeMethod(const EntryRecord& entry, Source& source, const OutputSink& sink) {
    switch (entry.method) {
    case method::kStored:
        DecodeStored(entry, source, sink);
        return;
    case method::kDeflate:
        // Both sizes have to be small, since both buffers are held whole. A 1 MiB stream declaring
        // 100 MiB is therefore streamed. Remaining() is used because it leaves out the encryption
        // overhead.
        if (entry.uncompressedSize <= kWholeBufferLimit && source.Remaining() <= kWholeBufferLimit)
            DecodeDeflate(entry, source, sink);
        else
            DecodeDeflateStreaming(source, sink);
        return;
    case method::kDeflate64:
        DecodeDeflate64(source, sink);
        return;
    default:
        break;
    }
    // An empty file's stream holds nothing to decode (and libarchive's LZMA reader fails on
    // it); the size and CRC checks still apply.
    if (entry.uncompressedSize == 0)
        return;
    // What the decoder will allocate is judged from its stream's head and reserved before it
    // starts; held until it has ended and freed it.
    HeadSource head(source, kDecoderHeadSize);
    // The estimate comes from the bytes the decoder will then read again through head, so looking
    // at them costs it nothing.
    const std::uint64_t need = DecoderMemoryNeed(entry, head.Head(), head.HeadSize());
    const MemoryBudget::Reservation memory = budget_.Reserve(need, checkCancel_);
    try {
        DecodeWithLibrary(entry, head, sink);
    } catch (const std::bad_alloc&) {
        // A reservation is only bookkeeping, and the system can still refuse the memory. The
        // failure then concerns this entry and reports the estimated need.
        throw OutOfMemory(need);
    }
}

void EntryDecoder::DecodeWithLibrary(const EntryRecord& entry, Source& source,
                                     const OutputSink& sink) {
    switch (entry.method) {
    case method::kBzip2: {
        Bzip2Decoder decoder;
        StreamWithLibrary(decoder, entry, source, sink, "bzip2");
        return;
    }
    case method::kLzma: {
        // Without an end marker an LZMA stream does not say where it stops, so the decoder is
        // given the declared size as well as the flag.
        LzmaDecoder decoder(entry.uncompressedSize, entry.flags & flag::kLzmaEndMarker);
        StreamWithLibrary(decoder, entry, source, sink, "LZMA");
        return;
    }
    case method::kXz: {
        XzDecoder decoder(entry.uncompressedSize);
        StreamWithLibrary(decoder, entry, source, sink, "XZ");
        return;
    }
    case method::kZstd: {
        ZstdDecoder decoder(entry.uncompressedSize);
        StreamWithLibrary(decoder, entry, source, sink, "zstd");
        return;
    }
    default:
        // Only PPMd gets here: DecodeMethod handles stored, deflate and Deflate64 itself, and
        // UnsupportedReason has refused the rest.
        DecodeWithLibarchive(entry, source, sink);
        return;
    }
}

void EntryDecoder::DecodeStored(const EntryRecord& entry, Source& source, const OutputSink& sink) {
    // Stored data is its own contents, so the sizes must agree once the encryption overhead is
    // off. Checked before the sink has received anything.
    if (source.Remaining() != entry.uncompressedSize)
        throw EntryFailure(Problem(ProblemKind::StoredSizeDiffers)
                               .Values(source.Remaining(), entry.uncompressedSize));
    if (!out_)
        out_ = std::make_unique<std::uint8_t[]>(kChunk);
    while (source.Remaining() > 0) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(source.Remaining(), kChunk));
        source.Read(out_.get(), n);
        sink(out_.get(), n);
    }
}

void EntryDecoder::DecodeDeflate(const EntryRecord& entry, Source& source, const OutputSink& sink) {
    // Allocated for the first such entry and kept for the later ones.
    if (!inflater_) {
        inflater_ = libdeflate_alloc_decompressor();
        if (!inflater_)
            throw std::bad_alloc();
    }
    // Both buffers whole: up to kWholeBufferLimit each. Small entries, the most numerous by
    // far, skip the budget's lock.
    const std::uint64_t need = source.Remaining() + entry.uncompressedSize + 1;
    // Declared before the two vectors so that it is destroyed after them: the budget gets its
    // share back only when the buffers are really freed. It stays empty for small entries.
    MemoryBudget::Reservation memory;
    // For example, 600 KiB of input and 500 KiB of output need 1,126,401 bytes and are reserved;
    // 400 and 500 KiB stay below the limit.
    if (need >= kReservedFrom)
        memory = budget_.Reserve(need, checkCancel_);
    std::vector<std::uint8_t> in(std::size_t(source.Remaining()));
    source.Read(in.data(), in.size());
    // One byte more than declared shows a stream that would run past its declared size.
    std::vector<std::uint8_t> out(std::size_t(entry.uncompressedSize) + 1);
    std::size_t produced = 0;
    // Passing &produced makes a stream shorter than the buffer a success instead of an error;
    // shorter output than declared is thus not reported here.
    const libdeflate_result result = libdeflate_deflate_decompress_ex(
        inflater_, in.data(), in.size(), out.data(), out.size(), nullptr, &produced);
    // With 100 bytes declared the buffer holds 101. A stream of exactly 101 succeeds with too much
    // produced, and a longer one runs out of space; both tests are needed.
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE ||
        (result == LIBDEFLATE_SUCCESS && produced > entry.uncompressedSize))
        throw EntryFailure(ProblemKind::DataLongerThanSize);
    if (result != LIBDEFLATE_SUCCESS)
        throw EntryFailure(Corrupt("deflate"));
    sink(out.data(), produced);
}

// Reads the source in chunks into a decoder that takes what it can of them (the Decode and Step
// of Inflate64 and IsalInflate) and hands what it produces to the sink, until the stream ends.
template <class Decoder>
void EntryDecoder::Stream(Decoder& decoder, Source& source, const OutputSink& sink,
                          const char* method) {
    static_assert(kIsStreamDecoder<Decoder>);
    if (!in_)
        in_ = std::make_unique<std::uint8_t[]>(kChunk);
    if (!out_)
        out_ = std::make_unique<std::uint8_t[]>(kChunk);
    // The bytes of in_ from inPos up to inSize are read but not yet taken by the decoder.
    std::size_t inPos = 0, inSize = 0;
    for (;;) {
        // Refilled only when the last chunk is used up, because reading overwrites it. At the end
        // of the source the decoder is still called, with no input, so that it can give out what
        // it holds back.
        if (inPos == inSize && source.Remaining() > 0) {
            inSize = std::size_t(std::min<std::uint64_t>(source.Remaining(), kChunk));
            source.Read(in_.get(), inSize);
            inPos = 0;
        }
        const auto step = decoder.Decode(in_.get() + inPos, inSize - inPos, out_.get(), kChunk);
        inPos += step.consumed;
        if (step.produced > 0)
            sink(out_.get(), step.produced);
        // Tested before the truncation check, so a stream ending on its very last byte passes.
        // Bytes behind the end stay in the source.
        if (step.finished)
            return;
        // No input left anywhere, nothing more to give and no end seen: the stream was cut off.
        if (step.consumed == 0 && step.produced == 0 && inPos == inSize && source.Remaining() == 0)
            throw EntryFailure(Problem(ProblemKind::TruncatedData).Detail(method));
        // The decoder had input and a whole empty output buffer and still did nothing. The next
        // call would be the same, so this would loop forever.
        if (step.consumed == 0 && step.produced == 0 && inPos != inSize)
            throw EntryFailure(Corrupt("stalled"));
    }
}

void EntryDecoder::DecodeDeflateStreaming(Source& source, const OutputSink& sink) {
    IsalInflate decoder;
    try {
        // An input that merely stops is reported by Stream itself; the handler below deals with
        // what the decoder throws.
        Stream(decoder, source, sink, "deflate");
    } catch (const InflateError& e) {
        throw DeflateFailure(e);
    }
}

bool EntryDecoder::DecodesAtOffsets(const EntryRecord& entry) {
    // The size test is the reverse of the one in DecodeMethod, so an entry of exactly 8 MiB both
    // ways is still inflated whole. Encrypted entries are left out because FileSpan reads the
    // archive's bytes as they are.
    return entry.method == method::kDeflate && !entry.Encrypted() && !entry.strongEncryption &&
           (entry.uncompressedSize > kWholeBufferLimit || entry.compressedSize > kWholeBufferLimit);
}

InflateTotals EntryDecoder::DecodeAtOffsets(const EntryRecord& entry, std::uint64_t dataOffset,
                                            OffsetSink& sink, const ParallelDecoding& parallel) {
    FileSpan span(archive_, dataOffset, entry.compressedSize);
    // A long stream without flush points (another tool's) is cut where its blocks start.
    if (parallel.helpers > 0 && span.Size() >= kParallelInflateFrom &&
        !HasFlushMarks(span, kFlushMarksWithin)) {
        ParallelInflateOptions options;
        options.maxHelpers = parallel.helpers;
        options.pool = parallel.pool;
        // The caller's check takes precedence over the one from the job.
        options.checkCancel = parallel.checkCancel ? parallel.checkCancel : checkCancel_;
        options.budget = &budget_;
        // For instance 100 MiB from 25 MiB gives 4. The size test above rules out a division by
        // zero.
        options.expectedRatio = double(entry.uncompressedSize) / double(span.Size());
        try {
            return ParallelInflate(span, sink, options);
        } catch (const InflateError& e) {
            throw DeflateFailure(e);
        } catch (const std::bad_alloc&) {
            throw OutOfMemory(ParallelInflateMemory(options, 0));
        }
    }
    // Taken by the other streams: those with flush marks, those under 16 MiB, and any entry when
    // there are no helpers.
    ChunkedInflateOptions options;
    options.maxHelpers = parallel.helpers;
    options.pool = parallel.pool;
    options.checkCancel = parallel.checkCancel ? parallel.checkCancel : checkCancel_;
    options.budget = &budget_;
    try {
        return ChunkedInflate(span, sink, options);
    } catch (const InflateError& e) {
        throw DeflateFailure(e);
    } catch (const std::bad_alloc&) {
        throw OutOfMemory(ChunkedInflateMemory(options, 0, span.Size()));
    }
}

void EntryDecoder::DecodeDeflate64(Source& source, const OutputSink& sink) {
    Inflate64 decoder;
    try {
        Stream(decoder, source, sink, "Deflate64");
    } catch (const Inflate64Error& e) {
        // Malformed data has a problem kind of its own here, while a cut-off stream still comes
        // out of Stream as TruncatedData.
        throw EntryFailure(Problem(ProblemKind::Deflate64Failed).Detail(e.what()));
    }
}

template <class Decoder>
void EntryDecoder::StreamWithLibrary(Decoder& decoder, const EntryRecord& entry, Source& source,
                                     const OutputSink& sink, const char* method) {
    try {
        Stream(decoder, source, sink, method);
    } catch (const StreamError& e) {
        // A valid stream that uses a feature the library lacks is kept apart from damaged data,
        // and the method number is reported with it.
        if (e.kind() == StreamError::Kind::Unsupported)
            throw EntryFailure(
                Problem(ProblemKind::UnknownMethodInStream).Values(entry.method).Detail(e.what()));
        throw EntryFailure(Corrupt(e.what()));
    }
}

// PPMd alone still goes through libarchive: no Debian library but libarchive decodes ZIP's
// PPMd (variant H with its own header), so the entry is handed to libarchive's ZIP reader.
void EntryDecoder::DecodeWithLibarchive(const EntryRecord& entry, Source& source,
                                        const OutputSink& sink) {
    // The length after decryption, not entry.compressedSize, which would count salt and codes too.
    // The rebuilt header describes the plain stream, which is why its encryption flag is cleared.
    const std::uint64_t compressedSize = source.Remaining();
    SyntheticStream stream{&source, {}, false, {}, nullptr};
    // 0xffffffff is itself the mark for "see the ZIP64 field", so a size of exactly that value
    // needs the field as well.
    const bool large = compressedSize >= 0xffffffffu || entry.uncompressedSize >= 0xffffffffu;
    auto& h = stream.header;
    Put32(h, kLocalSignature);
    Put16(h, 46);
    // No data descriptor, not encrypted, no UTF-8.
    Put16(h, entry.flags & ~unsigned(flag::kDataDescriptor | flag::kEncrypted | flag::kUtf8) &
                 0xffffu);
    Put16(h, entry.method);
    Put16(h, entry.dosTime);
    Put16(h, entry.dosDate);
    Put32(h, entry.crc32);
    Put32(h, large ? 0xffffffffu : std::uint32_t(compressedSize));
    Put32(h, large ? 0xffffffffu : std::uint32_t(entry.uncompressedSize));
    Put16(h, 1); // the name, which libarchive needs but nothing reads
    // Length of the extra field: its id and length, then the two 64-bit sizes.
    Put16(h, large ? extra::kHeaderSize + extra::kZip64LocalData : 0);
    h.push_back('x');
    // A local header's ZIP64 field must hold both sizes even if only one is large. The
    // uncompressed size comes first here, the reverse of the 32-bit fields above.
    if (large) {
        Put16(h, extra::kZip64);
        Put16(h, extra::kZip64LocalData);
        Put64(h, entry.uncompressedSize);
        Put64(h, compressedSize);
    }

    struct archive* a = archive_read_new();
    if (!a)
        throw std::bad_alloc();
    // Frees the handle on every way out, the throws included. Declared after stream, it runs
    // before stream is destroyed, so libarchive never holds a dangling pointer to it.
    struct Free {
        struct archive* a;
        ~Free() { archive_read_free(a); }
    } free{a};
    // The streamable reader works front to back without a central directory; the stream has none,
    // and the callbacks offer no seeking.
    archive_read_support_format_zip_streamable(a);
    if (archive_read_open(a, &stream, nullptr, &SyntheticStream::Read, nullptr) != ARCHIVE_OK)
        throw EntryFailure(Corrupt(archive_error_string(a) ? archive_error_string(a) : ""));
    struct archive_entry* ae = nullptr;
    // Warnings are accepted; only the codes below them, failed and fatal, end the entry.
    if (archive_read_next_header(a, &ae) < ARCHIVE_WARN)
        throw EntryFailure(Corrupt(archive_error_string(a) ? archive_error_string(a) : ""));
    if (!out_)
        out_ = std::make_unique<std::uint8_t[]>(kChunk);
    for (;;) {
        const la_ssize_t n = archive_read_data(a, out_.get(), kChunk);
        if (n == 0)
            return;
        if (n < 0) {
            const char* message = archive_error_string(a);
            // Looked at first: if the source failed, libarchive's own message only describes the
            // consequence.
            if (stream.error)
                std::rethrow_exception(stream.error);
            // Caught in DecodeMethod, which turns it into NeedsTooMuchMemory with the estimate.
            if (archive_errno(a) == ENOMEM)
                throw std::bad_alloc(); // the model the header asks for

            // libarchive compares the contents with the CRC put into the header above. The message
            // text is what tells this case from other damage.
            if (message && std::strstr(message, "CRC"))
                throw EntryFailure(ProblemKind::CrcDiffers);
            if (message && std::strstr(message, "not supported"))
                throw EntryFailure(
                    Problem(ProblemKind::UnknownMethodInStream).Values(entry.method));
            throw EntryFailure(Corrupt(message ? message : ""));
        }
        sink(out_.get(), std::size_t(n));
    }
}

} // namespace zip
