#pragma once
// Turns one entry's stored data into its contents: stored, deflate (libdeflate for whole
// entries, zlib streaming for large ones), Deflate64, and the rarer methods (bzip2, LZMA, XZ,
// PPMd, zstd) through libarchive; ZipCrypto and WinZip AES entries are decrypted on the way
// (zip_crypto.h). One decoder per worker thread.

#include "platform/shell/job_context.h"
#include "platform/shell/zip_directory.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct libdeflate_decompressor;

namespace shell {

// One entry cannot be extracted; the rest of the archive goes on. reason is for the user.
struct EntryFailure {
    QString reason;
    bool wrongPassword = false; // the password does not open this entry
};

// Receives the contents in order; throws EntryFailure or JobCancelled to stop.
using OutputSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

// Why an entry's method or encryption cannot be read here, or nullopt when it can.
std::optional<QString> UnsupportedReason(const ZipEntry& entry);

enum class PasswordResult { Right, Wrong, Unreadable };

class EntryDecoder {
public:
    explicit EntryDecoder(int archiveFd);
    ~EntryDecoder();
    EntryDecoder(const EntryDecoder&) = delete;
    EntryDecoder& operator=(const EntryDecoder&) = delete;

    // Decodes the entry whose data starts at dataOffset into sink. The sink enforces the
    // declared size; the caller checks the CRC. password is used for encrypted entries.
    void Decode(const ZipEntry& entry, std::uint64_t dataOffset, const std::string* password,
                const OutputSink& sink);

    // Whether password opens the encrypted entry whose data starts at dataOffset: its check
    // value matches (AES: 16 bits; ZipCrypto: one byte, so 1 wrong password in 256 passes).
    // Unreadable when the entry cannot be decoded at all.
    PasswordResult TryPassword(const ZipEntry& entry, std::uint64_t dataOffset,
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
    void DecodeMethod(const ZipEntry& entry, Source& source, const OutputSink& sink);
    void DecodeStored(const ZipEntry& entry, Source& source, const OutputSink& sink);
    void DecodeDeflate(const ZipEntry& entry, Source& source, const OutputSink& sink);
    void DecodeDeflateStreaming(Source& source, const OutputSink& sink);
    void DecodeDeflate64(Source& source, const OutputSink& sink);
    void DecodeWithLibarchive(const ZipEntry& entry, Source& source, const OutputSink& sink);

    int fd_;
    libdeflate_decompressor* inflater_ = nullptr;
    std::unique_ptr<std::uint8_t[]> in_, out_;
};

} // namespace shell
