#include "zip/write/archive_writer.h"

#include "zip/codec/deflate_join.h"
#include "zip/format/container.h"
#include "zip/format/directory.h"
#include "zip/format/dos_time.h"
#include "zip/format/entry_names.h"
#include "zip/format/records.h"
#include "zip/io/exact_io.h"
#include "zip/io/file_descriptor.h"
#include "zip/io/temporary_name.h"
#include "zip/io/windowed_reader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <libdeflate.h>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <zlib.h>

namespace zip {

namespace {

namespace fs = std::filesystem;

// Files up to this size are deflated whole; larger ones in chunks that each core can take. A
// worker's buffers are as large as its largest unit, so units stay small.
constexpr std::uint64_t kWholeFileLimit = 1u << 20;
constexpr std::uint32_t kChunkSize = 1u << 20;
constexpr std::uint32_t kDictionarySize = 32u << 10;
// Input bytes taken by workers and not yet written to the archive: bounds memory whatever the
// sizes of the files.
constexpr std::uint64_t kBytesInFlight = 32u << 20;
// Units taken by workers and not yet written: the size of the ring they live in.
constexpr std::size_t kUnitsAhead = 16384;

[[noreturn]] void ThrowFileError(const fs::path& file, int err) {
    throw JobFailure(Problem(ProblemKind::SourceFailed).Subject(file.string()).Error(err));
}

[[noreturn]] void Skip(int err) {
    throw EntryFailure(Problem(ProblemKind::SourceUnreadable).Error(err));
}

EntryFailure Changed() {
    return EntryFailure(ProblemKind::SourceChanged);
}

// An item that cannot go into the archive as it stands: left out and named with its reason in
// the end-of-job report; the rest of the job goes on.
void ReportSkipped(JobContext& ctx, std::string_view path, Problem problem) {
    ctx.Report(std::move(problem.Subject(std::string(path))));
}

// A failure of the archive itself: writing the new one, or reading the earlier one.
[[noreturn]] void ThrowArchiveError(const fs::path& archive, int err) {
    throw JobFailure(
        Problem(ProblemKind::ArchiveFailed).Subject(archive.string()).Error(err ? err : EIO));
}

[[noreturn]] void ThrowNotAnArchive(const fs::path& archive) {
    throw JobFailure(Problem(ProblemKind::ArchiveNotReadable).Subject(archive.string()));
}

// Why a name cannot be stored as it stands, if it cannot. A backslash separates folders for
// every tool that reads names from Windows ("..\x" climbs out of the folder there) and a
// control character is refused by extractors, ours too, or shown as something else: such an
// item is left out with a report rather than stored under a changed spelling, which could meet
// another file's name and no longer matches the file it stands for.
std::optional<Problem> NameProblem(std::string_view component) {
    if (!IsValidUtf8(component))
        return Problem(ProblemKind::SourceNameNotUtf8);
    for (const char c : component) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || u < 0x20 || u == 0x7f)
            return Problem(ProblemKind::SourceNameHasBackslashOrControl);
    }
    return std::nullopt;
}

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
    bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

// One entry to write, kept small: a million of them are planned before the first is written. Its
// name lives in the plan's arena, and its source path is its item's path followed by the rest of
// its name. Size and times are what the walk saw: a file read is checked against them after its
// reads, so that one changed meanwhile is never archived as a mixture of its versions.
struct PlannedEntry {
    std::uint64_t nameOffset = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
    std::uint64_t ino = 0;
    std::uint32_t mtimeNsec = 0;
    std::uint32_t ctimeNsec = 0;
    std::uint32_t nameLength = 0;
    std::uint32_t mode = 0;
    std::uint32_t item = 0;
    std::uint32_t device = 0; // index into Plan::devices
    bool IsFolder() const { return S_ISDIR(mode); }
};

// A file as a worker reads it.
struct SourceFile {
    std::string source;
    FileId id;
    const PlannedEntry* walked = nullptr;
};

struct Plan {
    // An entry's source path is its item's path followed by the rest of its name. The items of a
    // folder's listing are one item: the folder's path with a separator, and their whole names.
    struct Item {
        std::string path;
        std::size_t nameLength = 0;
    };
    std::vector<Item> items;
    std::vector<PlannedEntry> entries;
    std::string names;
    std::vector<dev_t> devices;

    std::string_view Name(const PlannedEntry& e) const {
        return std::string_view(names).substr(e.nameOffset, e.nameLength);
    }
    SourceFile Source(const PlannedEntry& e) const {
        const Item& item = items[e.item];
        std::string_view rest = Name(e).substr(item.nameLength);
        if (!rest.empty() && rest.back() == '/')
            rest.remove_suffix(1);
        std::string path;
        path.reserve(item.path.size() + rest.size());
        path.append(item.path).append(rest);
        return {std::move(path), {devices[e.device], static_cast<ino_t>(e.ino)}, &e};
    }
    std::uint32_t DeviceIndex(dev_t dev) {
        const auto it = std::find(devices.begin(), devices.end(), dev);
        if (it != devices.end())
            return static_cast<std::uint32_t>(it - devices.begin());
        devices.push_back(dev);
        return static_cast<std::uint32_t>(devices.size() - 1);
    }
};

// Walks the items into the plan, skipping with a report what cannot go in.
class Planner {
public:
    Planner(JobContext& ctx, std::set<FileId> excluded, Plan& plan)
        : ctx_(ctx), excluded_(std::move(excluded)), plan_(plan) {}

    void Add(const fs::path& path, const std::string& name) {
        std::string itemPath = path.native();
        // Entries' source paths are the item's path followed by the rest of their names.
        while (itemPath.size() > 1 && itemPath.back() == '/')
            itemPath.pop_back();
        const fs::path parent = fs::path(itemPath).parent_path();
        std::vector<FileId> ancestors = AncestorsOfFolder(parent.empty() ? fs::path(".") : parent);
        item_ = static_cast<std::uint32_t>(plan_.items.size());
        plan_.items.push_back({itemPath == "/" ? std::string() : itemPath, name.size()});
        AddOne(itemPath, name, AT_FDCWD, itemPath.c_str(), name, ancestors);
    }

    // An item of a folder's listing, of the same name in the archive. The items of one folder
    // share its descriptor and its ancestors: a million of them are looked up from the folder.
    void AddListed(const fs::path& folder, const std::string& name) {
        if (!listed_.folder || *listed_.folder != folder) {
            // O_PATH: looking up names needs only the right to pass through the folder.
            listed_.fd.Reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            listed_.folder = folder;
            listed_.ancestors = AncestorsOfFolder(folder);
            std::string prefix = folder.native();
            if (!prefix.empty() && prefix.back() != '/')
                prefix += '/';
            listed_.item = static_cast<std::uint32_t>(plan_.items.size());
            plan_.items.push_back({std::move(prefix), 0});
        }
        const fs::path path = folder / name;
        if (!listed_.fd.Valid())
            return Add(path, name); // fails as any item of a folder that cannot be opened
        // Links among the items too: their ancestors are those of the folder they were picked in.
        std::vector<FileId> ancestors = listed_.ancestors;
        item_ = listed_.item;
        AddOne(path.native(), name, listed_.fd.Get(), name.c_str(), name, ancestors);
    }

private:
    // The folder the items were picked in and every folder above it count as ancestors: a link
    // to any of them loops, or leads out of what was picked. They are found from that folder,
    // never from an item, which may itself be such a link.
    static std::vector<FileId> AncestorsOfFolder(const fs::path& folder) {
        std::vector<FileId> ancestors;
        std::error_code ec;
        for (fs::path p = fs::canonical(folder, ec); !ec; p = p.parent_path()) {
            struct stat st {};
            if (::stat(p.c_str(), &st) == 0)
                ancestors.push_back({st.st_dev, st.st_ino});
            if (p == p.root_path() || p.empty())
                break;
        }
        return ancestors;
    }

    void Push(const std::string& name, const struct stat& st) {
        PlannedEntry e;
        e.nameOffset = plan_.names.size();
        e.nameLength = static_cast<std::uint32_t>(name.size());
        e.mode = st.st_mode;
        e.mtime = st.st_mtim.tv_sec;
        e.mtimeNsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
        e.ctime = st.st_ctim.tv_sec;
        e.ctimeNsec = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
        e.ino = st.st_ino;
        e.device = plan_.DeviceIndex(st.st_dev);
        e.item = item_;
        e.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        plan_.names.append(name);
        plan_.entries.push_back(e);
    }

    // The entry at path, found as leaf in the folder open as parentFd: looked up from its folder,
    // not along the whole path, which costs the kernel more than the rest of the walk. component
    // is the part of its name that this level adds.
    void AddOne(const std::string& path, std::string_view component, int parentFd, const char* leaf,
                const std::string& name, std::vector<FileId>& ancestors) {
        ctx_.ThrowIfCancelled();
        // Checked before anything is looked up: files are read along their whole paths, and
        // the bound on the path bounds the depth of the walk too.
        if (path.size() >= PATH_MAX || name.size() >= PATH_MAX) {
            ReportSkipped(ctx_, path,
                          Problem(ProblemKind::SourcePathTooLong)
                              .Values(std::max(path.size(), name.size()), PATH_MAX - 1));
            return;
        }
        if (const auto problem = NameProblem(component)) {
            ReportSkipped(ctx_, path, *problem);
            return;
        }
        struct stat st {};
        if (::fstatat(parentFd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ReportSkipped(ctx_, path,
                          Problem(ProblemKind::SourceUnreadable)
                              .Error(errno)); // deleted since it was listed, too
            return;
        }
        if (S_ISLNK(st.st_mode)) {
            if (::fstatat(parentFd, leaf, &st, 0) != 0) {
                ReportSkipped(ctx_, path, Problem(ProblemKind::SourceLinkBroken));
                return;
            }
            if (S_ISDIR(st.st_mode) && std::find(ancestors.begin(), ancestors.end(),
                                                 FileId{st.st_dev, st.st_ino}) != ancestors.end()) {
                ReportSkipped(ctx_, path, Problem(ProblemKind::SourceLinkLoop));
                return;
            }
        }
        const FileId id{st.st_dev, st.st_ino};
        if (S_ISREG(st.st_mode)) {
            if (excluded_.count(id))
                return; // the archive being written
            Push(name, st);
        } else if (S_ISDIR(st.st_mode)) {
            AddFolder(path, parentFd, leaf, name, st, ancestors);
        } else {
            ReportSkipped(ctx_, path, Problem(ProblemKind::SourceSpecialFile));
        }
    }

    // A folder that cannot be listed is left out whole: an empty folder in its place would say
    // that it holds nothing.
    void AddFolder(const std::string& path, int parentFd, const char* leaf, const std::string& name,
                   const struct stat& st, std::vector<FileId>& ancestors) {
        FileDescriptor fd(::openat(parentFd, leaf, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* dir = fd.Valid() ? ::fdopendir(fd.Get()) : nullptr;
        if (!dir) {
            const int err = errno;
            ReportSkipped(ctx_, path, Problem(ProblemKind::SourceUnreadable).Error(err));
            return;
        }
        fd.Release(); // closed with the stream
        // The folder stays open while its children are walked, but for deep trees: there the
        // children are found along their whole paths, so that descriptors never run out.
        struct DirCloser {
            DIR* dir;
            ~DirCloser() {
                if (dir)
                    ::closedir(dir);
            }
        } closer{dir};
        std::vector<std::string> names;
        errno = 0;
        while (dirent* d = ::readdir(dir)) {
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                names.emplace_back(d->d_name);
        }
        if (const int err = errno) {
            ReportSkipped(ctx_, path, Problem(ProblemKind::SourceUnreadable).Error(err));
            return;
        }
        std::sort(names.begin(), names.end());
        Push(name + "/", st);
        const bool keepOpen = ancestors.size() < kOpenFoldersDeep;
        if (!keepOpen) {
            ::closedir(dir);
            closer.dir = nullptr;
        }
        ancestors.push_back({st.st_dev, st.st_ino});
        const std::string prefix = path.back() == '/' ? path : path + "/";
        for (const auto& child : names) {
            const std::string childPath = prefix + child;
            AddOne(childPath, child, keepOpen ? ::dirfd(dir) : AT_FDCWD,
                   keepOpen ? child.c_str() : childPath.c_str(), name + "/" + child, ancestors);
        }
        ancestors.pop_back();
    }

    static constexpr std::size_t kOpenFoldersDeep = 64;

    JobContext& ctx_;
    std::set<FileId> excluded_;
    Plan& plan_;
    std::uint32_t item_ = 0;
    struct {
        std::optional<fs::path> folder;
        FileDescriptor fd;
        std::vector<FileId> ancestors; // of the folder, itself included
        std::uint32_t item = 0;        // the listing's item in the plan
    } listed_;
};

// Of entries of the same name, the later one stays. Names can meet only where items share their
// top-level name, so the sort is done only then.
void DropReplacedEntries(Plan& plan, const SourceItems& items) {
    std::vector<std::string_view> topNames;
    for (const SourceItems::Part& part : items.Parts()) {
        if (const auto* item = std::get_if<SourceItem>(&part)) {
            topNames.push_back(item->nameInArchive);
        } else {
            const NameList& names = std::get<SourceListing>(part).names->Get();
            for (std::size_t i = 0; i < names.Size(); ++i)
                topNames.push_back(names[i]);
        }
    }
    std::sort(topNames.begin(), topNames.end());
    const bool shared = std::adjacent_find(topNames.begin(), topNames.end()) != topNames.end();
    topNames = {};
    if (!shared)
        return;
    std::vector<std::uint32_t> order(plan.entries.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return plan.Name(plan.entries[a]) < plan.Name(plan.entries[b]);
    });
    std::vector<bool> dropped(plan.entries.size());
    for (std::size_t i = 0; i + 1 < order.size(); ++i)
        if (plan.Name(plan.entries[order[i]]) == plan.Name(plan.entries[order[i + 1]]))
            dropped[order[i]] = true;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < plan.entries.size(); ++i)
        if (!dropped[i])
            plan.entries[kept++] = plan.entries[i];
    plan.entries.resize(kept);
}

// One piece of compression work: a whole file or one chunk of a large one. Units live in a ring
// of kUnitsAhead slots, reused as the archive writer is done with them.
struct Unit {
    std::size_t entry = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool chunked = false;
    bool last = false;
    // k + 1 once unit k has its results: the slot's earlier unit does not count.
    std::atomic<std::size_t> doneTag{0};
    bool stored = false;
    std::uint32_t crc = 0;
    std::vector<std::uint8_t> data;
    std::exception_ptr error;
};

FileDescriptor OpenForReading(const SourceFile& e) {
    // O_NONBLOCK: should a FIFO have taken the file's place since the walk, opening never hangs.
    FileDescriptor fd(::open(e.source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.Valid())
        Skip(errno);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != e.id.dev ||
        st.st_ino != e.id.ino)
        throw Changed();
    return fd;
}

// After a read: the file must still be as the walk saw it. An edit in place changes the
// modification time, anything else done to the file its change time, so every read of a file
// that passes saw the same version, whichever order its chunks were read in.
void CheckUnchanged(int fd, const SourceFile& e) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        Skip(errno);
    if (st.st_nlink == 0)
        Skip(ENOENT); // deleted while it was read
    const PlannedEntry& w = *e.walked;
    if (static_cast<std::uint64_t>(st.st_size) != w.size || st.st_mtim.tv_sec != w.mtime ||
        static_cast<std::uint32_t>(st.st_mtim.tv_nsec) != w.mtimeNsec ||
        st.st_ctim.tv_sec != w.ctime ||
        static_cast<std::uint32_t>(st.st_ctim.tv_nsec) != w.ctimeNsec)
        throw Changed();
}

// Reads length bytes at offset and checks the file afterwards.
void ReadChecked(const SourceFile& e, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    const FileDescriptor fd = OpenForReading(e);
    const ReadResult read = ReadExactlyAt(fd.Get(), offset, out, length);
    if (read.error)
        Skip(read.error);
    CheckUnchanged(fd.Get(), e);
    // Unchanged, yet shorter than its size: a file of the kernel's, such as those of /sys, whose
    // size is only a bound.
    if (!read.complete)
        throw EntryFailure(ProblemKind::SourceShortRead);
}

class Compressor {
public:
    explicit Compressor(int level) : level_(level) {}
    ~Compressor() {
        if (deflater_)
            libdeflate_free_compressor(deflater_);
        if (prober_)
            libdeflate_free_compressor(prober_);
        if (zInit_)
            deflateEnd(&z_);
    }

    // The input and output buffers are the worker's own, kept from unit to unit: a unit's
    // result is copied out at its exact size. Fresh buffers of megabytes for every unit left
    // the allocator's per-thread arenas holding far more memory than was in use.
    void Whole(const SourceFile& e, Unit& u) {
        std::uint8_t* input = Buffer(input_, u.length);
        ReadChecked(e, 0, input, u.length); // empty files too: an unreadable one is reported
        u.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, input, u.length));
        if (LooksIncompressible(input, u.length)) {
            u.stored = true;
            u.data.assign(input, input + u.length);
            return;
        }
        std::uint8_t* out = Buffer(output_, u.length);
        // Output must be smaller than the input to be worth keeping: otherwise the data is stored.
        const std::size_t n =
            u.length > 1
                ? libdeflate_deflate_compress(Deflater(), input, u.length, out, u.length - 1)
                : 0;
        if (n == 0) {
            u.stored = true;
            u.data.assign(input, input + u.length);
        } else {
            u.data.assign(out, out + n);
        }
    }

    void Chunk(const SourceFile& e, Unit& u) {
        const std::uint32_t dict = u.offset == 0 ? 0 : kDictionarySize;
        std::uint8_t* input = Buffer(input_, dict + u.length);
        ReadChecked(e, u.offset - dict, input, dict + u.length);
        const std::uint8_t* data = input + dict;
        u.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, data, u.length));
        if (LooksIncompressible(data, u.length)) {
            AppendStoredBlocks(u.data, data, u.length, u.last);
            return;
        }
        // Each chunk is compressed on its own, which libdeflate does two to three times as fast
        // as zlib at the same level and, on 1 MiB chunks, no larger than zlib primed with the
        // previous 32 KiB. Its stream ends in a final block; that mark is cleared for every
        // chunk but the last, so the chunks join into one stream.
        const std::size_t bound = libdeflate_deflate_compress_bound(Deflater(), u.length);
        std::uint8_t* out = Buffer(output_, bound);
        const std::size_t n = libdeflate_deflate_compress(Deflater(), data, u.length, out, bound);
        if (n == 0 || n >= u.length) {
            AppendStoredBlocks(u.data, data, u.length, u.last);
            return;
        }
        u.data.reserve(n + 8); // room for the ending a joined stream gets
        u.data.assign(out, out + n);
        if (u.last || MakeDeflateStreamContinue(u.data, u.length))
            return;
        u.data.clear();
        ZlibChunk(input, dict, u);
    }

private:
    static std::uint8_t* Buffer(std::vector<std::uint8_t>& buffer, std::size_t size) {
        if (buffer.size() < size)
            buffer.resize(size);
        return buffer.data();
    }

    libdeflate_compressor* Deflater() {
        if (!deflater_) {
            deflater_ = libdeflate_alloc_compressor(level_);
            if (!deflater_)
                throw std::bad_alloc();
        }
        return deflater_;
    }

    // Already-compressed or random data: a quick, low-level try on samples spread over the data
    // saves the full-level effort that would not shrink it either. Only data that does not
    // shrink by 1 % in any sample counts.
    bool LooksIncompressible(const std::uint8_t* data, std::size_t size) {
        constexpr std::size_t kSamples = 4;
        constexpr std::size_t kSample = 16u << 10;
        if (size < kSamples * kSample * 2)
            return false;
        if (!prober_) {
            prober_ = libdeflate_alloc_compressor(1);
            if (!prober_)
                throw std::bad_alloc();
        }
        std::array<std::uint8_t, kSample> scratch;
        for (std::size_t i = 0; i < kSamples; ++i) {
            const std::uint8_t* sample = data + (size - kSample) / (kSamples - 1) * i;
            if (libdeflate_deflate_compress(prober_, sample, kSample, scratch.data(),
                                            kSample - kSample / 100) != 0)
                return false;
        }
        return true;
    }

    // The fallback for a chunk whose stream could not be joined: zlib, primed with the 32 KiB
    // before it and ended with a sync flush.
    void ZlibChunk(const std::uint8_t* input, std::uint32_t dict, Unit& u) {
        if (!zInit_) {
            if (deflateInit2(&z_, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                throw std::bad_alloc();
            zInit_ = true;
        } else {
            deflateReset(&z_);
        }
        if (dict)
            deflateSetDictionary(&z_, input, dict);
        std::vector<std::uint8_t> out(deflateBound(&z_, u.length) + 64);
        z_.next_in = const_cast<std::uint8_t*>(input) + dict;
        z_.avail_in = u.length;
        std::size_t produced = 0;
        const int flush = u.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            if (produced == out.size())
                out.resize(out.size() * 2);
            z_.next_out = out.data() + produced;
            z_.avail_out = static_cast<uInt>(out.size() - produced);
            const int rc = deflate(&z_, flush);
            produced = out.size() - z_.avail_out;
            if (rc == Z_STREAM_END ||
                (flush == Z_SYNC_FLUSH && z_.avail_out != 0 && z_.avail_in == 0))
                break;
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                throw std::runtime_error("deflate failed");
        }
        out.resize(produced);
        u.data = std::move(out);
    }

    int level_;
    libdeflate_compressor* deflater_ = nullptr;
    libdeflate_compressor* prober_ = nullptr;
    std::vector<std::uint8_t> input_;
    std::vector<std::uint8_t> output_;
    z_stream z_{};
    bool zInit_ = false;
};
// Compresses the units on worker threads, in order, at most a window ahead of the archive writer.
// The units are made from the plan as workers take them.
class Pipeline {
public:
    Pipeline(const Plan& plan, JobContext& ctx, int level, unsigned threads)
        : plan_(plan), ctx_(ctx), level_(level), ring_(kUnitsAhead), workers_(ctx.Pool()) {
        SkipFolders();
        for (unsigned i = 0; i < threads; ++i)
            workers_.Run([this] { Work(); });
    }
    ~Pipeline() {
        try {
            Stop();
        } catch (...) {
            // A worker's failure was its unit's error, already taken by the writer.
        }
    }

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        roomFreed_.notify_all();
        unitDone_.notify_all();
        // Workers not yet started run here and find nothing to do.
        workers_.Wait();
    }

    // Waits until unit k is compressed; throws its error, or Cancelled.
    Unit& Await(std::size_t k) {
        Unit& u = ring_[k % kUnitsAhead];
        if (u.doneTag.load() != k + 1) {
            std::unique_lock lock(mutex_);
            awaited_.store(k);
            while (u.doneTag.load() != k + 1) {
                if (ctx_.CancelRequested()) {
                    awaited_.store(kNone);
                    throw Cancelled();
                }
                unitDone_.wait_for(lock, std::chrono::milliseconds(50));
            }
            awaited_.store(kNone);
        }
        if (u.error)
            std::rethrow_exception(u.error);
        return u;
    }

    // The writer is done with unit k: its memory and its slot go back to the window.
    void Release(std::size_t k) {
        Unit& u = ring_[k % kUnitsAhead];
        const std::uint32_t length = u.length;
        std::vector<std::uint8_t>().swap(u.data);
        inFlight_ -= length;
        ctx_.AddBytesDone(length);
        ++consumed_; // from here on a worker may take the slot
        // Wake a waiting worker once there is room for a batch, not for every unit: with small
        // files a wake-up per file costs more than compressing it.
        if (blockedWorkers_ > 0) {
            const bool unitsRoom =
                exhausted_.load() || next_.load() + kBatchUnits <= consumed_ + kUnitsAhead;
            const bool bytesRoom = inFlight_ + kBatchBytes <= kBytesInFlight;
            if ((unitsRoom && bytesRoom) || inFlight_ == 0) {
                { std::lock_guard lock(mutex_); } // a worker between its check and its sleep
                roomFreed_.notify_one();
            }
        }
    }

private:
    static constexpr std::size_t kNone = ~std::size_t(0);
    // Small files are taken a batch at a time, so that the lock is not the bottleneck.
    static constexpr std::size_t kBatchUnits = 64;
    static constexpr std::uint64_t kBatchBytes = 1u << 20;

    // The plan's walk into units, under mutex_.
    void SkipFolders() {
        while (cursorEntry_ < plan_.entries.size() && plan_.entries[cursorEntry_].IsFolder())
            ++cursorEntry_;
        exhausted_.store(cursorEntry_ == plan_.entries.size());
    }
    std::uint32_t NextLength() const {
        const PlannedEntry& e = plan_.entries[cursorEntry_];
        if (e.size <= kWholeFileLimit)
            return static_cast<std::uint32_t>(e.size);
        return static_cast<std::uint32_t>(
            std::min<std::uint64_t>(kChunkSize, e.size - cursorOffset_));
    }
    void Take(std::size_t k) {
        const PlannedEntry& e = plan_.entries[cursorEntry_];
        Unit& u = ring_[k % kUnitsAhead];
        u.entry = cursorEntry_;
        u.offset = cursorOffset_;
        u.length = NextLength();
        u.chunked = e.size > kWholeFileLimit;
        u.last = !u.chunked || cursorOffset_ + u.length == e.size;
        u.stored = false;
        u.crc = 0;
        u.error = nullptr;
        inFlight_ += u.length;
        if (u.last) {
            ++cursorEntry_;
            cursorOffset_ = 0;
            SkipFolders();
        } else {
            cursorOffset_ += u.length;
        }
    }

    bool RoomFor(std::size_t k, std::uint32_t length) const {
        return k < consumed_ + kUnitsAhead &&
               (inFlight_ == 0 || inFlight_ + length <= kBytesInFlight);
    }

    // Workers and the writer wake each other only when one of them waits: with many small
    // files, waking everyone at every step costs more than the compressing.
    void Work() {
        Compressor compressor(level_);
        for (;;) {
            std::size_t first, last;
            {
                std::unique_lock lock(mutex_);
                ++blockedWorkers_;
                roomFreed_.wait(lock, [&] {
                    return stop_ || exhausted_.load() || RoomFor(next_, NextLength());
                });
                --blockedWorkers_;
                if (stop_ || exhausted_.load())
                    return;
                first = last = next_;
                std::uint64_t bytes = 0;
                do {
                    bytes += NextLength();
                    Take(last);
                    ++last;
                } while (!exhausted_.load() && last - first < kBatchUnits &&
                         bytes + NextLength() <= kBatchBytes && RoomFor(last, NextLength()));
                next_ = last;
            }
            for (std::size_t k = first; k < last; ++k) {
                Unit& u = ring_[k % kUnitsAhead];
                try {
                    ctx_.ThrowIfCancelled();
                    const SourceFile source = plan_.Source(plan_.entries[u.entry]);
                    if (u.chunked)
                        compressor.Chunk(source, u);
                    else
                        compressor.Whole(source, u);
                } catch (...) {
                    u.error = std::current_exception();
                }
                // The writer announces what it waits for before it checks, so one of the two
                // sees the other: no lock is needed unless the writer is waiting for this unit.
                u.doneTag.store(k + 1);
                if (awaited_.load() == k) {
                    { std::lock_guard lock(mutex_); }
                    unitDone_.notify_one();
                }
            }
        }
    }

    const Plan& plan_;
    JobContext& ctx_;
    int level_;
    std::vector<Unit> ring_;
    std::mutex mutex_;
    std::condition_variable unitDone_;
    std::condition_variable roomFreed_;
    std::atomic<std::size_t> awaited_{kNone};
    std::atomic<int> blockedWorkers_{0};
    std::atomic<std::size_t> next_{0}; // written under mutex_
    std::atomic<std::size_t> consumed_{0};
    std::atomic<std::uint64_t> inFlight_{0};
    std::size_t cursorEntry_ = 0;        // under mutex_
    std::uint64_t cursorOffset_ = 0;     // under mutex_
    std::atomic<bool> exhausted_{false}; // written under mutex_
    bool stop_ = false;
    WorkerPool::Group workers_;
};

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
void CopyExistingEntries(ZipContainerWriter& zip, const ZipDirectoryInfo& old, int fd,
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
        }
    }
    return skipped;
}

void SyncFolder(const fs::path& folder) {
    const FileDescriptor fd(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Valid())
        ::fsync(fd.Get());
}

// ".<archive name>." — built by appending: GCC 12 at -O3 reports a false overlap (-Wrestrict)
// in `"." + name + "."`.
std::string TemporaryPrefix(const fs::path& archive) {
    const std::string name = archive.filename().string();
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

SourceItems::SourceItems(std::vector<SourceItem> items) {
    parts_.reserve(items.size());
    for (SourceItem& item : items)
        parts_.emplace_back(std::move(item));
}

SourceItems::SourceItems(std::initializer_list<SourceItem> items)
    : SourceItems(std::vector<SourceItem>(items)) {}

void SourceItems::Add(SourceItems other) {
    if (parts_.empty()) {
        parts_ = std::move(other.parts_);
        return;
    }
    for (Part& part : other.parts_)
        parts_.push_back(std::move(part));
}

namespace {

// The file the new archive is written into. Where the file system can, it has no name until it
// is complete and flushed (O_TMPFILE): a writer that dies leaves nothing behind, and nothing of
// the user's can ever be taken for it, so nothing is ever removed as a leftover. Elsewhere it is
// named ".<archive>.<16 hex>.tmp" at once; this job removes it when it fails, and a crash leaves
// it, to the user.
class NewArchiveFile {
public:
    explicit NewArchiveFile(const fs::path& archive) : archive_(archive) {
        folder_ = archive.has_parent_path() ? archive.parent_path() : fs::path(".");
        // Naming an unnamed file goes through /proc.
        if (::access("/proc/self/fd", X_OK) == 0) {
            fd_.Reset(::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
            if (!fd_.Valid() && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                ThrowArchiveError(archive, errno);
        }
        if (!fd_.Valid()) {
            name_ = NewName();
            fd_.Reset(::open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!fd_.Valid())
                ThrowArchiveError(archive, errno);
            named_ = true;
        }
    }
    ~NewArchiveFile() {
        if (named_) {
            std::error_code ec;
            fs::remove(name_, ec);
        }
    }
    NewArchiveFile(const NewArchiveFile&) = delete;
    NewArchiveFile& operator=(const NewArchiveFile&) = delete;

    int Fd() const { return fd_.Get(); }

    // The complete, flushed file takes the archive's place in a single rename.
    void Replace() {
        if (!named_) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
            for (int attempt = 0; !named_; ++attempt) {
                name_ = NewName();
                if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name_.c_str(), AT_SYMLINK_FOLLOW) ==
                    0)
                    named_ = true;
                else if (errno != EEXIST || attempt == 8)
                    ThrowArchiveError(archive_, errno);
            }
        }
        if (::rename(name_.c_str(), archive_.c_str()) != 0)
            ThrowFileError(archive_, errno);
        named_ = false;
        SyncFolder(folder_);
    }
    // The descriptor, for a caller that keeps the new archive locked.
    int Release() { return fd_.Release(); }

private:
    fs::path NewName() const {
        return folder_ / TemporaryPrefix(archive_).append(RandomHex16()).append(".tmp");
    }

    fs::path archive_;
    fs::path folder_;
    fs::path name_;
    FileDescriptor fd_;
    bool named_ = false;
};

} // namespace

void WriteArchive(const fs::path& archive, const SourceItems& items, JobContext& ctx,
                  const WriterOptions& options) {
    PrepareTimeZone();
    ctx.ThrowIfCancelled();

    std::set<FileId> excluded;
    struct stat archiveStat {};
    const bool archiveExists = ::stat(archive.c_str(), &archiveStat) == 0;
    if (archiveExists)
        excluded.insert({archiveStat.st_dev, archiveStat.st_ino});

    Plan plan;
    {
        Planner planner(ctx, excluded, plan);
        for (const SourceItems::Part& part : items.Parts()) {
            if (const auto* item = std::get_if<SourceItem>(&part)) {
                planner.Add(item->path, item->nameInArchive);
            } else {
                const SourceListing& listing = std::get<SourceListing>(part);
                const NameList& names = listing.names->Get();
                for (std::size_t i = 0; i < names.Size(); ++i)
                    planner.AddListed(listing.folder, std::string(names[i]));
            }
        }
    }
    DropReplacedEntries(plan, items); // a later item of the same name replaces an earlier one

    std::uint64_t total = 0;
    std::size_t centralBytes = 0;
    bool anyFile = false;
    for (const auto& e : plan.entries) {
        total += e.size;
        anyFile |= !e.IsFolder();
        centralBytes += kCentralSize + e.nameLength + extra::kTimestampSize;
    }
    ctx.SetTotalBytes(total);

    // The earlier archive, read as it stands; a missing or empty one starts empty.
    const bool haveOld = archiveExists && archiveStat.st_size > 0;
    const FileDescriptor oldFd(haveOld ? ::open(archive.c_str(), O_RDONLY | O_CLOEXEC) : -1);
    std::optional<ZipDirectoryInfo> old; // checked whole here; its entries are read while copied
    if (haveOld) {
        struct stat st {};
        if (oldFd.Get() < 0 || ::fstat(oldFd.Get(), &st) != 0)
            ThrowArchiveError(archive, errno);
        ReadErrorRecord errors;
        WindowedReader reader(oldFd.Get(), static_cast<std::uint64_t>(st.st_size), errors);
        old = VisitZipDirectory(ReadThrough(reader), static_cast<std::uint64_t>(st.st_size),
                                [](const ZipDirectoryInfo&, const ZipEntry&) {});
        if (!old) {
            if (errors.Error())
                ThrowArchiveError(archive, errors.Error());
            ThrowNotAnArchive(archive);
        }
    }

    NewArchiveFile file(archive);
    const unsigned threads = options.threads ? options.threads : ctx.Pool().Threads();
    Pipeline pipeline(plan, ctx, options.level, anyFile ? threads : 0u);
    try {
        BufferedFileOutput out(::dup(file.Fd()));
        ZipContainerWriter zip(out);
        std::string comment;
        std::unordered_set<std::string_view> newNames;
        if (old) {
            zip.ReserveCentralDirectory(
                centralBytes +
                static_cast<std::size_t>(old->fileSize - old->centralDirectoryStart));
            // Made only for an archive that has entries: the empty archive a command starts
            // from costs nothing for a million new names.
            if (old->entryCount > 0) {
                newNames.reserve(plan.entries.size());
                for (const auto& e : plan.entries)
                    newNames.insert(plan.Name(e));
            }
            CopyExistingEntries(
                zip, *old, oldFd.Get(),
                [&](std::optional<std::string_view> name) {
                    return !name || !newNames.count(*name);
                },
                ctx);
        } else {
            zip.ReserveCentralDirectory(centralBytes);
        }
        const auto skipped = WriteNewEntries(zip, plan, pipeline, ctx);
        if (old) {
            // An earlier entry that a file left out was to replace stays as it was.
            if (!skipped.empty())
                CopyExistingEntries(
                    zip, *old, oldFd.Get(),
                    [&](std::optional<std::string_view> name) {
                        return name && skipped.count(*name);
                    },
                    ctx);
            // A comment that cannot be read is left out, as one that is not there.
            ReadErrorRecord ignored;
            WindowedReader reader(oldFd.Get(), old->fileSize, ignored);
            comment = ReadArchiveComment(ReadThrough(reader), old->fileSize);
            old.reset();
        }
        zip.Finish(comment);
        out.Close();
    } catch (const std::system_error& e) {
        ThrowArchiveError(archive, e.code().value());
    } catch (const ZipFormatError&) {
        ThrowNotAnArchive(archive);
    }
    pipeline.Stop();
    ctx.ThrowIfCancelled();

    // Flush the new archive, then put it in place of the old one.
    ::flock(file.Fd(), LOCK_EX | LOCK_NB); // a fresh file: no one else can hold it
    if (archiveExists)
        ::fchmod(file.Fd(), archiveStat.st_mode & 07777);
    if (::fsync(file.Fd()) != 0)
        ThrowFileError(archive, errno);
    file.Replace();
    if (options.adoptReplacedArchive)
        options.adoptReplacedArchive(file.Release());
}

} // namespace zip
