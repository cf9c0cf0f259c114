#include "zip/format/directory.h"
#include "zip/format/extra_fields.h"
#include "zip/format/records.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <span>

namespace zip {

namespace {

constexpr std::size_t kMaxComment = 0xffff;
// The central directory is visited through a window, so its size bounds no buffer; it still bounds
// the entry count, for which ParseZipDirectory reserves room. More than this is no archive anyone
// writes.
constexpr std::uint64_t kMaxCentralDirectory = 1ull << 30;
static_assert(kMaxCentralDirectory / kCentralSize < UINT32_MAX, "an entry's index has 32 bits");

struct EndRecord {
    std::uint64_t position = 0; // of the classic end record in the file
    std::uint64_t entryCount = 0;
    std::uint64_t directorySize = 0;
    std::uint64_t directoryOffset = 0; // as recorded, before the prefix is added
    std::uint64_t directoryEnd = 0;    // where the directory must end in the file
    bool zip64 = false;
};

// The ZIP64 end record that the locator before the classic end record points to, placed the
// way the archive was written: at its recorded offset, or shifted by a prefix.
bool ReadZip64End(const ReadAt& read, std::uint64_t endPosition, EndRecord& end) {
    if (endPosition < kZip64LocatorSize)
        return false;
    const std::uint64_t locatorPosition = endPosition - kZip64LocatorSize;
    unsigned char locator[kZip64LocatorSize];
    if (!read(locatorPosition, locator, sizeof locator) || Get32(locator) != kZip64LocatorSignature)
        return false;
    if (Get32(locator + zip64_locator::kEndDisk) != 0 || Get32(locator + zip64_locator::kDisks) > 1)
        return false;
    const std::uint64_t recorded = Get64(locator + zip64_locator::kEndOffset);
    // Most records are the fixed size and sit right before the locator; a prefix shifts them.
    std::uint64_t candidates[2] = {
        recorded, locatorPosition >= kZip64EndSize ? locatorPosition - kZip64EndSize : ~0ull};
    for (std::uint64_t position : candidates) {
        if (position == ~0ull || position > locatorPosition ||
            locatorPosition - position < kZip64EndSize)
            continue;
        unsigned char record[kZip64EndSize];
        if (!read(position, record, sizeof record) || Get32(record) != kZip64EndSignature)
            continue;
        if (Get32(record + zip64_end::kDisk) != 0 || Get32(record + zip64_end::kDirectoryDisk) != 0)
            return false; // a split archive
        const std::uint64_t entriesHere = Get64(record + zip64_end::kEntriesHere);
        const std::uint64_t entries = Get64(record + zip64_end::kEntries);
        if (entriesHere != entries)
            return false;
        end.entryCount = entries;
        end.directorySize = Get64(record + zip64_end::kDirectorySize);
        end.directoryOffset = Get64(record + zip64_end::kDirectoryOffset);
        end.directoryEnd = position;
        end.zip64 = true;
        return true;
    }
    return false;
}

// Which sizes of a central record are all ones, standing for the values of its ZIP64 field.
struct Zip64Needs {
    bool uncompressed = false, compressed = false, offset = false, disk = false;
    bool Any() const { return uncompressed || compressed || offset || disk; }
};

using FieldData = std::span<const std::uint8_t>;

// The ZIP64 field holds exactly the values its record left all ones, in this order; false when
// one is missing or the entry starts on another disk.
bool ReadZip64Field(FieldData data, const Zip64Needs& needs, ZipEntry& entry) {
    std::size_t q = 0;
    auto take64 = [&](std::uint64_t& value) {
        if (data.size() - q < 8)
            return false;
        value = Get64(data.data() + q);
        q += 8;
        return true;
    };
    if (needs.uncompressed && !take64(entry.uncompressedSize))
        return false;
    if (needs.compressed && !take64(entry.compressedSize))
        return false;
    if (needs.offset && !take64(entry.localHeaderOffset))
        return false;
    return !needs.disk || (data.size() - q >= 4 && Get32(data.data() + q) == 0);
}

// Version 1, the CRC-32 of the header's name, the UTF-8 name. The first that matches wins.
void ReadUnicodePathField(FieldData d, ZipEntry& entry) {
    if (entry.unicodePath || d.size() <= 5 || d[0] != 1)
        return;
    const auto crc = std::uint32_t(
        crc32(0, reinterpret_cast<const Bytef*>(entry.rawName.data()), uInt(entry.rawName.size())));
    if (crc == Get32(d.data() + 1))
        entry.unicodePath = std::string(reinterpret_cast<const char*>(d.data() + 5), d.size() - 5);
}

// Xceed: "NUCX", name length and comment length in UTF-16 units, then the name.
void ReadXceedNameField(FieldData d, ZipEntry& entry) {
    if (entry.xceedName || d.size() < 8 || std::memcmp(d.data(), "NUCX", 4) != 0)
        return;
    const std::size_t chars = Get16(d.data() + 4);
    if (chars == 0 || 8 + chars * 2 > d.size())
        return;
    std::u16string name(chars, u'\0');
    for (std::size_t i = 0; i < chars; ++i)
        name[i] = char16_t(Get16(d.data() + 8 + 2 * i));
    entry.xceedName = std::move(name);
}

void ReadAesField(FieldData d, ZipEntry& entry) {
    if (d.size() < 7 || d[2] != 'A' || d[3] != 'E')
        return;
    entry.aes = true;
    entry.aesVersion = Get16(d.data());
    entry.aesStrength = d[4];
    entry.method = Get16(d.data() + 5);
}

// The modification times the fields give; the extended timestamp wins over NTFS's, NTFS's over
// the old Unix field.
struct FieldTimes {
    std::optional<std::int64_t> extended, ntfs, infoZip;
    std::uint32_t ntfsNanos = 0;

    // Four reserved bytes, then tags laid out as extra fields are; tag 1 holds the times.
    void ReadNtfs(FieldData d) {
        if (d.size() < 4)
            return;
        ExtraFieldWalker tags(d.subspan(4));
        for (ExtraField tag; tags.Next(tag);) {
            if (tag.id != 1 || tag.data.size() < 8)
                continue;
            const std::uint64_t ft = Get64(tag.data.data());
            constexpr std::uint64_t kEpochDifference = 116444736000000000ull;
            if (ft >= kEpochDifference) {
                const std::uint64_t t = ft - kEpochDifference;
                ntfs = std::int64_t(t / 10000000);
                ntfsNanos = std::uint32_t(t % 10000000) * 100;
            }
        }
    }
    void Apply(ZipEntry& entry) const {
        if (extended) {
            entry.mtime = *extended;
        } else if (ntfs) {
            entry.mtime = *ntfs;
            entry.mtimeNanos = ntfsNanos;
        } else if (infoZip) {
            entry.mtime = *infoZip;
        }
        entry.hasMtime = extended || ntfs || infoZip;
    }
};

// The fields of a central record; false when the ZIP64 values its record needs are not there.
// A malformed field ends the list; the fields before it still count.
bool ParseExtraFields(const unsigned char* p, std::size_t size, ZipEntry& entry,
                      const Zip64Needs& needs) {
    FieldTimes times;
    bool sawZip64 = false, zip64Ok = true;
    ExtraFieldWalker fields(p, size);
    for (ExtraField field; fields.Next(field);) {
        const FieldData d = field.data;
        switch (field.id) {
        case extra::kZip64:
            if (!sawZip64)
                zip64Ok = ReadZip64Field(d, needs, entry);
            sawZip64 = true;
            break;
        case extra::kUnicodePath:
            ReadUnicodePathField(d, entry);
            break;
        case extra::kXceedName:
            ReadXceedNameField(d, entry);
            break;
        case extra::kTimestamp:
            if (d.size() >= extra::kTimestampData && (d[0] & extra::kTimestampModified))
                times.extended = std::int32_t(Get32(d.data() + 1));
            break;
        case extra::kNtfs:
            times.ReadNtfs(d);
            break;
        case extra::kInfoZipUnix:
            if (d.size() >= 8)
                times.infoZip = std::int32_t(Get32(d.data() + 4));
            break;
        case extra::kAes:
            ReadAesField(d, entry);
            break;
        case extra::kStrongEncryption:
            entry.strongEncryption = true;
            break;
        default:
            break;
        }
    }
    times.Apply(entry);
    return zip64Ok && (sawZip64 || !needs.Any());
}

} // namespace

namespace {

// The central directory, read in pieces of at most kWindowSize bytes: a record is always whole
// in the window once Peek has returned it.
class DirectoryWindow {
public:
    DirectoryWindow(const ReadAt& read, std::uint64_t start, std::uint64_t size)
        : read_(read), next_(start), unread_(size),
          buffer_(std::size_t(std::min<std::uint64_t>(size, kWindowSize))) {}

    // The first piece; false when it cannot be read.
    bool Fill() { return Refill(0); }

    // The next n bytes of the directory, or null when it ends (or cannot be read) before them.
    const unsigned char* Peek(std::size_t n) {
        if (held_ - position_ < n && !Refill(n))
            return nullptr;
        return buffer_.data() + position_;
    }
    void Advance(std::size_t n) { position_ += n; }

private:
    // A record is at most 46 bytes and three 16-bit lengths.
    static constexpr std::size_t kWindowSize = 1u << 20;

    bool Refill(std::size_t wanted) {
        const std::size_t kept = held_ - position_;
        if (unread_ < wanted - std::min(wanted, kept) || wanted > buffer_.size())
            return false;
        std::memmove(buffer_.data(), buffer_.data() + position_, kept);
        position_ = 0;
        held_ = kept;
        const std::size_t take =
            std::size_t(std::min<std::uint64_t>(unread_, buffer_.size() - kept));
        if (take > 0 && !read_(next_, buffer_.data() + kept, take))
            return false;
        next_ += take;
        unread_ -= take;
        held_ += take;
        return held_ >= wanted;
    }

    const ReadAt& read_;
    std::uint64_t next_;
    std::uint64_t unread_;
    std::vector<unsigned char> buffer_;
    std::size_t position_ = 0, held_ = 0;
};

} // namespace

namespace {

// The end record at position and the directory it declares, when they fit in the file: one part
// of a split archive, a directory outside the file or too short for its count do not.
std::optional<EndRecord> EndRecordAt(const ReadAt& read, const unsigned char* e,
                                     std::uint64_t position) {
    EndRecord end;
    end.position = position;
    const std::uint16_t disk = Get16(e + end_record::kDisk),
                        directoryDisk = Get16(e + end_record::kDirectoryDisk);
    const std::uint16_t entriesHere = Get16(e + end_record::kEntriesHere),
                        entries = Get16(e + end_record::kEntries);
    end.entryCount = entries;
    end.directorySize = Get32(e + end_record::kDirectorySize);
    end.directoryOffset = Get32(e + end_record::kDirectoryOffset);
    end.directoryEnd = end.position;
    if (!ReadZip64End(read, end.position, end) &&
        (disk != 0 || directoryDisk != 0 || entriesHere != entries))
        return std::nullopt; // one part of a split archive
    if (end.directorySize > end.directoryEnd || end.directorySize > kMaxCentralDirectory)
        return std::nullopt;
    if (end.directoryOffset > end.directoryEnd - end.directorySize)
        return std::nullopt; // the directory would lie before the file: truncated or a wrong size
    // Each header takes at least 46 bytes, which bounds the count before any allocation.
    if (end.entryCount > end.directorySize / kCentralSize)
        return std::nullopt;
    return end;
}

// Whether the directory's records after the count the end record gives are its own. Some writers
// store the count of more than 65,535 entries modulo 65,536, or as 65,535, and write no ZIP64
// record; a ZIP64 count is exact.
bool CountExplains(const EndRecord& end, std::uint64_t found) {
    if (found == end.entryCount)
        return true;
    return !end.zip64 && (end.entryCount == 0xffff || (found - end.entryCount) % 0x10000 == 0);
}

// Visits every entry of the directory that end declares; false when a record is malformed or the
// directory's records do not agree with the count.
bool VisitEntries(const ReadAt& read, const EndRecord& end, ZipDirectoryInfo& info,
                  const ZipEntryVisitor& visit) {
    const std::uint64_t directoryStart = info.centralDirectoryStart;
    DirectoryWindow window(read, directoryStart, end.directorySize);
    if (end.directorySize > 0 && !window.Fill())
        return false;
    ZipEntry entry;
    std::uint64_t n = 0;
    for (;; ++n) {
        // Past the count, a record that follows is read too: the bytes hold all there are.
        const unsigned char* h = window.Peek(n < end.entryCount ? kCentralSize : 4);
        if (n >= end.entryCount && (!h || Get32(h) != kCentralSignature))
            break;
        h = window.Peek(kCentralSize);
        if (!h || Get32(h) != kCentralSignature)
            return false;
        const std::uint16_t nameLength = Get16(h + central::kNameLength),
                            extraLength = Get16(h + central::kExtraLength),
                            commentLength = Get16(h + central::kCommentLength);
        const std::size_t recordSize =
            kCentralSize + std::size_t(nameLength) + extraLength + commentLength;
        h = window.Peek(recordSize);
        if (!h)
            return false;
        std::string rawName = std::move(entry.rawName);
        entry = ZipEntry{};
        entry.index = std::uint32_t(n);
        entry.versionMadeBy = Get16(h + central::kVersionMadeBy);
        entry.flags = Get16(h + central::kFlags);
        entry.method = Get16(h + central::kMethod);
        entry.dosTime = Get16(h + central::kTime);
        entry.dosDate = Get16(h + central::kDate);
        entry.crc32 = Get32(h + central::kCrc32);
        entry.compressedSize = Get32(h + central::kCompressedSize);
        entry.uncompressedSize = Get32(h + central::kUncompressedSize);
        const std::uint16_t diskStart = Get16(h + central::kDiskStart);
        entry.externalAttributes = Get32(h + central::kExternalAttributes);
        entry.localHeaderOffset = Get32(h + central::kLocalHeaderOffset);
        const unsigned char* name = h + kCentralSize;
        const unsigned char* extra = name + nameLength;
        rawName.assign(reinterpret_cast<const char*>(name), nameLength);
        entry.rawName = std::move(rawName);
        Zip64Needs needs;
        needs.uncompressed = entry.uncompressedSize == 0xffffffffu;
        needs.compressed = entry.compressedSize == 0xffffffffu;
        needs.offset = entry.localHeaderOffset == 0xffffffffu;
        needs.disk = diskStart == 0xffff;
        if (!ParseExtraFields(extra, extraLength, entry, needs) || (!needs.disk && diskStart != 0))
            return false;
        if (entry.flags & flag::kStrongEncryption)
            entry.strongEncryption = true;
        // Offsets are relative to the archive proper; a stub before it shifts them all.
        if (entry.localHeaderOffset > directoryStart - info.prefix)
            return false;
        entry.localHeaderOffset += info.prefix;
        window.Advance(recordSize);
        visit(info, entry);
    }
    if (!CountExplains(end, n))
        return false;
    info.entryCount = n;
    return true;
}

} // namespace

std::optional<ZipDirectoryInfo> VisitZipDirectory(const ReadAt& read, std::uint64_t fileSize,
                                                  const ZipEntryVisitor& visit) {
    if (fileSize < kEndSize)
        return std::nullopt;
    const std::size_t tailSize =
        std::size_t(std::min<std::uint64_t>(fileSize, kEndSize + kMaxComment));
    std::vector<unsigned char> tail(tailSize);
    const std::uint64_t tailStart = fileSize - tailSize;
    if (!read(tailStart, tail.data(), tailSize))
        return std::nullopt;

    // Which end record is the archive's. One whose comment reaches the end of the file comes
    // first, the earliest of them: records inside its comment are the comment's text. Then the
    // others from the last, so that trailing bytes after the archive are tolerated, as other
    // readers do. The first whose directory fits in the file is taken.
    std::vector<std::size_t> exact, others;
    for (std::size_t i = tailSize - kEndSize + 1; i-- > 0;) {
        if (Get32(tail.data() + i) != kEndSignature)
            continue;
        const bool reachesEnd =
            Get16(tail.data() + i + end_record::kCommentLength) == tailSize - kEndSize - i;
        (reachesEnd ? exact : others).push_back(i);
    }
    std::reverse(exact.begin(), exact.end());
    exact.insert(exact.end(), others.begin(), others.end());
    for (const std::size_t i : exact) {
        const auto end = EndRecordAt(read, tail.data() + i, tailStart + i);
        if (!end)
            continue;
        ZipDirectoryInfo info;
        info.fileSize = fileSize;
        info.centralDirectoryStart = end->directoryEnd - end->directorySize;
        info.prefix = info.centralDirectoryStart - end->directoryOffset;
        info.entryCount = end->entryCount;
        if (!VisitEntries(read, *end, info, visit))
            return std::nullopt;
        return info;
    }
    return std::nullopt;
}

std::optional<ZipDirectory> ParseZipDirectory(const ReadAt& read, std::uint64_t fileSize) {
    ZipDirectory directory;
    const auto info =
        VisitZipDirectory(read, fileSize, [&](const ZipDirectoryInfo& at, const ZipEntry& entry) {
            if (directory.entries.empty())
                directory.entries.reserve(std::size_t(at.entryCount));
            directory.entries.push_back(entry);
        });
    if (!info)
        return std::nullopt;
    directory.fileSize = info->fileSize;
    directory.prefix = info->prefix;
    directory.centralDirectoryStart = info->centralDirectoryStart;
    return directory;
}

std::optional<LocalHeader> ReadLocalHeader(const ReadAt& read, std::uint64_t fileSize,
                                           const ZipEntry& entry) {
    unsigned char h[kLocalSize];
    if (entry.localHeaderOffset > fileSize || fileSize - entry.localHeaderOffset < kLocalSize ||
        !read(entry.localHeaderOffset, h, sizeof h) || Get32(h) != kLocalSignature)
        return std::nullopt;
    LocalHeader local;
    local.flags = Get16(h + local::kFlags);
    local.method = Get16(h + local::kMethod);
    local.crc32 = Get32(h + local::kCrc32);
    local.dataOffset = entry.localHeaderOffset + kLocalSize + Get16(h + local::kNameLength) +
                       Get16(h + local::kExtraLength);
    if (local.dataOffset > fileSize)
        return std::nullopt;
    return local;
}

} // namespace zip
