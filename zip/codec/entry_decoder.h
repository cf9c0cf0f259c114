#pragma once
// Turns one entry's stored data into its contents: stored, deflate (libdeflate for whole
// entries; large ones stream through ISA-L, or are decoded on several cores: at the flush
// points of streams that have them, see chunked_inflate.h, else where their blocks start, see
// parallel_inflate.h), Deflate64, and the rarer methods by the library made for each: bzip2
// (libbz2), LZMA and XZ (liblzma), zstd (libzstd), PPMd (libarchive, the only one that has it),
// all behind one interface (stream_decoder.h); ZipCrypto and WinZip AES entries are decrypted on
// the way (zip_crypto.h). One decoder per worker thread.

#include "zip/codec/chunked_inflate.h"
#include "zip/codec/stream_decoder.h"
#include "zip/format/directory.h"
#include "zip/job_context.h"
#include "zip/os/os.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct libdeflate_decompressor;

namespace zip {

// Receives the contents in order; throws EntryFailure or Cancelled to stop.
using OutputSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

// Why an entry's method or encryption cannot be read here, or nullopt when it can.
std::optional<Problem> UnsupportedReason(const EntryRecord& entry);

enum class PasswordResult { Right, Wrong, Unreadable };

// The workers a big entry may use beside its own thread: those of pool idle at the time.
struct ParallelDecoding {
    unsigned helpers = 0;
    WorkerPool* pool = nullptr;
    std::function<void()> checkCancel; // throws to stop
};

class EntryDecoder {
public:
    // The memory a decoding allocates beyond its fixed buffers is reserved from job's budget
    // (the process's without a job), waiting for it while others hold it, unless job is
    // cancelled; an entry that needs more than the budget allows, or that the system cannot
    // give, is refused with its figures (NeedsTooMuchMemory).
    explicit EntryDecoder(os::HandleRef archive, const JobContext* job = nullptr);
    ~EntryDecoder();
    EntryDecoder(const EntryDecoder&) = delete;
    EntryDecoder& operator=(const EntryDecoder&) = delete;

    // Decodes the entry whose data starts at dataOffset into sink. The sink enforces the
    // declared size; the caller checks the CRC. password is used for encrypted entries.
    void Decode(const EntryRecord& entry, std::uint64_t dataOffset, const std::string* password,
                const OutputSink& sink);

    // Whether DecodeAtOffsets takes the entry: deflate, not encrypted, too big to inflate whole.
    static bool DecodesAtOffsets(const EntryRecord& entry);
    // Decodes such an entry into sink, on several threads where its stream allows it; the size
    // and CRC-32 of what it wrote. The sink enforces the declared size; the caller checks both.
    InflateTotals DecodeAtOffsets(const EntryRecord& entry, std::uint64_t dataOffset,
                                  OffsetSink& sink, const ParallelDecoding& parallel);

    // Whether password opens the encrypted entry whose data starts at dataOffset: its check
    // value matches (AES: 16 bits; ZipCrypto: one byte, so 1 wrong password in 256 passes).
    // Unreadable when the entry cannot be decoded at all.
    PasswordResult TryPassword(const EntryRecord& entry, std::uint64_t dataOffset,
                               const std::string& password);

    // The entry's compressed bytes, read in order: from the file, or decrypted on the way.
    class Source {
    public:
        virtual ~Source() = default;
        std::uint64_t Remaining() const { return remaining_; }
        // Exactly size bytes (at most Remaining()).
        virtual void Read(void* buffer, std::size_t size) = 0;

    protected:
        std::uint64_t remaining_ = 0;
    };

private:
    void DecodeMethod(const EntryRecord& entry, Source& source, const OutputSink& sink);
    void DecodeStored(const EntryRecord& entry, Source& source, const OutputSink& sink);
    void DecodeDeflate(const EntryRecord& entry, Source& source, const OutputSink& sink);
    void DecodeDeflateStreaming(Source& source, const OutputSink& sink);
    void DecodeDeflate64(Source& source, const OutputSink& sink);
    template <class Decoder>
    void Stream(Decoder& decoder, Source& source, const OutputSink& sink, const char* method);
    template <class Decoder>
    void StreamWithLibrary(Decoder& decoder, const EntryRecord& entry, Source& source,
                           const OutputSink& sink, const char* method);
    void DecodeWithLibrary(const EntryRecord& entry, Source& source, const OutputSink& sink);
    void DecodeWithLibarchive(const EntryRecord& entry, Source& source, const OutputSink& sink);

    os::HandleRef archive_;
    MemoryBudget& budget_;
    std::function<void()> checkCancel_;
    libdeflate_decompressor* inflater_ = nullptr;
    std::unique_ptr<std::uint8_t[]> in_, out_;
};

} // namespace zip
