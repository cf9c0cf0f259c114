// The extraction's run: the plan, the free space, the folders, the passwords, the links, the
// files decoded on the pool's workers, and the report.

#include "zip/read/extractor.h"

#include "zip/codec/entry_decoder.h"
#include "zip/format/dos_time.h"
#include "zip/format/entry_names.h"
#include "zip/io/exact_io.h"
#include "zip/io/write_behind.h"
#include "zip/read/archive_index.h"
#include "zip/read/extraction_plan.h"
#include "zip/read/password_policy.h"
#include "zip/read/placement.h"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace zip {

namespace {

using namespace reader;

std::string NameOf(const std::filesystem::path& p) {
    return os::PathText(p.filename());
}

// The encodings go from the strictest to the loosest. Bytes that are valid UTF-8 may also decode
// as CP932, so UTF-8 is tested first; CP932 can still refuse; CP437 comes last because it gives a
// result for whatever is left.
std::string DecodeLinkTarget(const std::string& raw) {
    if (IsValidUtf8(raw))
        return NormalizeName(raw);
    if (auto cp932 = DecodeCp932(raw))
        return NormalizeName(*cp932);
    return DecodeCp437(raw);
}

[[noreturn]] void ThrowCannotWrite(std::string_view path, int error) {
    throw JobFailure(Problem(ProblemKind::CannotWrite).Subject(std::string(path)).Error(error));
}

void WriteAll(os::HandleRef file, std::uint64_t offset, const std::uint8_t* data, std::size_t size,
              std::string_view path) {
    if (const int error = WriteAllAt(file, offset, data, size))
        ThrowCannotWrite(path, error);
}

// ORs the bytes together eight at a time and looks at the result only at offsets 0, 4096, 8192 and
// so on, which keeps the loop cheap yet leaves early on ordinary data. The memcpy allows data at
// any alignment. An empty range counts as all zero.
bool IsAllZero(const std::uint8_t* data, std::size_t size) {
    std::uint64_t any = 0;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        any |= word;
        if ((i & 4095) == 0 && any)
            return false;
    }
    // The tail that fills no whole word: for a size of 20 the loop above takes bytes 0 to 15 and
    // this one 16 to 19.
    for (std::size_t i = size & ~std::size_t(7); i < size; ++i)
        any |= data[i];
    return any == 0;
}

// Files at least this big are written by a second thread, so that decoding one entry and
// writing it overlap instead of taking turns.
constexpr std::uint64_t kPipelineThreshold = 64u << 20;

// Takes the decoded bytes in order, copies them into a few buffers and writes them (and sums
// their CRC) on its own thread, keeping them from filling the cache (WriteBehind). A write error
// comes back from the next Write or from Finish. Its buffers come out of the memory budget
// (kFootprint).
class PipelinedWriter {
public:
    static constexpr std::size_t kBufferSize = 4u << 20;
    static constexpr std::uint64_t kFootprint = 3 * kBufferSize;

    PipelinedWriter(os::HandleRef file, const Item& item, MemoryBudget::Reservation memory)
        : memory_(std::move(memory)), file_(file), path_(item.Path()), behind_(file) {
        for (Buffer& b : buffers_) {
            b.data = std::make_unique<std::uint8_t[]>(kBufferSize);
            free_.push_back(&b);
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~PipelinedWriter() { Stop(); }
    PipelinedWriter(const PipelinedWriter&) = delete;
    PipelinedWriter& operator=(const PipelinedWriter&) = delete;

    void Write(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            if (!current_)
                current_ = Acquire();
            const std::size_t n = std::min(size, kBufferSize - current_->size);
            std::memcpy(current_->data.get() + current_->size, data, n);
            current_->size += n;
            data += n;
            size -= n;
            if (current_->size == kBufferSize)
                Submit();
        }
    }
    // Waits for everything to be written; the CRC-32 of all of it.
    std::uint32_t Finish() {
        if (current_ && current_->size > 0)
            Submit();
        Stop();
        if (error_)
            std::rethrow_exception(error_);
        // A hole at the end still counts towards the size.
        if (const int error = os::Truncate(file_, total_))
            ThrowCannotWrite(path_, error);
        return crc_;
    }

private:
    struct Buffer {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t size = 0;
    };

    Buffer* Acquire() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty() || error_; });
        if (error_)
            std::rethrow_exception(error_);
        Buffer* b = free_.back();
        free_.pop_back();
        return b;
    }
    void Submit() {
        {
            std::lock_guard lock(mutex_);
            full_.push_back(current_);
        }
        current_ = nullptr;
        changed_.notify_all();
    }
    void Stop() {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void Run() {
        for (;;) {
            Buffer* b;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || !full_.empty(); });
                if (full_.empty())
                    return;
                b = full_.front();
                full_.pop_front();
            }
            std::exception_ptr error;
            if (!failed_.load()) {
                try {
                    crc_ = libdeflate_crc32(crc_, b->data.get(), b->size);
                    // A whole buffer of zeros becomes a hole: the same contents, less to write.
                    if (b->size != kBufferSize || !IsAllZero(b->data.get(), b->size))
                        WriteAll(file_, total_, b->data.get(), b->size, path_);
                    if (const int error = behind_.Written(total_, b->size))
                        ThrowCannotWrite(path_, error);
                    total_ += b->size;
                } catch (...) {
                    error = std::current_exception();
                }
            }
            {
                std::lock_guard lock(mutex_);
                if (error) {
                    error_ = error;
                    failed_.store(true);
                }
                b->size = 0;
                free_.push_back(b);
            }
            changed_.notify_all();
        }
    }

    MemoryBudget::Reservation memory_; // let go after the buffers
    os::HandleRef file_;
    std::string path_;
    WriteBehind behind_;
    Buffer buffers_[3];
    std::vector<Buffer*> free_;
    std::deque<Buffer*> full_;
    // Touched only by the thread that calls Write and Finish, so it needs no lock.
    Buffer* current_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;
    // crc_ and total_ belong to the writer thread until it is joined.
    std::uint32_t crc_ = 0;
    std::uint64_t total_ = 0;
    std::thread thread_;
};

// Takes a big entry's decoded pieces at their offsets, from the decoding's writers (and the
// stretches decoded in order from the decoding's own thread), and keeps them from filling the
// cache (WriteBehind). Whole megabytes of zeros are left as holes; Finish
// sets the size, so a hole at the end counts.
class FileAtOffsets final : public OffsetSink {
public:
    FileAtOffsets(os::HandleRef file, const Item& item, std::uint64_t declared, JobContext& ctx)
        : file_(file), path_(item.Path()), declared_(declared), ctx_(ctx), behind_(file) {}

    void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
        if (offset > declared_ || size > declared_ - offset)
            throw EntryFailure(ProblemKind::DataLongerThanSize);
        for (std::size_t done = 0; done < size;) {
            const std::size_t n = std::min(size - done, kHoleUnit);
            if (n < kHoleUnit || !IsAllZero(data + done, n))
                WriteAll(file_, offset + done, data + done, n, path_);
            done += n;
        }
        if (const int error = behind_.Written(offset, size))
            ThrowCannotWrite(path_, error);
        ctx_.AddBytesDone(size);
    }
    void Finish(std::uint64_t size) {
        if (const int error = os::Truncate(file_, size))
            ThrowCannotWrite(path_, error);
    }

private:
    static constexpr std::size_t kHoleUnit = 1u << 20;
    os::HandleRef file_;
    std::string path_;
    std::uint64_t declared_;
    JobContext& ctx_;
    WriteBehind behind_;
};

// Reads the entries' local headers. Where entries lie close together (small files), one read of
// a window serves the headers of dozens: one read a header would cost a second for a million.
class LocalHeaders {
public:
    explicit LocalHeaders(os::HandleRef file) : file_(file) {}

    bool Read(std::uint64_t offset, void* buffer, std::size_t size) {
        const bool near = offset > last_ && offset - last_ <= kNear;
        last_ = offset;
        if (!(offset >= start_ && offset - start_ <= filled_ &&
              size <= filled_ - (offset - start_))) {
            if (!near || size > kWindow)
                return ReadExactlyAt(file_, offset, buffer, size).complete;
            // One read, short only at the end of the file; what it leaves out is read exactly.
            const os::Result<std::size_t> got = os::ReadAt(file_, offset, window_.get(), kWindow);
            start_ = offset;
            filled_ = got ? got.value : 0;
            if (size > filled_)
                return ReadExactlyAt(file_, offset, buffer, size).complete;
        }
        std::memcpy(buffer, window_.get() + (offset - start_), size);
        return true;
    }

private:
    static constexpr std::size_t kWindow = 64u << 10;
    static constexpr std::uint64_t kNear = 4u << 10; // from the header before: small entries
    os::HandleRef file_;
    std::unique_ptr<std::uint8_t[]> window_ = std::make_unique<std::uint8_t[]>(kWindow);
    std::uint64_t start_ = 0, last_ = 0;
    std::size_t filled_ = 0;
};

class Extraction {
public:
    Extraction(const std::filesystem::path& archive, OpenedArchive opened,
               const std::filesystem::path& destination, os::HandleRef destinationFolder,
               const TopLevelSelection& selection, JobContext& ctx)
        : archive_(archive), opened_(std::move(opened)), destination_(destination), ctx_(ctx),
          umask_(os::CreationMask()), root_(destinationFolder),
          plan_(selection, os::SystemPathLength(destination), NameOf(archive)),
          passwords_(plan_, opened_.file.Ref(), NameOf(archive), ctx) {}

    void Run() {
        OpenDestination();
        Plan();
        CheckFreeSpace();
        ctx_.ThrowIfCancelled();
        placement_.emplace(root_, umask_);
        try {
            MakeFolders();
            passwords_.AskFirst();
            PlanLinks();
            ExtractFiles();
            MakeLinks();
        } catch (...) {
            RemoveFoldersLeftEmpty(false); // a cancelled or failed job too
            throw;
        }
        RemoveFoldersLeftEmpty(true);
        placement_->FinishFolders(plan_.Folders());
        ReportProblems();
    }

private:
    // Everything is made below the one handle of the destination taken here, or the caller's:
    // a destination swapped for a link later on is never followed. A caller's handle must still
    // be what the destination's path names when the job begins.
    void OpenDestination() {
        const auto fail = [&](ProblemKind kind, int error) {
            throw JobFailure(Problem(kind).Subject(os::PathText(destination_)).Error(error));
        };
        if (!root_.Valid()) {
            os::Result<os::Handle> opened =
                os::OpenFolder(os::HandleRef::Here(), os::PathText(destination_), os::Follow::Yes);
            if (!opened)
                fail(ProblemKind::CannotOpenDestination, opened.error);
            ownRoot_ = std::move(opened.value);
            root_ = ownRoot_.Ref();
            return;
        }
        const os::Result<os::Info> held = os::InfoOf(root_);
        if (!held)
            fail(ProblemKind::CannotOpenDestination, held.error);
        const os::Result<os::Info> named =
            os::InfoAt(os::HandleRef::Here(), os::PathText(destination_), os::Follow::No);
        if (!named || named.value.type != os::Type::Folder || !(named.value.id == held.value.id))
            fail(ProblemKind::DestinationChanged, named.error);
    }

    void Plan() {
        plan_.PlanOn(ctx_.Pool());
        const ReadAt read = ReaderFor(opened_.file.Ref());
        LocalHeaders local(opened_.file.Ref());
        const ReadAt readLocal = [&](std::uint64_t offset, void* buffer, std::size_t size) {
            return local.Read(offset, buffer, size);
        };
        const auto info = VisitZipDirectory(
            read, opened_.size, [&](const ZipDirectoryInfo& at, const ZipEntry& entry) {
                plan_.Add(at, entry, ReadLocalHeader(readLocal, at.fileSize, entry));
            });
        if (!info)
            throw JobFailure(Problem(ProblemKind::NotAnArchive).Subject(NameOf(archive_)));
        plan_.Finish(info->entryCount);
    }

    void CheckFreeSpace() {
        const std::uint64_t total = plan_.BytesToWrite();
        ctx_.SetTotalBytes(total);
        const os::Result<std::uint64_t> free = os::FreeSpace(root_);
        if (!free)
            return; // what fails with it shows up when the folders are made
        const std::uint64_t available = free.value;
        if (total > available)
            throw JobFailure(Problem(ProblemKind::NotEnoughSpace)
                                 .Subject(NameOf(archive_))
                                 .Values(total, available));
    }

    void MakeFolders() {
        // A file or link already standing in the destination where a folder must go takes
        // that folder and what lies below it, not the whole job.
        const std::vector<Item*> folders = plan_.Folders();
        std::vector<std::string_view> paths;
        paths.reserve(folders.size());
        for (const Item* folder : folders)
            paths.push_back(folder->Path());
        const std::vector<std::optional<std::string_view>> blockedAt = placement_->MakeFolders(
            paths, ctx_.Pool(), [&] { ctx_.ThrowIfCancelled(); }, madeFolders_);
        std::unordered_set<std::string_view> blocked;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            if (!blockedAt[i])
                continue;
            if (*blockedAt[i] == paths[i])
                plan_.Fail(*folders[i], ProblemKind::FolderBlockedByFile);
            else
                plan_.Fail(
                    *folders[i],
                    Problem(ProblemKind::FolderBlockedAbove).Detail(std::string(*blockedAt[i])));
            blocked.insert(*blockedAt[i]);
        }
        if (blocked.empty())
            return;
        for (Item& item : plan_.Items()) {
            if (item.hasProblem)
                continue;
            for (std::size_t slash = item.Path().find('/'); slash != std::string_view::npos;
                 slash = item.Path().find('/', slash + 1))
                if (blocked.count(item.Path().substr(0, slash))) {
                    plan_.Fail(item, Problem(ProblemKind::FolderBlockedAbove)
                                         .Detail(std::string(item.Path().substr(0, slash))));
                    break;
                }
        }
    }

    static std::string PathText(const Item& item) { return std::string(item.Path()); }

    // The folders this job made that were to hold items and hold none, because those items were
    // refused, failed or not reached, go again: a folder the archive gives empty stays, and so
    // does one that holds anything else (the removal of a folder that is not empty fails).
    // Before the folders' modes are set, which may take the right to remove from them.
    // finished: every item without a problem was made, so only the folders above none of them
    // are tried; after a cancel or a failure each such folder is tried.
    void RemoveFoldersLeftEmpty(bool finished) noexcept {
        const auto parentOf = [](std::string_view path) {
            const std::size_t slash = path.rfind('/');
            return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        };
        // Adds the folders above path to folders, up to the first already there.
        const auto markAbove = [&](std::unordered_set<std::string_view>& folders,
                                   std::string_view path) {
            for (std::string_view parent = parentOf(path);
                 !parent.empty() && folders.insert(parent).second;)
                parent = parentOf(parent);
        };
        // A finished job in which nothing was refused left no folder empty: the usual case
        // costs one look at each item, not two sets of every folder.
        if (finished && std::none_of(plan_.Items().begin(), plan_.Items().end(),
                                     [](const Item& item) { return item.hasProblem; }))
            madeFolders_.clear();
        try {
            std::unordered_set<std::string_view> toHold, holding;
            if (!madeFolders_.empty())
                for (const Item& item : plan_.Items())
                    markAbove(toHold, item.Path());
            if (finished && !madeFolders_.empty())
                for (const Item& item : plan_.Items())
                    if (!item.hasProblem &&
                        (item.kind != Kind::Directory || !toHold.count(item.Path())))
                        markAbove(holding, item.Path());
            // Deepest first (they were made parents first), so that a folder whose only
            // contents were such folders is empty by its turn.
            FolderChain chain(root_);
            for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it) {
                const std::string_view path = *it;
                if (!toHold.count(path) || holding.count(path))
                    continue;
                const os::Result<os::HandleRef> folder = chain.Open(parentOf(path), false);
                if (folder)
                    os::RemoveFolder(folder.value, path.substr(path.rfind('/') + 1));
            }
        } catch (...) {
            // Out of memory: the folders stay, as they would without this.
        }
        madeFolders_.clear();
    }

    // The links' targets, read with the password where the link is encrypted, and checked
    // against the links this archive makes and those already standing in the destination.
    void PlanLinks() {
        // Where names differ in case only, they name one file: links are known by the folded
        // path there.
        const auto key = [](std::string_view path) {
            return ThisSystemNameRules() == NameRules::Windows ? FoldCase(path) : std::string(path);
        };
        std::unordered_set<std::string> archiveLinks;
        for (const Item& item : plan_.Items())
            if (item.kind == Kind::Symlink)
                archiveLinks.insert(key(item.Path()));
        if (archiveLinks.empty())
            return;
        StandingLinks standing(root_);
        const auto linkAt = [&](const std::string& path) {
            return archiveLinks.count(key(path)) ? LinkAt::Link : standing.At(path);
        };
        EntryDecoder decoder(opened_.file.Ref(), &ctx_);
        for (Item& item : plan_.Items()) {
            if (item.kind != Kind::Symlink || item.hasProblem)
                continue;
            ctx_.ThrowIfCancelled();
            passwords_.WithPassword(item, decoder, [&](const std::optional<std::string>& password) {
                return ReadLinkTarget(item, decoder, password);
            });
            if (item.hasProblem)
                continue;
            if (auto reason = CheckLinkTarget(item.Path(), linkTargets_.at(&item), linkAt))
                plan_.Fail(item, *reason);
        }
    }

    // One attempt with password (see AttemptResult).
    AttemptResult ReadLinkTarget(Item& item, EntryDecoder& decoder,
                                 const std::optional<std::string>& password) {
        try {
            std::string raw;
            std::uint32_t crc = 0;
            decoder.Decode(*item.entry, item.entry->dataOffset, password ? &*password : nullptr,
                           [&](const std::uint8_t* data, std::size_t size) {
                               if (size > kMaxLinkTarget - raw.size())
                                   throw EntryFailure(ProblemKind::LinkTargetTooLong);
                               raw.append(reinterpret_cast<const char*>(data), size);
                               crc = libdeflate_crc32(crc, data, size);
                           });
            if (raw.size() != item.entry->uncompressedSize)
                throw EntryFailure(ProblemKind::SizeDiffers);
            if (item.entry->CrcKept() && crc != item.entry->crc32)
                throw EntryFailure(ProblemKind::CrcDiffers);
            linkTargets_[&item] = DecodeLinkTarget(raw);
        } catch (const EntryFailure& failure) {
            plan_.Fail(item, failure.problem());
            return FailedAttempt(failure, password.has_value());
        }
        return AttemptResult::Done;
    }

    struct Shown {
        JobContext& ctx;
        std::uint64_t token;
        ~Shown() { ctx.EndItem(token); }
    };

    void ExtractFiles() {
        std::vector<Item*> files;
        std::uint64_t links = 0;
        for (Item& item : plan_.Items()) {
            if (item.hasProblem)
                continue;
            if (item.kind == Kind::File)
                files.push_back(&item);
            links += item.kind == Kind::Symlink;
        }
        ctx_.SetTotalItems(files.size() + links);
        WorkerPool& pool = ctx_.Pool();
        cores_ = pool.Threads();
        const FileRuns runs = RunsByFolder(std::move(files), cores_);
        const unsigned workers =
            std::max(1u, std::min<unsigned>(cores_, unsigned(runs.ends.size())));
        // A worker that runs out of entries goes back to the pool, where a big entry still
        // decoding finds it idle and takes it as a helper.
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        auto work = [&] {
            EntryDecoder decoder(opened_.file.Ref(), &ctx_);
            FolderCache cache;
            try {
                for (std::size_t run;
                     !stop.load() && (run = next.fetch_add(1)) < runs.ends.size();) {
                    const std::size_t begin = run ? runs.ends[run - 1] : 0, end = runs.ends[run];
                    // A run is shown as its first file: beginning and ending each of thousands
                    // of small files would have the workers queue on the progress's lock.
                    std::uint64_t bytes = 0;
                    for (std::size_t i = begin; i < end; ++i)
                        bytes += runs.files[i]->entry->uncompressedSize;
                    const Shown shown{ctx_, ctx_.BeginItem(runs.files[begin]->Path(), bytes)};
                    for (std::size_t i = begin; i < end && !stop.load(); ++i) {
                        ctx_.ThrowIfCancelled();
                        ExtractFile(*runs.files[i], decoder, cache);
                    }
                }
            } catch (...) {
                stop.store(true);
                throw;
            }
        };
        WorkerPool::Group group(pool);
        for (unsigned i = 0; i < workers; ++i)
            group.Run(work);
        group.Wait();
    }

    void ExtractFile(Item& item, EntryDecoder& decoder, FolderCache& cache) {
        passwords_.WithPassword(item, decoder, [&](const std::optional<std::string>& password) {
            return ExtractFileOnce(item, decoder, cache, password);
        });
    }

    // One attempt with password (see AttemptResult); no data that failed is left in place.
    AttemptResult ExtractFileOnce(Item& item, EntryDecoder& decoder, FolderCache& cache,
                                  const std::optional<std::string>& password) {
        const EntryRecord& entry = *item.entry;
        const os::HandleRef folder = placement_->ParentFolder(item, cache);
        NewFile out = placement_->Create(folder, item);
        try {
            std::uint64_t written = 0, sinceCheck = 0;
            std::uint32_t crc = 0;
            const std::uint64_t declared = entry.uncompressedSize;
            std::optional<PipelinedWriter> pipeline;
            if (EntryDecoder::DecodesAtOffsets(entry)) {
                FileAtOffsets sink(out.file.Ref(), item, declared, ctx_);
                const InflateTotals totals = decoder.DecodeAtOffsets(
                    entry, item.entry->dataOffset, sink,
                    {cores_ - 1, &ctx_.Pool(), [&] { ctx_.ThrowIfCancelled(); }});
                sink.Finish(totals.size);
                written = totals.size;
                crc = totals.crc;
            } else {
                // The writer's buffers are taken without waiting, since the decoder holds its
                // memory by then; without room, the data is written here.
                bool pipelineTried = false;
                auto startPipeline = [&] {
                    pipelineTried = true;
                    if (declared >= kPipelineThreshold)
                        if (auto memory = ctx_.Budget().TryReserve(PipelinedWriter::kFootprint))
                            pipeline.emplace(out.file.Ref(), item, std::move(*memory));
                };
                decoder.Decode(entry, item.entry->dataOffset, password ? &*password : nullptr,
                               [&](const std::uint8_t* data, std::size_t size) {
                                   if (size > declared - written)
                                       throw EntryFailure(ProblemKind::DataLongerThanSize);
                                   if (!pipelineTried)
                                       startPipeline();
                                   if (pipeline) {
                                       pipeline->Write(data, size);
                                   } else {
                                       crc = libdeflate_crc32(crc, data, size);
                                       WriteAll(out.file.Ref(), written, data, size, item.Path());
                                   }
                                   written += size;
                                   ctx_.AddBytesDone(size);
                                   sinceCheck += size;
                                   if (sinceCheck >= (1u << 20)) {
                                       sinceCheck = 0;
                                       ctx_.ThrowIfCancelled();
                                   }
                               });
            }
            if (pipeline)
                crc = pipeline->Finish();
            if (written != declared)
                throw EntryFailure(ProblemKind::DataShorterThanSize);
            if (item.entry->CrcKept() && crc != entry.crc32)
                throw EntryFailure(ProblemKind::CrcDiffers);
            placement_->Complete(out, item);
        } catch (const EntryFailure& failure) {
            out.Discard();
            plan_.Fail(item, failure.problem());
            return FailedAttempt(failure, password.has_value());
        } catch (...) {
            out.Discard();
            throw;
        }
        if (auto problem = placement_->Place(out, item))
            plan_.Fail(item, std::move(*problem));
        else
            ctx_.AddItemDone();
        return AttemptResult::Done;
    }

    void MakeLinks() {
        FolderCache cache;
        for (Item& item : plan_.Items()) {
            if (item.hasProblem || item.kind != Kind::Symlink)
                continue;
            ctx_.ThrowIfCancelled();
            const os::HandleRef folder = placement_->ParentFolder(item, cache);
            if (auto problem = placement_->MakeLink(folder, item, linkTargets_.at(&item)))
                plan_.Fail(item, std::move(*problem));
            else
                ctx_.AddItemDone();
        }
    }

    // Reporting from the items after all work is done gives the order of the plan, however the
    // workers were scheduled. Each problem is copied and given the item's report name as its
    // subject.
    void ReportProblems() {
        for (const Item& item : plan_.Items())
            if (item.hasProblem)
                ctx_.Report(Problem(plan_.ProblemOf(item)).Subject(std::string(item.Name())));
    }

    std::filesystem::path archive_;
    OpenedArchive opened_;
    std::filesystem::path destination_;
    JobContext& ctx_;
    std::uint32_t umask_;
    os::HandleRef root_;
    os::Handle ownRoot_; // when the caller gave no handle
    ExtractionPlan plan_;
    PasswordPolicy passwords_;
    std::optional<Placement> placement_; // once the destination is open
    std::unordered_map<const Item*, std::string> linkTargets_;
    std::vector<std::string> madeFolders_; // by this job, parents first
    unsigned cores_ = 1;                   // the pool's threads, while the files are extracted
};

} // namespace

void ExtractArchive(const std::filesystem::path& archive, const TopLevelSelection& selection,
                    const std::filesystem::path& destination, JobContext& ctx,
                    os::HandleRef destinationFolder) {
    // Before any worker converts a time: the zone is settled once, on this thread.
    PrepareTimeZone();
    auto opened = OpenArchive(archive);
    if (!opened)
        throw JobFailure(Problem(ProblemKind::NotAnArchive).Subject(NameOf(archive)));
    Extraction extraction(archive, std::move(*opened), destination, destinationFolder, selection,
                          ctx);
    extraction.Run();
}

} // namespace zip
