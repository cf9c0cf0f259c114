#include "zip/format/container.h"
#include "zip/format/dos_time.h"
#include "zip/format/extra_fields.h"
#include "zip/format/records.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

namespace zip {

namespace {

constexpr std::size_t kCopyBlock = 1u << 20;
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFFu;
// Unix, and the format version the records follow.
constexpr std::uint16_t kMadeBy = (3u << 8) | 45u;
constexpr std::uint16_t kVersionDefault = 20;
constexpr std::uint16_t kVersionZip64 = 45;
// A deflate stream made of stored blocks grows by 5 bytes every 64 KiB, so a stream whose input
// stays this far below 4 GiB still fits the 32-bit fields; above it the local header carries
// ZIP64 sizes from the start.
constexpr std::uint64_t kLocalZip64Margin = 64u << 20;
constexpr std::size_t kLocalZip64Size = extra::kHeaderSize + extra::kZip64LocalData;

std::uint32_t Clamp32(std::uint64_t v) {
    return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v);
}

bool IsAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

std::uint32_t ExternalAttributes(std::uint32_t mode) {
    std::uint32_t attributes = (mode & 0xFFFF) << 16;
    if ((mode & 0170000) == 0040000)
        attributes |= 0x10; // the MS-DOS folder attribute, for tools that look only there
    if ((mode & 0222) == 0)
        attributes |= 0x01; // read-only
    return attributes;
}

// The extended timestamp (flags: modification time present; the time in seconds, UTC) is
// written only for times every reader takes the same way: 1970 to 2038. Its 32 bits are signed
// for Info-ZIP and ours but unsigned for 7-Zip and libarchive, and every extractor prefers it to
// the DOS date, so a clamped or negative value would come back as the wrong year. Outside that
// range the DOS date alone says the time, to the two seconds it can.
bool TimestampFits(std::int64_t mtime) {
    return mtime >= 0 && mtime <= INT32_MAX;
}
std::uint16_t TimestampSize(std::int64_t mtime) {
    return TimestampFits(mtime) ? extra::kTimestampSize : 0;
}

void PutTimestamp(std::vector<std::uint8_t>& b, std::int64_t mtime) {
    if (!TimestampFits(mtime))
        return;
    Put16(b, extra::kTimestamp);
    Put16(b, extra::kTimestampData);
    b.push_back(extra::kTimestampModified);
    Put32(b, static_cast<std::uint32_t>(mtime));
}

void ReadOrThrow(const ReadAt& read, std::uint64_t offset, void* buffer, std::size_t size,
                 const char* what) {
    if (!read(offset, buffer, size))
        throw ZipFormatError(what);
}

} // namespace

// ---- ZipContainerWriter ----

void ZipContainerWriter::BeginEntry(const NewZipEntry& entry, bool sizesKnown) {
    current_ = entry;
    currentName_.assign(entry.name);
    current_.name = currentName_;
    currentOffset_ = out_.Position();
    currentPatched_ = !sizesKnown;
    currentZip64Local_ = sizesKnown
                             ? entry.uncompressedSize >= kMax32 || entry.compressedSize >= kMax32
                             : entry.uncompressedSize >= kMax32 - kLocalZip64Margin;
    if (entry.name.size() > kMax16)
        throw std::length_error("entry name longer than 65535 bytes");

    std::vector<std::uint8_t>& h = scratch_;
    h.clear();
    Put32(h, kLocalSignature);
    Put16(h, currentZip64Local_ ? kVersionZip64 : kVersionDefault);
    Put16(h, IsAscii(entry.name) ? 0 : flag::kUtf8);
    Put16(h, entry.method);
    currentDosTime_ = DosDateTime(entry.mtime);
    const std::uint32_t dos = currentDosTime_;
    Put16(h, dos & 0xFFFF);
    Put16(h, dos >> 16);
    Put32(h, sizesKnown ? entry.crc32 : 0);
    Put32(h, currentZip64Local_ ? kMax32 : sizesKnown ? Clamp32(entry.compressedSize) : 0);
    Put32(h, currentZip64Local_ ? kMax32 : Clamp32(entry.uncompressedSize));
    Put16(h, static_cast<std::uint32_t>(entry.name.size()));
    Put16(h, (currentZip64Local_ ? kLocalZip64Size : 0) + TimestampSize(entry.mtime));
    h.insert(h.end(), entry.name.begin(), entry.name.end());
    if (currentZip64Local_) {
        Put16(h, extra::kZip64);
        Put16(h, extra::kZip64LocalData);
        Put64(h, entry.uncompressedSize);
        Put64(h, sizesKnown ? entry.compressedSize : 0);
    }
    PutTimestamp(h, entry.mtime);
    out_.Append(h.data(), h.size());
}

void ZipContainerWriter::AbandonEntry() {
    out_.Truncate(currentOffset_);
}

void ZipContainerWriter::EndEntry(std::uint32_t crc32, std::uint64_t compressedSize) {
    current_.crc32 = crc32;
    current_.compressedSize = compressedSize;
    if (currentPatched_) {
        if (!currentZip64Local_ && compressedSize >= kMax32)
            throw std::logic_error("compressed size outgrew its local header");
        std::uint8_t field[8];
        Set32(field, crc32);
        out_.Overwrite(currentOffset_ + local::kCrc32, field, 4);
        if (currentZip64Local_) {
            for (int i = 0; i < 8; ++i)
                field[i] = static_cast<std::uint8_t>(compressedSize >> (8 * i));
            // In the ZIP64 field after the name: its header, the uncompressed size, then this.
            out_.Overwrite(currentOffset_ + kLocalSize + current_.name.size() + extra::kHeaderSize +
                               8,
                           field, 8);
        } else {
            Set32(field, static_cast<std::uint32_t>(compressedSize));
            out_.Overwrite(currentOffset_ + local::kCompressedSize, field, 4);
        }
    }

    const NewZipEntry& e = current_;
    std::vector<std::uint8_t>& zip64 = scratch_;
    zip64.clear();
    if (e.uncompressedSize >= kMax32)
        Put64(zip64, e.uncompressedSize);
    if (e.compressedSize >= kMax32)
        Put64(zip64, e.compressedSize);
    if (currentOffset_ >= kMax32)
        Put64(zip64, currentOffset_);
    std::vector<std::uint8_t>& c = central_;
    Put32(c, kCentralSignature);
    Put16(c, kMadeBy);
    Put16(c, !zip64.empty() || currentZip64Local_ ? kVersionZip64 : kVersionDefault);
    Put16(c, IsAscii(e.name) ? 0 : flag::kUtf8);
    Put16(c, e.method);
    const std::uint32_t dos = currentDosTime_;
    Put16(c, dos & 0xFFFF);
    Put16(c, dos >> 16);
    Put32(c, e.crc32);
    Put32(c, Clamp32(e.compressedSize));
    Put32(c, Clamp32(e.uncompressedSize));
    Put16(c, static_cast<std::uint32_t>(e.name.size()));
    Put16(c, static_cast<std::uint32_t>((zip64.empty() ? 0 : extra::kHeaderSize + zip64.size()) +
                                        TimestampSize(e.mtime)));
    Put16(c, 0); // comment
    Put16(c, 0); // disk
    Put16(c, 0); // internal attributes
    Put32(c, ExternalAttributes(e.unixMode));
    Put32(c, Clamp32(currentOffset_));
    c.insert(c.end(), e.name.begin(), e.name.end());
    if (!zip64.empty()) {
        Put16(c, extra::kZip64);
        Put16(c, static_cast<std::uint32_t>(zip64.size()));
        c.insert(c.end(), zip64.begin(), zip64.end());
    }
    PutTimestamp(c, e.mtime);
    ++entries_;
}

std::uint64_t CentralRecordEnd(const ReadAt& read, std::uint64_t offset) {
    std::uint8_t head[kCentralSize];
    ReadOrThrow(read, offset, head, sizeof head, "central record outside the file");
    if (Get32(head) != kCentralSignature)
        throw ZipFormatError("no central record where expected");
    const std::uint64_t lengths = std::uint64_t(Get16(head + central::kNameLength)) +
                                  Get16(head + central::kExtraLength) +
                                  Get16(head + central::kCommentLength);
    return SaturatingAdd(offset, kCentralSize + lengths);
}

namespace {

// An earlier archive's central record as stored, with the lengths of its parts.
struct CentralRecord {
    std::vector<std::uint8_t> bytes;
    std::size_t nameLength = 0, extraLength = 0, commentLength = 0;
    const std::uint8_t* Extra() const { return bytes.data() + kCentralSize + nameLength; }
};

CentralRecord ReadCentralRecord(const ReadAt& readCentral, std::uint64_t offset,
                                const ZipEntry& entry) {
    std::uint8_t head[kCentralSize];
    ReadOrThrow(readCentral, offset, head, sizeof head, "central record outside the file");
    if (Get32(head) != kCentralSignature)
        throw ZipFormatError("no central record where expected");
    CentralRecord record;
    record.nameLength = Get16(head + central::kNameLength);
    record.extraLength = Get16(head + central::kExtraLength);
    record.commentLength = Get16(head + central::kCommentLength);
    record.bytes.resize(kCentralSize + record.nameLength + record.extraLength +
                        record.commentLength);
    std::memcpy(record.bytes.data(), head, kCentralSize);
    ReadOrThrow(readCentral, SaturatingAdd(offset, kCentralSize),
                record.bytes.data() + kCentralSize, record.bytes.size() - kCentralSize,
                "central record outside the file");
    if (std::string_view(reinterpret_cast<const char*>(record.bytes.data() + kCentralSize),
                         record.nameLength) != entry.rawName)
        throw ZipFormatError("central record does not match the directory");
    return record;
}

// Where the entry's bytes end: its local header, its data and its data descriptor, all checked
// to lie inside the file.
std::uint64_t EntryEnd(const ReadAt& read, std::uint64_t fileSize, const ZipEntry& entry) {
    const std::uint64_t start = entry.localHeaderOffset;
    std::uint8_t local[kLocalSize];
    ReadOrThrow(read, start, local, sizeof local, "local header outside the file");
    if (Get32(local) != kLocalSignature)
        throw ZipFormatError("no local header where expected");
    const std::size_t localNameLength = Get16(local + local::kNameLength);
    const std::size_t localExtraLength = Get16(local + local::kExtraLength);
    std::vector<std::uint8_t> fields(localExtraLength);
    ReadOrThrow(read, SaturatingAdd(start, kLocalSize + localNameLength), fields.data(),
                fields.size(), "local header outside the file");
    ExtraFieldWalker walker(fields);
    bool localZip64 = false;
    for (ExtraField field; walker.Next(field);)
        localZip64 |= field.id == extra::kZip64;
    // A ZIP64 field cut short by the list's end still says the descriptor was written wide.
    localZip64 |=
        walker.ending() == ExtraFieldWalker::Ending::kCutField && walker.CutId() == extra::kZip64;
    const std::uint64_t dataStart =
        SaturatingAdd(start, kLocalSize + localNameLength + localExtraLength);
    if (entry.compressedSize > fileSize || dataStart > fileSize - entry.compressedSize)
        throw ZipFormatError("entry data outside the file");
    std::uint64_t end = dataStart + entry.compressedSize;
    if (!entry.HasDataDescriptor())
        return end;
    const bool wide =
        localZip64 || entry.compressedSize >= kMax32 || entry.uncompressedSize >= kMax32;
    std::uint8_t signature[4] = {};
    const bool signed_ = fileSize - end >= descriptor::kSignatureSize &&
                         read(end, signature, descriptor::kSignatureSize) &&
                         Get32(signature) == kDataDescriptorSignature;
    const std::uint64_t length = (signed_ ? descriptor::kSignatureSize : 0) +
                                 (wide ? descriptor::kSize64 : descriptor::kSize32);
    if (fileSize - end < length)
        throw ZipFormatError("data descriptor outside the file");
    return end + length;
}

// The record's ZIP64 field as it must be for its new offset: the sizes it had, and the offset
// only when the offset needs it; the other fields as they were.
std::vector<std::uint8_t> RecordAtOffset(const CentralRecord& record, std::uint64_t newOffset) {
    const std::uint8_t* head = record.bytes.data();
    std::vector<std::uint8_t> zip64;
    std::vector<std::uint8_t> others;
    ExtraFieldWalker walker(record.Extra(), record.extraLength);
    for (ExtraField field; walker.Next(field);) {
        if (field.id == extra::kZip64) {
            std::size_t pos = 0;
            for (const std::size_t size : {central::kUncompressedSize, central::kCompressedSize}) {
                if (Get32(head + size) != kMax32)
                    continue;
                if (field.data.size() - pos < 8)
                    throw ZipFormatError("malformed ZIP64 field");
                zip64.insert(zip64.end(), field.data.data() + pos, field.data.data() + pos + 8);
                pos += 8;
            }
        } else {
            const auto whole = field.Whole();
            others.insert(others.end(), whole.begin(), whole.end());
        }
    }
    if (walker.ending() != ExtraFieldWalker::Ending::kWhole)
        throw ZipFormatError("malformed extra field");
    if (newOffset >= kMax32)
        Put64(zip64, newOffset);
    const std::size_t newExtraLength =
        (zip64.empty() ? 0 : extra::kHeaderSize + zip64.size()) + others.size();
    if (newExtraLength > kMax16)
        throw ZipFormatError("extra fields too long");
    std::vector<std::uint8_t> c(head, head + kCentralSize);
    if (!zip64.empty())
        Set16(c.data() + central::kVersionNeeded,
              std::max<std::uint16_t>(Get16(head + central::kVersionNeeded), kVersionZip64));
    Set16(c.data() + central::kExtraLength, static_cast<std::uint32_t>(newExtraLength));
    Set16(c.data() + central::kDiskStart, 0);
    Set32(c.data() + central::kLocalHeaderOffset, Clamp32(newOffset));
    c.insert(c.end(), head + kCentralSize, head + kCentralSize + record.nameLength);
    if (!zip64.empty()) {
        Put16(c, extra::kZip64);
        Put16(c, static_cast<std::uint32_t>(zip64.size()));
        c.insert(c.end(), zip64.begin(), zip64.end());
    }
    c.insert(c.end(), others.begin(), others.end());
    const std::uint8_t* comment = record.Extra() + record.extraLength;
    c.insert(c.end(), comment, comment + record.commentLength);
    return c;
}

} // namespace

std::uint64_t ZipContainerWriter::CopyEntry(const ReadAt& readCentral, const ReadAt& read,
                                            std::uint64_t fileSize, const ZipEntry& entry,
                                            std::uint64_t centralRecordOffset) {
    CentralRecord record = ReadCentralRecord(readCentral, centralRecordOffset, entry);
    const std::uint64_t start = entry.localHeaderOffset;
    const std::uint64_t end = EntryEnd(read, fileSize, entry);

    const std::uint64_t newOffset = out_.Position();
    std::vector<std::uint8_t> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(end - start, kCopyBlock)));
    for (std::uint64_t at = start; at < end;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(end - at, buffer.size()));
        ReadOrThrow(read, at, buffer.data(), n, "entry data outside the file");
        out_.Append(buffer.data(), n);
        at += n;
    }

    std::uint8_t* head = record.bytes.data();
    if (newOffset < kMax32 && Get32(head + central::kLocalHeaderOffset) != kMax32 &&
        Get16(head + central::kDiskStart) != kMax16) {
        Set32(head + central::kLocalHeaderOffset, static_cast<std::uint32_t>(newOffset));
        Set16(head + central::kDiskStart, 0);
        central_.insert(central_.end(), record.bytes.begin(), record.bytes.end());
    } else {
        const std::vector<std::uint8_t> moved = RecordAtOffset(record, newOffset);
        central_.insert(central_.end(), moved.begin(), moved.end());
    }
    ++entries_;
    return centralRecordOffset + record.bytes.size();
}

void ZipContainerWriter::Finish(std::string_view comment) {
    const std::uint64_t directoryOffset = out_.Position();
    const std::uint64_t directorySize = central_.size();
    out_.Append(central_.data(), central_.size());
    std::vector<std::uint8_t>().swap(central_);

    std::vector<std::uint8_t> end;
    if (entries_ >= kMax16 || directorySize >= kMax32 || directoryOffset >= kMax32) {
        const std::uint64_t recordOffset = out_.Position();
        Put32(end, kZip64EndSignature);
        Put64(end, kZip64EndSize - zip64_end::kVersionMadeBy); // what follows the size field
        Put16(end, kMadeBy);
        Put16(end, kVersionZip64);
        Put32(end, 0); // this disk
        Put32(end, 0); // the directory's disk
        Put64(end, entries_);
        Put64(end, entries_);
        Put64(end, directorySize);
        Put64(end, directoryOffset);
        Put32(end, kZip64LocatorSignature);
        Put32(end, 0);
        Put64(end, recordOffset);
        Put32(end, 1); // disks
    }
    comment = comment.substr(0, kMax16);
    const std::uint32_t count = entries_ >= kMax16 ? kMax16 : static_cast<std::uint32_t>(entries_);
    Put32(end, kEndSignature);
    Put16(end, 0);
    Put16(end, 0);
    Put16(end, count);
    Put16(end, count);
    Put32(end, Clamp32(directorySize));
    Put32(end, Clamp32(directoryOffset));
    Put16(end, static_cast<std::uint32_t>(comment.size()));
    end.insert(end.end(), comment.begin(), comment.end());
    out_.Append(end.data(), end.size());
}

std::string ReadArchiveComment(const ReadAt& read, std::uint64_t fileSize) {
    const std::size_t tail =
        static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEndSize + kMax16));
    std::vector<std::uint8_t> buffer(tail);
    if (tail < kEndSize || !read(fileSize - tail, buffer.data(), tail))
        return {};
    for (std::size_t at = tail - kEndSize + 1; at-- > 0;) {
        const std::uint8_t* p = buffer.data() + at;
        const std::uint16_t commentLength = Get16(p + end_record::kCommentLength);
        if (Get32(p) == kEndSignature && at + kEndSize + commentLength == tail)
            return std::string(reinterpret_cast<const char*>(p + kEndSize), commentLength);
    }
    return {};
}

} // namespace zip
