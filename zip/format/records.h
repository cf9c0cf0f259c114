#pragma once
// The ZIP format's records in one place: signatures, fixed sizes, where each field sits, the flag
// bits, method numbers and extra-field ids this program reads or writes, and the little-endian
// fields read from and written to bytes. Shared by the directory reader, the container writer,
// the decoders' rebuilt local headers and the empty archive.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace zip {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;

// Byte offsets of the fields of each record, from the record's signature.
namespace local {
constexpr std::size_t kVersionNeeded = 4;
constexpr std::size_t kFlags = 6;
constexpr std::size_t kMethod = 8;
constexpr std::size_t kTime = 10;
constexpr std::size_t kDate = 12;
constexpr std::size_t kCrc32 = 14;
constexpr std::size_t kCompressedSize = 18;
constexpr std::size_t kUncompressedSize = 22;
constexpr std::size_t kNameLength = 26;
constexpr std::size_t kExtraLength = 28;
} // namespace local

namespace central {
constexpr std::size_t kVersionMadeBy = 4;
constexpr std::size_t kVersionNeeded = 6;
constexpr std::size_t kFlags = 8;
constexpr std::size_t kMethod = 10;
constexpr std::size_t kTime = 12;
constexpr std::size_t kDate = 14;
constexpr std::size_t kCrc32 = 16;
constexpr std::size_t kCompressedSize = 20;
constexpr std::size_t kUncompressedSize = 24;
constexpr std::size_t kNameLength = 28;
constexpr std::size_t kExtraLength = 30;
constexpr std::size_t kCommentLength = 32;
constexpr std::size_t kDiskStart = 34;
constexpr std::size_t kInternalAttributes = 36;
constexpr std::size_t kExternalAttributes = 38;
constexpr std::size_t kLocalHeaderOffset = 42;
} // namespace central

namespace end_record {
constexpr std::size_t kDisk = 4;
constexpr std::size_t kDirectoryDisk = 6;
constexpr std::size_t kEntriesHere = 8;
constexpr std::size_t kEntries = 10;
constexpr std::size_t kDirectorySize = 12;
constexpr std::size_t kDirectoryOffset = 16;
constexpr std::size_t kCommentLength = 20;
} // namespace end_record

namespace zip64_end {
constexpr std::size_t kRecordSize = 4; // of what follows this field
constexpr std::size_t kVersionMadeBy = 12;
constexpr std::size_t kVersionNeeded = 14;
constexpr std::size_t kDisk = 16;
constexpr std::size_t kDirectoryDisk = 20;
constexpr std::size_t kEntriesHere = 24;
constexpr std::size_t kEntries = 32;
constexpr std::size_t kDirectorySize = 40;
constexpr std::size_t kDirectoryOffset = 48;
} // namespace zip64_end

namespace zip64_locator {
constexpr std::size_t kEndDisk = 4;
constexpr std::size_t kEndOffset = 8;
constexpr std::size_t kDisks = 16;
} // namespace zip64_locator

// After an entry's data when flag::kDataDescriptor is set: an optional signature, then the CRC-32
// and both sizes, 32-bit each, or 64-bit when the entry is ZIP64.
namespace descriptor {
constexpr std::size_t kSignatureSize = 4;
constexpr std::size_t kSize32 = 12;
constexpr std::size_t kSize64 = 20;
} // namespace descriptor

// General purpose flag bits.
namespace flag {
constexpr std::uint16_t kEncrypted = 0x0001;
constexpr std::uint16_t kDataDescriptor = 0x0008;
constexpr std::uint16_t kStrongEncryption = 0x0040;
constexpr std::uint16_t kUtf8 = 0x0800;
} // namespace flag

// Compression method numbers.
namespace method {
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kDeflate64 = 9;
constexpr std::uint16_t kBzip2 = 12;
constexpr std::uint16_t kLzma = 14;
constexpr std::uint16_t kZstd = 93;
constexpr std::uint16_t kXz = 95;
constexpr std::uint16_t kPpmd = 98;
constexpr std::uint16_t kAes = 99; // WinZip AES; the real method is in its extra field
} // namespace method

// Extra fields: a 16-bit id and a 16-bit length before each field's data.
namespace extra {
constexpr std::size_t kHeaderSize = 4;
constexpr std::uint16_t kZip64 = 0x0001;
constexpr std::uint16_t kNtfs = 0x000a;
constexpr std::uint16_t kStrongEncryption = 0x0017;
constexpr std::uint16_t kTimestamp = 0x5455;   // "UT": Unix times, UTC
constexpr std::uint16_t kXceedName = 0x554e;   // "NU": Xceed's UTF-16 name
constexpr std::uint16_t kInfoZipUnix = 0x5855; // "UX": Info-ZIP's first Unix field
constexpr std::uint16_t kUnicodePath = 0x7075; // "up": UTF-8 name with the header name's CRC
constexpr std::uint16_t kAes = 0x9901;
// The ZIP64 field of a local header as this program writes it: both sizes.
constexpr std::size_t kZip64LocalData = 16;
// The timestamp field with the modification time alone: header, flags, 32-bit seconds.
constexpr std::uint8_t kTimestampModified = 1;
constexpr std::size_t kTimestampData = 5;
constexpr std::size_t kTimestampSize = kHeaderSize + kTimestampData;
} // namespace extra

// An archive without entries: its end record alone, no comment.
inline constexpr std::array<std::uint8_t, kEndSize> kEmptyArchive = {0x50, 0x4b, 0x05, 0x06};

// A sum of offsets and sizes read from an archive. A sum that would wrap stays at the largest
// value, which lies past the end of any file: the range check that follows refuses it instead of
// taking a small number for it.
constexpr std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

inline std::uint16_t Get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t Get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t Get64(const std::uint8_t* p) {
    return Get32(p) | (std::uint64_t(Get32(p + 4)) << 32);
}

inline void Put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void Put64(std::vector<std::uint8_t>& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void Set16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Set32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace zip
