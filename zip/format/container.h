#pragma once
// Writing the ZIP container itself, entry after entry: local headers and data go to the file as
// they come, the central directory is kept as its serialised records and written at the end,
// with the ZIP64 records exactly where a size, an offset or the entry count needs them.
// Entries of another archive are copied as their bytes stand.

#include "zip/format/directory.h"
#include "zip/io/buffered_output.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zip {

struct NewZipEntry {
    std::string_view name;    // UTF-8, '/' separated; folders end in '/'
    std::uint16_t method = 0; // 0 stored, 8 deflated
    std::uint32_t crc32 = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::int64_t mtime = 0;     // seconds since the epoch
    std::uint32_t unixMode = 0; // st_mode, folder and read-only bits included
};

class ZipContainerWriter {
public:
    explicit ZipContainerWriter(BufferedFileOutput& out) : out_(out) {}

    // Room for the central records to come, so that it is not copied as it grows.
    void ReserveCentralDirectory(std::size_t bytes) { central_.reserve(bytes); }

    // Starts an entry: its local header, then its data through WriteData, then EndEntry. When
    // sizesKnown is false, the CRC and compressed size are filled into the local header by
    // EndEntry; uncompressedSize must be right either way.
    void BeginEntry(const NewZipEntry& entry, bool sizesKnown);
    void WriteData(const void* data, std::size_t size) { out_.Append(data, size); }
    void EndEntry(std::uint32_t crc32, std::uint64_t compressedSize);
    // Drops the entry begun last, before its EndEntry: the archive ends where it started.
    void AbandonEntry();

    // Copies an entry of another archive: its local header, data and data descriptor as they are,
    // its central record (which starts at centralRecordOffset) with the new offset. Returns where
    // the next central record starts; throws ZipFormatError when the entry is not where its record
    // says.
    // The two reads may be the same; apart, each keeps to its own part of the file.
    std::uint64_t CopyEntry(const ReadAt& readCentral, const ReadAt& readData,
                            std::uint64_t fileSize, const ZipEntry& entry,
                            std::uint64_t centralRecordOffset);

    // The central directory and end records; the archive is complete.
    void Finish(std::string_view comment);

private:
    BufferedFileOutput& out_;
    std::vector<std::uint8_t> central_;
    std::uint64_t entries_ = 0;
    // The entry being written.
    NewZipEntry current_;
    std::string currentName_;
    std::uint64_t currentOffset_ = 0;
    std::uint32_t currentDosTime_ = 0;
    bool currentPatched_ = false;
    bool currentZip64Local_ = false;
    std::vector<std::uint8_t> scratch_;
};

struct ZipFormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where the central record that starts at offset ends.
std::uint64_t CentralRecordEnd(const ReadAt& read, std::uint64_t offset);

// The archive comment of the end record, empty when there is none.
std::string ReadArchiveComment(const ReadAt& read, std::uint64_t fileSize);

} // namespace zip
