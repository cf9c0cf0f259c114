#include "zip/format/container.h"
#include "zip/format/dos_time.h"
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
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint16_t kZip64Id = 0x0001;
constexpr std::uint16_t kTimestampId = 0x5455;
// A deflate stream made of stored blocks grows by 5 bytes every 64 KiB, so a stream whose input
// stays this far below 4 GiB still fits the 32-bit fields; above it the local header carries
// ZIP64 sizes from the start.
constexpr std::uint64_t kLocalZip64Margin = 64u << 20;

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
constexpr std::uint16_t kTimestampSize = 9;

std::uint16_t TimestampSize(std::int64_t mtime) {
    return TimestampFits(mtime) ? kTimestampSize : 0;
}

void PutTimestamp(std::vector<std::uint8_t>& b, std::int64_t mtime) {
    if (!TimestampFits(mtime))
        return;
    Put16(b, kTimestampId);
    Put16(b, 5);
    b.push_back(1);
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
    Put16(h, IsAscii(entry.name) ? 0 : kUtf8Flag);
    Put16(h, entry.method);
    currentDosTime_ = DosDateTime(entry.mtime);
    const std::uint32_t dos = currentDosTime_;
    Put16(h, dos & 0xFFFF);
    Put16(h, dos >> 16);
    Put32(h, sizesKnown ? entry.crc32 : 0);
    Put32(h, currentZip64Local_ ? kMax32 : sizesKnown ? Clamp32(entry.compressedSize) : 0);
    Put32(h, currentZip64Local_ ? kMax32 : Clamp32(entry.uncompressedSize));
    Put16(h, static_cast<std::uint32_t>(entry.name.size()));
    Put16(h, (currentZip64Local_ ? 20 : 0) + TimestampSize(entry.mtime));
    h.insert(h.end(), entry.name.begin(), entry.name.end());
    if (currentZip64Local_) {
        Put16(h, kZip64Id);
        Put16(h, 16);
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
        out_.Overwrite(currentOffset_ + 14, field, 4);
        if (currentZip64Local_) {
            for (int i = 0; i < 8; ++i)
                field[i] = static_cast<std::uint8_t>(compressedSize >> (8 * i));
            out_.Overwrite(currentOffset_ + 30 + current_.name.size() + 12, field, 8);
        } else {
            Set32(field, static_cast<std::uint32_t>(compressedSize));
            out_.Overwrite(currentOffset_ + 18, field, 4);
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
    Put16(c, IsAscii(e.name) ? 0 : kUtf8Flag);
    Put16(c, e.method);
    const std::uint32_t dos = currentDosTime_;
    Put16(c, dos & 0xFFFF);
    Put16(c, dos >> 16);
    Put32(c, e.crc32);
    Put32(c, Clamp32(e.compressedSize));
    Put32(c, Clamp32(e.uncompressedSize));
    Put16(c, static_cast<std::uint32_t>(e.name.size()));
    Put16(c, static_cast<std::uint32_t>((zip64.empty() ? 0 : 4 + zip64.size()) +
                                        TimestampSize(e.mtime)));
    Put16(c, 0); // comment
    Put16(c, 0); // disk
    Put16(c, 0); // internal attributes
    Put32(c, ExternalAttributes(e.unixMode));
    Put32(c, Clamp32(currentOffset_));
    c.insert(c.end(), e.name.begin(), e.name.end());
    if (!zip64.empty()) {
        Put16(c, kZip64Id);
        Put16(c, static_cast<std::uint32_t>(zip64.size()));
        c.insert(c.end(), zip64.begin(), zip64.end());
    }
    PutTimestamp(c, e.mtime);
    ++entries_;
}

std::uint64_t CentralRecordEnd(const ReadAt& read, std::uint64_t offset) {
    std::uint8_t head[46];
    ReadOrThrow(read, offset, head, sizeof head, "central record outside the file");
    if (Get32(head) != kCentralSignature)
        throw ZipFormatError("no central record where expected");
    return offset + 46 + Get16(head + 28) + Get16(head + 30) + Get16(head + 32);
}

std::uint64_t ZipContainerWriter::CopyEntry(const ReadAt& readCentral, const ReadAt& read,
                                            std::uint64_t fileSize, const ZipEntry& entry,
                                            std::uint64_t centralRecordOffset) {
    // The central record, as stored.
    std::uint8_t head[46];
    ReadOrThrow(readCentral, centralRecordOffset, head, sizeof head,
                "central record outside the file");
    if (Get32(head) != kCentralSignature)
        throw ZipFormatError("no central record where expected");
    const std::size_t nameLength = Get16(head + 28);
    const std::size_t extraLength = Get16(head + 30);
    const std::size_t commentLength = Get16(head + 32);
    std::vector<std::uint8_t> record(46 + nameLength + extraLength + commentLength);
    std::memcpy(record.data(), head, 46);
    ReadOrThrow(readCentral, centralRecordOffset + 46, record.data() + 46, record.size() - 46,
                "central record outside the file");
    if (std::string_view(reinterpret_cast<const char*>(record.data() + 46), nameLength) !=
        entry.rawName)
        throw ZipFormatError("central record does not match the directory");

    // The local header and the extent of the entry's bytes.
    const std::uint64_t start = entry.localHeaderOffset;
    std::uint8_t local[30];
    ReadOrThrow(read, start, local, sizeof local, "local header outside the file");
    if (Get32(local) != kLocalSignature)
        throw ZipFormatError("no local header where expected");
    const std::size_t localNameLength = Get16(local + 26);
    const std::size_t localExtraLength = Get16(local + 28);
    bool localZip64 = false;
    {
        std::vector<std::uint8_t> extra(localExtraLength);
        ReadOrThrow(read, start + 30 + localNameLength, extra.data(), extra.size(),
                    "local header outside the file");
        for (std::size_t at = 0; at + 4 <= extra.size(); at += 4 + Get16(&extra[at + 2]))
            if (Get16(&extra[at]) == kZip64Id)
                localZip64 = true;
    }
    const std::uint64_t dataStart = start + 30 + localNameLength + localExtraLength;
    if (entry.compressedSize > fileSize || dataStart > fileSize - entry.compressedSize)
        throw ZipFormatError("entry data outside the file");
    std::uint64_t end = dataStart + entry.compressedSize;
    if (entry.HasDataDescriptor()) {
        const bool wide =
            localZip64 || entry.compressedSize >= kMax32 || entry.uncompressedSize >= kMax32;
        std::uint8_t signature[4] = {};
        const bool signed_ = fileSize - end >= 4 && read(end, signature, 4) &&
                             Get32(signature) == kDataDescriptorSignature;
        const std::uint64_t length = (signed_ ? 4 : 0) + 4 + (wide ? 16 : 8);
        if (fileSize - end < length)
            throw ZipFormatError("data descriptor outside the file");
        end += length;
    }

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

    const std::uint32_t oldOffset = Get32(record.data() + 42);
    const std::uint16_t oldDisk = Get16(record.data() + 34);
    if (newOffset < kMax32 && oldOffset != kMax32 && oldDisk != kMax16) {
        Set32(record.data() + 42, static_cast<std::uint32_t>(newOffset));
        Set16(record.data() + 34, 0);
        central_.insert(central_.end(), record.begin(), record.end());
    } else {
        // The ZIP64 field changes: it keeps the sizes it had and holds the offset only when the
        // offset needs it.
        const std::uint8_t* extra = record.data() + 46 + nameLength;
        std::vector<std::uint8_t> zip64;
        std::vector<std::uint8_t> others;
        for (std::size_t at = 0; at < extraLength;) {
            if (extraLength - at < 4 || extraLength - at - 4 < Get16(extra + at + 2))
                throw ZipFormatError("malformed extra field");
            const std::uint16_t id = Get16(extra + at);
            const std::size_t length = Get16(extra + at + 2);
            const std::uint8_t* data = extra + at + 4;
            if (id == kZip64Id) {
                std::size_t pos = 0;
                for (const int field : {24, 20}) {
                    if (Get32(record.data() + field) != kMax32)
                        continue;
                    if (length - pos < 8)
                        throw ZipFormatError("malformed ZIP64 field");
                    zip64.insert(zip64.end(), data + pos, data + pos + 8);
                    pos += 8;
                }
            } else {
                others.insert(others.end(), extra + at, extra + at + 4 + length);
            }
            at += 4 + length;
        }
        if (newOffset >= kMax32)
            Put64(zip64, newOffset);
        std::vector<std::uint8_t>& c = central_;
        const std::size_t newExtraLength = (zip64.empty() ? 0 : 4 + zip64.size()) + others.size();
        if (newExtraLength > kMax16)
            throw ZipFormatError("extra fields too long");
        const std::size_t at = c.size();
        c.insert(c.end(), record.data(), record.data() + 46);
        if (!zip64.empty())
            Set16(c.data() + at + 6,
                  std::max<std::uint16_t>(Get16(record.data() + 6), kVersionZip64));
        Set16(c.data() + at + 30, static_cast<std::uint32_t>(newExtraLength));
        Set16(c.data() + at + 34, 0);
        Set32(c.data() + at + 42, Clamp32(newOffset));
        c.insert(c.end(), record.data() + 46, record.data() + 46 + nameLength);
        if (!zip64.empty()) {
            Put16(c, kZip64Id);
            Put16(c, static_cast<std::uint32_t>(zip64.size()));
            c.insert(c.end(), zip64.begin(), zip64.end());
        }
        c.insert(c.end(), others.begin(), others.end());
        const std::uint8_t* comment = extra + extraLength;
        c.insert(c.end(), comment, comment + commentLength);
    }
    ++entries_;
    return centralRecordOffset + record.size();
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
        Put64(end, 44);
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
        Put32(end, 1);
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
        static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, 22 + 0xFFFF));
    std::vector<std::uint8_t> buffer(tail);
    if (tail < 22 || !read(fileSize - tail, buffer.data(), tail))
        return {};
    for (std::size_t at = tail - 22 + 1; at-- > 0;) {
        const std::uint8_t* p = buffer.data() + at;
        if (Get32(p) == kEndSignature && at + 22 + Get16(p + 20) == tail)
            return std::string(reinterpret_cast<const char*>(p + 22), Get16(p + 20));
    }
    return {};
}

} // namespace zip
