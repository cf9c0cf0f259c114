#include "zip/write/archive_writer.h"

#include "zip/format/container.h"
#include "zip/format/directory.h"
#include "zip/format/dos_time.h"
#include "zip/format/records.h"
#include "zip/io/buffered_output.h"
#include "zip/io/temporary_name.h"
#include "zip/io/windowed_reader.h"
#include "zip/write/compression_pipeline.h"
#include "zip/write/source_walk.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <zlib.h>

namespace zip {

namespace {

namespace fs = std::filesystem;
using namespace writer;

[[noreturn]] void ThrowFileError(const fs::path& file, int err) {
    throw JobFailure(Problem(ProblemKind::SourceFailed).Subject(os::PathText(file)).Error(err));
}

// A failure of the archive itself: writing the new one, or reading the earlier one.
[[noreturn]] void ThrowArchiveError(const fs::path& archive, int err) {
    throw JobFailure(
        Problem(ProblemKind::ArchiveFailed).Subject(os::PathText(archive)).Error(err ? err : EIO));
}

[[noreturn]] void ThrowNotAnArchive(const fs::path& archive) {
    throw JobFailure(Problem(ProblemKind::ArchiveNotReadable).Subject(os::PathText(archive)));
}

ReadAt ReadThrough(WindowedReader& reader) {
    return [&reader](std::uint64_t offset, void* out, std::size_t n) {
        return reader.Read(offset, out, n);
    };
}

// The name an earlier entry is matched by: the names of new entries are UTF-8.
std::optional<std::string_view> ComparableName(const ZipEntry& e) {
    if (e.Utf8Flag())
        return e.rawName;
    if (e.unicodePath)
        return *e.unicodePath;
    if (std::all_of(e.rawName.begin(), e.rawName.end(),
                    [](char c) { return c >= 0x20 && c < 0x7f; }))
        return e.rawName;
    return std::nullopt;
}

// The earlier archive's entries that keep takes (by their comparable name, if they have one),
// copied as they are. The directory is visited entry by entry, so an archive of millions of
// entries costs only the copy.
void CopyExistingEntries(ZipContainerWriter& zip, const ZipDirectoryInfo& old, os::HandleRef fd,
                         const std::function<bool(std::optional<std::string_view>)>& keep,
                         JobContext& ctx) {
    // Three windows, each over its own part of the file; one record of their errors.
    ReadErrorRecord errors;
    WindowedReader directory(fd, old.fileSize, errors);
    WindowedReader central(fd, old.fileSize, errors);
    WindowedReader data(fd, old.fileSize, errors);
    const ReadAt readCentral = ReadThrough(central);
    const ReadAt readData = ReadThrough(data);
    std::uint64_t record = old.centralDirectoryStart;
    try {
        const auto visited = VisitZipDirectory(
            ReadThrough(directory), old.fileSize,
            [&](const ZipDirectoryInfo&, const ZipEntry& entry) {
                ctx.ThrowIfCancelled();
                if (keep(ComparableName(entry)))
                    record = zip.CopyEntry(readCentral, readData, old.fileSize, entry, record);
                else
                    record = CentralRecordEnd(readCentral, record);
            });
        if (!visited || visited->centralDirectoryStart != old.centralDirectoryStart)
            throw ZipFormatError("the archive changed while it was read");
    } catch (const ZipFormatError&) {
        if (const int err = errors.Error())
            throw std::system_error(err, std::generic_category());
        throw;
    }
}

// The new entries, each written once its data is compressed. A file that cannot be read as the
// walk saw it is left out with a report; returns the names left out.
std::unordered_set<std::string_view> WriteNewEntries(ZipContainerWriter& zip, const Plan& plan,
                                                     Pipeline& pipeline, JobContext& ctx) {
    std::unordered_set<std::string_view> skipped;
    const auto reportSkipped = [&](const PlannedEntry& e, const Problem& reason) {
        ReportSkipped(ctx, plan.Source(e).source, reason);
        skipped.insert(plan.Name(e));
    };
    std::uint64_t files = 0;
    for (const PlannedEntry& e : plan.entries)
        files += !e.IsFolder();
    ctx.SetTotalItems(files);
    std::size_t k = 0;
    for (const PlannedEntry& e : plan.entries) {
        ctx.ThrowIfCancelled();
        NewZipEntry entry;
        entry.name = plan.Name(e);
        entry.mtime = e.mtime;
        entry.unixMode = e.mode;
        entry.uncompressedSize = e.size;
        if (e.IsFolder()) {
            zip.BeginEntry(entry, true);
            zip.EndEntry(0, 0);
            continue;
        }
        ctx.SetCurrentItem(entry.name);
        if (e.size <= kWholeFileLimit) {
            Unit* u = nullptr;
            try {
                u = &pipeline.Await(k);
            } catch (const EntryFailure& skip) {
                reportSkipped(e, skip.problem());
                pipeline.Release(k++);
                continue;
            }
            entry.method = u->stored ? method::kStored : method::kDeflate;
            entry.crc32 = u->crc;
            entry.compressedSize = u->data.size();
            zip.BeginEntry(entry, true);
            zip.WriteData(u->data.data(), u->data.size());
            zip.EndEntry(u->crc, u->data.size());
            ctx.AddItemDone();
            pipeline.Release(k++);
            continue;
        }
        // Chunks already written are dropped again when a later one finds the file changed.
        entry.method = method::kDeflate;
        zip.BeginEntry(entry, false);
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::optional<Problem> problem;
        for (std::uint64_t offset = 0; offset < e.size; offset += kChunkSize) {
            try {
                Unit& u = pipeline.Await(k);
                if (!problem) {
                    crc = static_cast<std::uint32_t>(crc32_combine(crc, u.crc, u.length));
                    zip.WriteData(u.data.data(), u.data.size());
                    compressed += u.data.size();
                }
            } catch (const EntryFailure& skip) {
                if (!problem)
                    problem = skip.problem();
            }
            pipeline.Release(k++);
        }
        if (problem) {
            zip.AbandonEntry();
            reportSkipped(e, *problem);
        } else {
            zip.EndEntry(crc, compressed);
            ctx.AddItemDone();
        }
    }
    return skipped;
}

// ".<archive name>." — built by appending: GCC 12 at -O3 reports a false overlap (-Wrestrict)
// in `"." + name + "."`.
std::string TemporaryPrefix(const fs::path& archive) {
    const std::string name = os::PathText(archive.filename());
    std::string prefix;
    prefix.reserve(name.size() + 2);
    prefix.push_back('.');
    prefix.append(name);
    prefix.push_back('.');
    return prefix;
}

} // namespace

bool IsTemporaryFileOf(const fs::path& archive, const std::string& fileName) {
    const std::string prefix = TemporaryPrefix(archive);
    if (fileName.size() != prefix.size() + 20 || fileName.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string_view rest = std::string_view(fileName).substr(prefix.size());
    return rest.substr(16) == ".tmp" && std::all_of(rest.begin(), rest.begin() + 16, [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
           });
}

namespace {

// The file the new archive is written into, in the archive's folder, which is opened once: the
// new file is made, named and renamed over the archive from that folder's handle. Where the file
// system can, it has no name until it is complete and flushed: a writer that dies leaves nothing
// behind, and nothing of the user's can ever be taken for it, so nothing is ever removed as a
// leftover. Elsewhere it is named ".<archive>.<16 hex>.tmp" at once; this job removes it when it
// fails, and a crash leaves it, to the user.
class NewArchiveFile {
public:
    explicit NewArchiveFile(const fs::path& archive)
        : archive_(archive), leaf_(os::PathText(archive.filename())) {
        const fs::path folder = archive.has_parent_path() ? archive.parent_path() : fs::path(".");
        os::Result<os::Handle> opened =
            os::OpenFolder(os::HandleRef::Here(), os::PathText(folder), os::Follow::Yes);
        if (!opened)
            ThrowArchiveError(archive, opened.error);
        folder_ = std::move(opened.value);
        os::Result<os::Handle> file = os::CreateUnnamed(folder_.Ref(), 0666);
        if (!file && file.error != EOPNOTSUPP && file.error != EISDIR && file.error != EINVAL)
            ThrowArchiveError(archive, file.error);
        for (int attempt = 0; !file; ++attempt) {
            name_ = NewName();
            file = os::CreateNew(folder_.Ref(), name_, 0666);
            if (!file && (file.error != EEXIST || attempt == 8))
                ThrowArchiveError(archive, file.error);
            named_ = bool(file);
        }
        file_ = std::move(file.value);
    }
    ~NewArchiveFile() {
        if (named_)
            os::RemoveFile(folder_.Ref(), name_);
    }
    NewArchiveFile(const NewArchiveFile&) = delete;
    NewArchiveFile& operator=(const NewArchiveFile&) = delete;

    os::HandleRef File() const { return file_.Ref(); }

    // The complete, flushed file takes the archive's place in a single rename.
    void Replace() {
        for (int attempt = 0; !named_; ++attempt) {
            name_ = NewName();
            const int error = os::LinkUnnamed(file_.Ref(), folder_.Ref(), name_);
            if (error == 0)
                named_ = true;
            else if (error != EEXIST || attempt == 8)
                ThrowArchiveError(archive_, error);
        }
        if (const int error = os::Rename(folder_.Ref(), name_, folder_.Ref(), leaf_))
            ThrowFileError(archive_, error);
        named_ = false;
        os::Sync(folder_.Ref());
    }
    // The file, for a caller that keeps the new archive locked.
    os::Handle Release() { return std::move(file_); }

private:
    std::string NewName() const {
        return TemporaryPrefix(archive_).append(RandomHex16()).append(".tmp");
    }

    fs::path archive_;
    std::string leaf_;
    os::Handle folder_;
    std::string name_;
    os::Handle file_;
    bool named_ = false;
};

} // namespace

namespace {

// What the plan adds up to: the bytes to read, the central directory's room, whether any file
// needs the pipeline.
struct PlanTotals {
    std::uint64_t bytes = 0;
    std::size_t centralBytes = 0;
    bool anyFile = false;
};

PlanTotals TotalsOf(const Plan& plan) {
    PlanTotals totals;
    for (const auto& e : plan.entries) {
        totals.bytes += e.size;
        totals.anyFile |= !e.IsFolder();
        totals.centralBytes += kCentralSize + e.nameLength + extra::kTimestampSize;
    }
    return totals;
}

// The earlier archive, read as it stands: its directory checked whole here, its entries read
// while they are copied. A missing or empty one starts the new archive empty.
struct EarlierArchive {
    os::Handle file;
    std::optional<ZipDirectoryInfo> directory;
};

EarlierArchive OpenEarlier(const fs::path& archive, const os::Result<os::Info>& found) {
    EarlierArchive earlier;
    if (!found || found.value.size == 0)
        return earlier;
    os::Result<os::Handle> opened =
        os::OpenForReading(os::HandleRef::Here(), os::PathText(archive), os::Follow::Yes);
    if (!opened)
        ThrowArchiveError(archive, opened.error);
    earlier.file = std::move(opened.value);
    const os::Result<os::Info> info = os::InfoOf(earlier.file.Ref());
    if (!info)
        ThrowArchiveError(archive, info.error);
    ReadErrorRecord errors;
    WindowedReader reader(earlier.file.Ref(), info.value.size, errors);
    earlier.directory = VisitZipDirectory(ReadThrough(reader), info.value.size,
                                          [](const ZipDirectoryInfo&, const ZipEntry&) {});
    if (!earlier.directory) {
        if (errors.Error())
            ThrowArchiveError(archive, errors.Error());
        ThrowNotAnArchive(archive);
    }
    return earlier;
}

// The earlier entries that stay, the new ones, the earlier ones that a file left out was to
// replace, and the earlier comment, into zip.
void WriteEntries(ZipContainerWriter& zip, const Plan& plan, Pipeline& pipeline,
                  EarlierArchive& earlier, std::size_t centralBytes, JobContext& ctx) {
    std::optional<ZipDirectoryInfo>& old = earlier.directory;
    if (!old) {
        zip.ReserveCentralDirectory(centralBytes);
        WriteNewEntries(zip, plan, pipeline, ctx);
        zip.Finish({});
        return;
    }
    zip.ReserveCentralDirectory(
        centralBytes + static_cast<std::size_t>(old->fileSize - old->centralDirectoryStart));
    // Made only for an archive that has entries: the empty archive a command starts from costs
    // nothing for a million new names.
    std::unordered_set<std::string_view> newNames;
    if (old->entryCount > 0) {
        newNames.reserve(plan.entries.size());
        for (const auto& e : plan.entries)
            newNames.insert(plan.Name(e));
    }
    CopyExistingEntries(
        zip, *old, earlier.file.Ref(),
        [&](std::optional<std::string_view> name) { return !name || !newNames.count(*name); }, ctx);
    const auto skipped = WriteNewEntries(zip, plan, pipeline, ctx);
    // An earlier entry that a file left out was to replace stays as it was.
    if (!skipped.empty())
        CopyExistingEntries(
            zip, *old, earlier.file.Ref(),
            [&](std::optional<std::string_view> name) { return name && skipped.count(*name); },
            ctx);
    // A comment that cannot be read is left out, as one that is not there.
    ReadErrorRecord ignored;
    WindowedReader reader(earlier.file.Ref(), old->fileSize, ignored);
    const std::string comment = ReadArchiveComment(ReadThrough(reader), old->fileSize);
    old.reset();
    zip.Finish(comment);
}

} // namespace

void WriteArchive(const fs::path& archive, const SourceItems& items, JobContext& ctx,
                  const WriterOptions& options) {
    PrepareTimeZone();
    ctx.ThrowIfCancelled();

    std::set<FileId> excluded;
    const os::Result<os::Info> archiveInfo =
        os::InfoAt(os::HandleRef::Here(), os::PathText(archive), os::Follow::Yes);
    if (archiveInfo)
        excluded.insert(archiveInfo.value.id);

    // A later item of the same name replaces an earlier one.
    const Plan plan = WalkSources(items, std::move(excluded), ctx);
    const PlanTotals totals = TotalsOf(plan);
    ctx.SetTotalBytes(totals.bytes);
    EarlierArchive earlier = OpenEarlier(archive, archiveInfo);

    NewArchiveFile file(archive);
    const unsigned threads = options.threads ? options.threads : ctx.Pool().Threads();
    Pipeline pipeline(plan, ctx, options.level, totals.anyFile ? threads : 0u);
    try {
        os::Result<os::Handle> output = os::Duplicate(file.File());
        if (!output)
            ThrowArchiveError(archive, output.error);
        // Flushed while it is written, so that the flush before the rename waits for the last
        // stretch only; and kept out of the cache behind its writes: an archive is seldom read
        // right after it is made, and two made at once would otherwise each take new memory for
        // every page they write.
        BufferedFileOutput out(std::move(output.value), FlushAhead::Yes, DropBehind{});
        ZipContainerWriter zip(out);
        WriteEntries(zip, plan, pipeline, earlier, totals.centralBytes, ctx);
        out.Close();
    } catch (const std::system_error& e) {
        ThrowArchiveError(archive, e.code().value());
    } catch (const ZipFormatError&) {
        ThrowNotAnArchive(archive);
    }
    pipeline.Stop();
    ctx.ThrowIfCancelled();

    // Flush the new archive, then put it in place of the old one.
    os::TryLockExclusive(file.File()); // a fresh file: no one else can hold it
    if (archiveInfo)
        os::SetMode(file.File(), archiveInfo.value.mode & 07777);
    if (const int error = os::Sync(file.File()))
        ThrowFileError(archive, error);
    file.Replace();
    if (options.adoptReplacedArchive)
        options.adoptReplacedArchive(file.Release());
}

} // namespace zip
