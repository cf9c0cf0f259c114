#pragma once
// A bounded reader of a ZIP archive's end records and central directory. It reads only what the
// records declare, checks every length against the file, and yields the entries with the raw name
// bytes and the extra fields the extractor needs (sizes, offsets, times, Unicode names, AES).
// Fit for fuzzing: it takes a read function and never trusts a field it has not bounded.

#include "zip/format/records.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zip {

// An entry's fixed-size fields: everything its central record gives but the names. An extraction
// keeps this record of every entry, so that a field added here reaches the decoders unasked.
struct EntryRecord {
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0; // from the start of the file, any prefix counted
    std::int64_t mtime = 0; // seconds since the epoch, UTC, from UT/NTFS/UX; when hasMtime
    // Position in the central directory; a directory (at most 1 GiB) holds fewer than 2^32.
    std::uint32_t index = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t externalAttributes = 0;
    std::uint32_t mtimeNanos = 0;
    std::uint16_t versionMadeBy = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0; // for WinZip AES: the method inside (from its extra field)
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint16_t aesVersion = 0; // 1: AE-1 (CRC kept), 2: AE-2 (CRC zero)
    std::uint8_t aesStrength = 0; // 1, 2, 3: 128, 192, 256 bits
    bool hasMtime = false;
    bool aes = false;
    bool strongEncryption = false; // PKWARE strong encryption (flag bit or extra field)

    int Host() const { return versionMadeBy >> 8; }
    bool Encrypted() const { return (flags & flag::kEncrypted) != 0; }
    bool Utf8Flag() const { return (flags & flag::kUtf8) != 0; }
    bool HasDataDescriptor() const { return (flags & flag::kDataDescriptor) != 0; }
    std::uint32_t UnixMode() const { return externalAttributes >> 16; }
    std::uint8_t DosAttributes() const { return externalAttributes & 0xff; }
    // AE-2 leaves the CRC out (zero): the authentication code stands for it.
    bool CrcKept() const { return !(aes && aesVersion == 2); }
};

// An entry of the central directory: its record and its names.
struct ZipEntry : EntryRecord {
    std::string rawName;                     // the header's name bytes as stored
    std::optional<std::string> unicodePath;  // 0x7075 whose CRC matches rawName, UTF-8
    std::optional<std::u16string> xceedName; // 0x554e (Xceed), UTF-16
};

struct ZipDirectory {
    std::uint64_t fileSize = 0;
    std::uint64_t prefix = 0; // bytes before the archive proper (a self-extracting stub)
    std::uint64_t centralDirectoryStart = 0; // in the file
    std::vector<ZipEntry> entries;
};

// Reads exactly size bytes at offset into buffer; false when the file is shorter.
using ReadAt = std::function<bool(std::uint64_t offset, void* buffer, std::size_t size)>;

// Where the archive lies in the file and how many entries its directory holds.
struct ZipDirectoryInfo {
    std::uint64_t fileSize = 0;
    std::uint64_t prefix = 0;
    std::uint64_t centralDirectoryStart = 0;
    // While visiting: the count the end record gives. In the result: the entries visited, which
    // can be more when the end record kept only the low 16 bits of the count.
    std::uint64_t entryCount = 0;
};

// Receives the entries in central-directory order. The entry is reused for the next one: keep
// what is needed, not the reference.
using ZipEntryVisitor = std::function<void(const ZipDirectoryInfo& info, const ZipEntry& entry)>;

// The same reading as ParseZipDirectory, with the entries handed to visit one at a time instead
// of kept, so that a directory of millions of entries costs only what the caller keeps of them.
// The central directory is read in pieces. When the result is nullopt, the entries visited so
// far belong to no readable archive and are to be discarded.
std::optional<ZipDirectoryInfo> VisitZipDirectory(const ReadAt& read, std::uint64_t fileSize,
                                                  const ZipEntryVisitor& visit);

// The directory, or nullopt when the data is not one readable ZIP archive: no end record, a
// central directory outside the file or inconsistent with the end record (more or fewer records
// than its count), one part of a split archive, a ZIP64 field that is missing. Of several end
// records, one whose comment reaches the end of the file is the archive's, the earliest of them.
std::optional<ZipDirectory> ParseZipDirectory(const ReadAt& read, std::uint64_t fileSize);

struct LocalHeader {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t dataOffset = 0; // where the entry's data begins in the file
};
// The local header at the entry's offset, or nullopt when none is there.
std::optional<LocalHeader> ReadLocalHeader(const ReadAt& read, std::uint64_t fileSize,
                                           const ZipEntry& entry);

} // namespace zip
