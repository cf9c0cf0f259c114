#include "zip/read/archive_reader.h"

#include "zip/codec/entry_decoder.h"
#include "zip/format/directory.h"
#include "zip/format/dos_time.h"
#include "zip/format/entry_names.h"
#include "zip/format/records.h"
#include "zip/io/exact_io.h"
#include "zip/io/file_descriptor.h"
#include "zip/io/temporary_name.h"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace zip {

namespace {

constexpr std::size_t kMaxLinkTarget = PATH_MAX;
// A name a report gives is cut past this: longer than any path, it tells the user nothing more,
// and a few thousand names of 64 KiB would otherwise take hundreds of megabytes.
constexpr std::size_t kMaxReportedName = PATH_MAX;
// Folders only implied by names cost memory while the archive holds none of their bytes: one
// 4 KiB name implies up to 2,000 of them. A million entries each in a folder of its own stay far
// below this; an archive past it is refused before anything is made.
constexpr std::size_t kMaxImpliedFolders = 2'000'000;

std::string NameOf(const std::filesystem::path& p) {
    return p.filename().string();
}

// The name as an extraction keeps it for its report: cut at a character boundary, with "…",
// where it is longer than kMaxReportedName.
std::string ReportedName(std::string name) {
    if (name.size() <= kMaxReportedName)
        return name;
    std::size_t cut = kMaxReportedName;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80)
        --cut;
    name.resize(cut);
    name += "…";
    return name;
}

struct OpenedArchive {
    FileDescriptor fd;
    std::uint64_t size = 0;
};

// A failed read counts as bytes that are not there: the directory's reading then says which
// record is missing, as for a file that ends too early.
ReadAt ReaderFor(int fd) {
    return [fd](std::uint64_t offset, void* buffer, std::size_t size) {
        return ReadExactlyAt(fd, offset, buffer, size).complete;
    };
}

// The archive file opened for reading; its directory is read by whoever needs it.
std::optional<OpenedArchive> OpenArchive(const std::filesystem::path& archive) {
    // Non-blocking, so that a FIFO given as the archive does not hang the open.
    FileDescriptor fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0)
        return std::nullopt;
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return OpenedArchive{std::move(fd), std::uint64_t(st.st_size)};
}

std::string Join(const std::vector<std::string>& components, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            out += '/';
        out += components[i];
    }
    return out;
}

class Index final : public ArchiveIndex {
public:
    void Add(const ZipEntry& entry) {
        const EntryPath path = ParseEntryPath(entry);
        if (path.problem)
            ++refused_;
        if (path.problem || path.components.empty())
            return;
        const std::string& first = path.components.front();
        if (IsMacMetadata(first))
            return;
        const bool folder = path.components.size() > 1 || path.isDirectory;
        items_.Add(first, folder);
    }
    void Done() { items_.Shrink(); }
    const ArchiveTopLevelItems& TopLevelItems() const override { return items_; }
    std::size_t RefusedEntries() const override { return refused_; }

private:
    ArchiveTopLevelItems items_;
    std::size_t refused_ = 0;
};

} // namespace

void ArchiveTopLevelItems::Add(std::string_view name, bool folder) {
    const auto [index, added] = names_.AddUnique(name);
    if (added)
        folders_.push_back(folder);
    else if (folder)
        folders_[index] = true;
}

void ArchiveTopLevelItems::Shrink() {
    names_.Shrink();
    folders_.shrink_to_fit();
}

TopLevelSelection::TopLevelSelection(std::initializer_list<std::string> names) {
    for (const std::string& name : names)
        Add(name);
}

void TopLevelSelection::Add(std::string_view name) {
    named_.AddUnique(name);
}

void TopLevelSelection::Add(std::shared_ptr<const NameList> names) {
    lists_.push_back(std::move(names));
}

void TopLevelSelection::Add(TopLevelSelection other) {
    for (std::size_t i = 0; i < other.named_.Size(); ++i)
        Add(other.named_[i]);
    for (auto& names : other.lists_)
        Add(std::move(names));
}

bool TopLevelSelection::Contains(std::string_view name) const {
    if (named_.Find(name))
        return true;
    return std::any_of(lists_.begin(), lists_.end(),
                       [&](const auto& names) { return names->Find(name).has_value(); });
}

namespace {

enum class Kind : std::uint8_t { File, Directory, Symlink };

// What an extraction keeps of an entry: its fixed fields, the names and extra fields left out.
struct EntryFields {
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t dataOffset = 0;
    std::int64_t mtime = 0;
    std::uint32_t mtimeNanos = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t externalAttributes = 0;
    std::uint32_t index = 0; // in the central directory
    std::uint16_t versionMadeBy = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint16_t aesVersion = 0;
    std::uint8_t aesStrength = 0;
    bool aes : 1 = false;
    bool strongEncryption : 1 = false;
    bool hasMtime : 1 = false;

    explicit EntryFields(const ZipEntry& entry)
        : compressedSize(entry.compressedSize), uncompressedSize(entry.uncompressedSize),
          mtime(entry.mtime.value_or(0)), mtimeNanos(entry.mtimeNanos), crc32(entry.crc32),
          externalAttributes(entry.externalAttributes), index(std::uint32_t(entry.index)),
          versionMadeBy(entry.versionMadeBy), flags(entry.flags), method(entry.method),
          dosTime(entry.dosTime), dosDate(entry.dosDate), aesVersion(entry.aesVersion),
          aesStrength(entry.aesStrength), aes(entry.aes), strongEncryption(entry.strongEncryption),
          hasMtime(entry.mtime.has_value()) {}

    int Host() const { return versionMadeBy >> 8; }
    bool Encrypted() const { return (flags & flag::kEncrypted) != 0; }
    std::uint32_t UnixMode() const { return externalAttributes >> 16; }
    std::uint8_t DosAttributes() const { return externalAttributes & 0xff; }
    // AE-2 leaves the CRC out (zero): the authentication code stands for it.
    bool CrcKept() const { return !(aes && aesVersion == 2); }
};

// One thing an extraction makes: an entry, or a folder only implied by the names under it. Its
// path and report name are views into a TextArena; rare things (a problem, a link's target, the
// raw name of an encrypted entry) are kept aside.
struct Item {
    const char* text = nullptr;   // the path, and the report name unless the path begins it
    EntryFields* entry = nullptr; // null for an implied folder
    std::uint32_t pathSize = 0;   // path: text[0, pathSize), components joined by '/'
    std::uint32_t nameOffset = 0; // report name: text[nameOffset, nameOffset + nameSize)
    std::uint32_t nameSize = 0;
    Kind kind = Kind::File;
    bool hasProblem : 1 = false;
    bool checkData : 1 = false; // the data checks still to be made once all entries are seen
    std::uint8_t localProblem : 2 = 0;

    std::string_view Path() const { return {text, pathSize}; }
    std::string_view Name() const { return {text + nameOffset, nameSize}; }
    std::string_view FinalName() const {
        const std::size_t slash = Path().rfind('/');
        return slash == std::string_view::npos ? Path() : Path().substr(slash + 1);
    }
    std::string_view ParentPath() const {
        const std::size_t slash = Path().rfind('/');
        return slash == std::string_view::npos ? std::string_view() : Path().substr(0, slash);
    }
};

// The local header's verdict on an entry, kept until the overlaps are known.
enum LocalProblem : std::uint8_t { kLocalFine, kLocalMissing, kLocalCrc, kLocalBeyond };

// Texts that stay in place until the extraction ends, many to a block instead of one
// allocation each.
class TextArena {
public:
    // a and b one after the other; where they begin.
    const char* Add(std::string_view a, std::string_view b = {}) {
        const std::size_t size = a.size() + b.size();
        if (size > free_) {
            const std::size_t block = std::max(kBlockSize, size);
            blocks_.push_back(std::make_unique<char[]>(block));
            next_ = blocks_.back().get();
            free_ = block;
        }
        char* out = next_;
        if (!a.empty())
            std::memcpy(out, a.data(), a.size());
        if (!b.empty())
            std::memcpy(out + a.size(), b.data(), b.size());
        next_ += size;
        free_ -= size;
        return out;
    }

private:
    static constexpr std::size_t kBlockSize = 1u << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    std::size_t free_ = 0;
};

// The items by path, the first item of each path: open addressing on the path's hash, the
// paths themselves read from the items.
class PathTable {
public:
    explicit PathTable(const std::deque<Item>& items) : items_(items) {}

    std::optional<std::size_t> Find(std::string_view path) const {
        if (slots_.empty())
            return std::nullopt;
        const std::uint32_t hash = Hash(path);
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.item == 0)
                return std::nullopt;
            if (slot.hash == hash && items_[slot.item - 1].Path() == path)
                return slot.item - 1;
        }
    }
    // Adds the item under its path unless an earlier item has that path.
    void Add(std::size_t index) {
        const std::string_view path = items_[index].Path();
        if (Find(path))
            return;
        if ((count_ + 1) * 2 > slots_.size())
            Grow();
        Place({Hash(path), std::uint32_t(index + 1)});
        ++count_;
    }

private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t item = 0; // index + 1; 0 for an empty slot
    };
    static std::uint32_t Hash(std::string_view path) {
        const std::size_t h = std::hash<std::string_view>{}(path);
        return std::uint32_t(h ^ (std::uint64_t(h) >> 32));
    }
    void Place(Slot slot) {
        std::size_t i = slot.hash & mask_;
        while (slots_[i].item != 0)
            i = (i + 1) & mask_;
        slots_[i] = slot;
    }
    void Grow() {
        std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2));
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& slot : old)
            if (slot.item != 0)
                Place(slot);
    }

    const std::deque<Item>& items_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

mode_t ProcessUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return mode_t(std::stoul(line.substr(6), nullptr, 8));
    }
    return 022;
}

// The permission bits to restore, less the user's umask as for any file made here: what a Unix
// archive says, never setuid, setgid or sticky; for other hosts the usual defaults, read-only
// when the DOS attribute says so. Whatever the archive says, the owner can read a file and
// open a folder: an extracted file nobody can read is of no use.
mode_t ModeFor(const EntryFields* entry, Kind kind, mode_t umaskBits) {
    const bool dir = kind == Kind::Directory;
    const mode_t owner = dir ? S_IRUSR | S_IXUSR : S_IRUSR;
    if (entry && (entry->Host() == 3 || entry->Host() == 19) && (entry->UnixMode() & 07777))
        return (entry->UnixMode() & 0777 & ~umaskBits) | owner;
    mode_t mode = (dir ? 0777 : 0666) & ~umaskBits;
    if (entry && !dir && (entry->DosAttributes() & 0x01))
        mode &= ~mode_t(0222);
    return mode | owner;
}

bool TimesFor(const EntryFields* entry, timespec times[2]) {
    if (!entry)
        return false;
    std::optional<std::int64_t> seconds;
    if (entry->hasMtime)
        seconds = entry->mtime;
    long nanos = entry->hasMtime ? long(entry->mtimeNanos) : 0;
    if (!seconds)
        seconds = DosTimeToUnix(entry->dosDate, entry->dosTime);
    if (!seconds)
        return false;
    times[0].tv_sec = time_t(*seconds);
    times[0].tv_nsec = nanos;
    times[1] = times[0];
    return true;
}

// The folder name in folder, opened without following a link; made when missing and create is
// set.
FileDescriptor OpenFolderStep(int folder, const std::string& name, bool create) {
    int next = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
        if (::mkdirat(folder, name.c_str(), 0700) != 0 && errno != EEXIST)
            return FileDescriptor();
        next = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return FileDescriptor(next);
}

// The folder at path (components joined by '/') below root, each step opened without
// following a link; made when missing and create is set.
FileDescriptor OpenFolder(int rootFd, std::string_view path, bool create) {
    FileDescriptor current(::dup(rootFd));
    if (current.Get() < 0)
        return current;
    std::string name;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        name.assign(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        FileDescriptor next = OpenFolderStep(current.Get(), name, create);
        if (next.Get() < 0)
            return next;
        current = std::move(next);
    }
    return current;
}

// The folders along one path below root, kept open, so that the next folder asked for is reached
// from the deepest of them on its path instead of from the top: a chain of folders thousands deep
// costs one step a folder, opened parents first or children first. The paths are views that
// must outlive the chain.
class FolderChain {
public:
    explicit FolderChain(int rootFd) : root_(rootFd) {}

    // The folder at path, made when missing and create is set; -1 when it cannot be opened.
    // Valid until the next call.
    int Open(std::string_view path, bool create) {
        while (!held_.empty() && !Within(path, held_.back().path))
            held_.pop_back();
        if (!held_.empty() && held_.back().path.size() == path.size())
            return held_.back().fd.Get();
        int folder = held_.empty() ? root_ : held_.back().fd.Get();
        std::size_t begin = held_.empty() ? 0 : held_.back().path.size() + 1;
        std::string name;
        while (begin < path.size()) {
            const std::size_t slash = std::min(path.find('/', begin), path.size());
            name.assign(path.substr(begin, slash - begin));
            FileDescriptor next = OpenFolderStep(folder, name, create);
            if (next.Get() < 0)
                return -1;
            // Descriptors are few: past kHeld the shallowest goes, to be reopened if needed.
            if (held_.size() == kHeld)
                held_.pop_front();
            held_.push_back({path.substr(0, slash), std::move(next)});
            folder = held_.back().fd.Get();
            begin = slash + 1;
        }
        return folder;
    }

private:
    static constexpr std::size_t kHeld = 64;
    struct Held {
        std::string_view path;
        FileDescriptor fd;
    };
    static bool Within(std::string_view path, std::string_view folder) {
        return path.substr(0, folder.size()) == folder &&
               (path.size() == folder.size() || path[folder.size()] == '/');
    }

    int root_;
    std::deque<Held> held_;
};

std::string TemporaryName() {
    return std::string(".~").append(RandomHex16()).append(".part");
}

// What stands at a path below the extraction folder, as far as links go: no link, a link that
// stays inside, or one whose target leads outside.
enum class LinkAt : std::uint8_t { None, Link, Escaping };

// Where a symbolic link's target leads, resolved by its components from the link's folder:
// refused when it leaves the extraction folder, passes through a link that leads outside, or
// climbs back out of a folder that it reached through another link (the file system would
// resolve that differently).
std::optional<Problem> CheckLinkTarget(std::string_view linkPath, const std::string& target,
                                       const std::function<LinkAt(const std::string&)>& linkAt) {
    if (target.empty())
        return Problem(ProblemKind::LinkTargetEmpty);
    for (unsigned char c : target)
        if (c < 0x20 || c == 0x7f)
            return Problem(ProblemKind::LinkTargetHasControl);
    const Problem outside = Problem(ProblemKind::LinkTargetOutside).Detail(target);
    if (target.front() == '/')
        return outside;
    std::vector<std::pair<std::string, bool>> stack; // path so far, reached through a link
    for (std::size_t slash = linkPath.find('/'); slash != std::string_view::npos;
         slash = linkPath.find('/', slash + 1))
        stack.emplace_back(std::string(linkPath.substr(0, slash)), false);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= target.size(); ++i) {
        if (i < target.size() && target[i] != '/')
            continue;
        const std::string component = target.substr(start, i - start);
        start = i + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            if (stack.empty())
                return outside;
            if (stack.back().second)
                return Problem(ProblemKind::LinkTargetThroughLink).Detail(target);
            stack.pop_back();
            continue;
        }
        const std::string path = stack.empty() ? component : stack.back().first + '/' + component;
        // Past a link the path is the link's business: nothing below it is looked up.
        bool via = !stack.empty() && stack.back().second;
        if (!via) {
            const LinkAt at = linkAt(path);
            if (at == LinkAt::Escaping)
                return outside;
            via = at == LinkAt::Link;
        }
        stack.emplace_back(path, via);
    }
    return std::nullopt;
}

std::string DecodeLinkTarget(const std::string& raw) {
    if (IsValidUtf8(raw))
        return NormalizeName(raw);
    if (auto cp932 = DecodeCp932(raw))
        return NormalizeName(*cp932);
    return DecodeCp437(raw);
}

// At offset, or at the file's position when there is none.
void WriteAll(int fd, const std::uint8_t* data, std::size_t size, std::string_view path,
              std::optional<std::uint64_t> offset = std::nullopt) {
    if (const int error =
            offset ? WriteAllAt(fd, *offset, data, size) : WriteAllAtPosition(fd, data, size))
        throw JobFailure(Problem(ProblemKind::CannotWrite).Subject(std::string(path)).Error(error));
}

bool IsAllZero(const std::uint8_t* data, std::size_t size) {
    std::uint64_t any = 0;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        any |= word;
        if ((i & 4095) == 0 && any)
            return false;
    }
    for (std::size_t i = size & ~std::size_t(7); i < size; ++i)
        any |= data[i];
    return any == 0;
}

// Files at least this big are written by a second thread, so that decoding one entry and
// writing it overlap instead of taking turns.
constexpr std::uint64_t kPipelineThreshold = 64u << 20;

// Takes the decoded bytes in order, copies them into a few buffers and writes them (and sums
// their CRC) on its own thread. A write error comes back from the next Write or from Finish.
class PipelinedWriter {
public:
    PipelinedWriter(int fd, const Item& item) : fd_(fd), path_(item.Path()) {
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
        if (::ftruncate(fd_, off_t(total_)) != 0)
            throw JobFailure(Problem(ProblemKind::CannotWrite).Subject(path_).Error(errno));
        return crc_;
    }

private:
    static constexpr std::size_t kBufferSize = 4u << 20;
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
                    if (b->size == kBufferSize && IsAllZero(b->data.get(), b->size)) {
                        if (::lseek(fd_, off_t(b->size), SEEK_CUR) < 0)
                            throw JobFailure(
                                Problem(ProblemKind::CannotWrite).Subject(path_).Error(errno));
                    } else {
                        WriteAll(fd_, b->data.get(), b->size, path_);
                    }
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

    int fd_;
    std::string path_;
    Buffer buffers_[3];
    std::vector<Buffer*> free_;
    std::deque<Buffer*> full_;
    Buffer* current_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;
    std::uint32_t crc_ = 0;
    std::uint64_t total_ = 0;
    std::thread thread_;
};

// Takes a big entry's decoded pieces at their offsets, from the threads that decoded them.
// Whole megabytes of zeros are left as holes; Finish sets the size, so a hole at the end counts.
class FileAtOffsets final : public OffsetSink {
public:
    FileAtOffsets(int fd, const Item& item, std::uint64_t declared, JobContext& ctx)
        : fd_(fd), path_(item.Path()), declared_(declared), ctx_(ctx) {}

    void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
        if (offset > declared_ || size > declared_ - offset)
            throw EntryFailure(ProblemKind::DataLongerThanSize);
        for (std::size_t done = 0; done < size;) {
            const std::size_t n = std::min(size - done, kHoleUnit);
            if (n < kHoleUnit || !IsAllZero(data + done, n))
                WriteAll(fd_, data + done, n, path_, offset + done);
            done += n;
        }
        ctx_.AddBytesDone(size);
    }
    void Finish(std::uint64_t size) {
        if (::ftruncate(fd_, off_t(size)) != 0)
            throw JobFailure(Problem(ProblemKind::CannotWrite).Subject(path_).Error(errno));
    }

private:
    static constexpr std::size_t kHoleUnit = 1u << 20;
    int fd_;
    std::string path_;
    std::uint64_t declared_;
    JobContext& ctx_;
};

class Extraction {
public:
    Extraction(const std::filesystem::path& archive, OpenedArchive opened,
               const std::filesystem::path& destination, JobContext& ctx)
        : archive_(archive), opened_(std::move(opened)), destination_(destination), ctx_(ctx),
          umask_(ProcessUmask()) {}

    ~Extraction() {
        if (!password_.empty())
            explicit_bzero(password_.data(), password_.size());
        for (std::string& p : extraPasswords_)
            explicit_bzero(p.data(), p.size());
    }

    void Run(const TopLevelSelection& selection) {
        Plan(selection);
        CheckFreeSpace();
        ctx_.ThrowIfCancelled();
        rootFd_.Reset(::open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (rootFd_.Get() < 0)
            throw JobFailure(Problem(ProblemKind::CannotOpenDestination)
                                 .Subject(destination_.string())
                                 .Error(errno));
        MakeFolders();
        AskPasswordIfNeeded();
        PlanLinks();
        ExtractFiles();
        MakeLinks();
        FinishFolders();
        ReportProblems();
    }

private:
    // The first reason given for an item is the one reported. Workers fail their own items
    // concurrently, hence the lock around the table of reasons.
    void Fail(Item& item, Problem problem) {
        std::lock_guard lock(problemsMutex_);
        if (item.hasProblem)
            return;
        item.hasProblem = true;
        problems_.emplace(&item, std::move(problem));
    }
    void Fail(Item& item, ProblemKind kind) { Fail(item, Problem(kind)); }
    void ClearProblem(Item& item) {
        std::lock_guard lock(problemsMutex_);
        item.hasProblem = false;
        problems_.erase(&item);
    }

    // The entry as the decoder takes it: the fields it reads.
    ZipEntry EntryOf(const Item& item) const {
        const EntryFields& fields = *item.entry;
        ZipEntry entry;
        entry.index = fields.index;
        entry.versionMadeBy = fields.versionMadeBy;
        entry.flags = fields.flags;
        entry.method = fields.method;
        entry.dosTime = fields.dosTime;
        entry.dosDate = fields.dosDate;
        entry.crc32 = fields.crc32;
        entry.compressedSize = fields.compressedSize;
        entry.uncompressedSize = fields.uncompressedSize;
        entry.externalAttributes = fields.externalAttributes;
        if (fields.hasMtime)
            entry.mtime = fields.mtime;
        entry.mtimeNanos = fields.mtimeNanos;
        entry.aes = fields.aes;
        entry.aesVersion = fields.aesVersion;
        entry.aesStrength = fields.aesStrength;
        entry.strongEncryption = fields.strongEncryption;
        return entry;
    }

    EntryFields* Keep(const ZipEntry& entry) {
        entries_.emplace_back(entry);
        return &entries_.back();
    }

    // Every entry's data must lie in its own stretch of the file: a second entry that starts
    // inside an earlier one's data shares it (an overlap bomb).
    struct Span {
        std::uint64_t start, end;
        std::size_t entry;
    };

    struct Planning {
        const TopLevelSelection& selected;
        PathTable byPath;
        std::vector<Span> spans;
    };

    void Plan(const TopLevelSelection& selection) {
        Planning planning{selection, PathTable(items_), {}};
        const ReadAt read = ReaderFor(opened_.fd.Get());
        const auto info = VisitZipDirectory(
            read, opened_.size, [&](const ZipDirectoryInfo& at, const ZipEntry& entry) {
                if (entry.index == 0)
                    planning.spans.reserve(std::size_t(at.entryCount));
                const std::optional<LocalHeader> local = ReadLocalHeader(read, at.fileSize, entry);
                // An entry refused already takes no part in the overlaps: one whose data would
                // run past the archive would otherwise overlap every entry after it.
                if (PlanEntry(entry, local, at, planning) && local &&
                    DataEnd(*local, entry) <= at.centralDirectoryStart)
                    planning.spans.push_back(
                        {entry.localHeaderOffset, DataEnd(*local, entry), entry.index});
            });
        if (!info)
            throw JobFailure(Problem(ProblemKind::NotAnArchive).Subject(NameOf(archive_)));

        std::vector<Span>& spans = planning.spans;
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
            return a.start != b.start ? a.start < b.start : a.entry < b.entry;
        });
        std::vector<bool> overlaps(std::size_t(info->entryCount), false);
        std::uint64_t reach = 0;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            if (i > 0 && spans[i].start < reach)
                overlaps[spans[i].entry] = true;
            reach = std::max(reach, spans[i].end);
        }
        spans = {};

        // The checks of each entry's data, in a fixed order after those of its name: the first
        // reason found is the one reported.
        for (Item& item : items_) {
            if (!item.checkData)
                continue;
            if (overlaps[item.entry->index])
                Fail(item, ProblemKind::DataOverlaps);
            switch (item.localProblem) {
            case kLocalMissing:
                Fail(item, ProblemKind::LocalHeaderMissing);
                break;
            case kLocalCrc:
                Fail(item, ProblemKind::LocalHeaderCrcDiffers);
                break;
            case kLocalBeyond:
                Fail(item, ProblemKind::DataOutsideArchive);
                break;
            default:
                break;
            }
            if (item.kind != Kind::Directory) {
                if (auto reason = UnsupportedReason(EntryOf(item)))
                    Fail(item, *reason);
            }
        }
    }

    void Push(Item item, std::optional<Problem> problem = std::nullopt) {
        items_.push_back(item);
        if (problem)
            Fail(items_.back(), std::move(*problem));
    }

    // Where the entry's data ends in the file; past any file when the sum would wrap.
    static std::uint64_t DataEnd(const LocalHeader& local, const ZipEntry& entry) {
        return SaturatingAdd(local.dataOffset, entry.compressedSize);
    }

    // One entry of the directory, seen in order: refused, left out, or planned with the folders
    // its name implies. False when it is refused.
    bool PlanEntry(const ZipEntry& entry, const std::optional<LocalHeader>& local,
                   const ZipDirectoryInfo& info, Planning& planning) {
        EntryPath path = ParseEntryPath(entry);
        path.name = ReportedName(std::move(path.name));
        auto refuse = [&](Problem reason) {
            Item refused;
            refused.text = arena_.Add(path.name);
            refused.nameSize = std::uint32_t(path.name.size());
            Push(refused, std::move(reason));
            return false;
        };
        if (path.problem)
            return refuse(*path.problem);
        if (path.components.empty())
            return true;
        const std::string& first = path.components.front();
        if (planning.selected.Everything() ? IsMacMetadata(first)
                                           : !planning.selected.Contains(first))
            return true;
        const std::string joined = Join(path.components, path.components.size());
        // Each step is opened relative to its folder, but other programs need the full path. A
        // path too long is refused before the folders it implies are planned: it alone needs them.
        const std::size_t fullPath = destination_.string().size() + 1 + joined.size();
        if (fullPath >= PATH_MAX)
            return refuse(Problem(ProblemKind::PathTooLong).Values(fullPath, PATH_MAX - 1));
        const Kind kind = IsSymlinkEntry(entry) ? Kind::Symlink
                          : path.isDirectory    ? Kind::Directory
                                                : Kind::File;
        std::optional<Problem> problem;
        auto fail = [&](Problem reason) {
            if (!problem)
                problem = std::move(reason);
        };

        // The entry's text begins with its path, and the folders its name implies are views into
        // that path, '/' after each: one copy of the name, not one for every prefix.
        const std::string_view name = path.name;
        const bool nameBeginsWithPath = name.substr(0, joined.size()) == joined;
        const char* text = nameBeginsWithPath ? arena_.Add(name) : arena_.Add(joined, name);

        // Folders above it, looked up from the deepest: the table holds only paths whose every
        // folder above is planned (an entry with a conflict stays out of it), so the walk ends
        // at the first path found, and costs one lookup a folder made, not one a level. A file
        // or link found there is a conflict; below it the folders missing are implied.
        missingFolders_.clear();
        for (std::size_t slash = joined.rfind('/'); slash != std::string::npos;
             slash = slash == 0 ? std::string::npos : joined.rfind('/', slash - 1)) {
            const std::string_view prefix(text, slash);
            const auto found = planning.byPath.Find(prefix);
            if (!found) {
                missingFolders_.push_back(slash);
                continue;
            }
            if (items_[*found].kind == Kind::Symlink)
                fail(Problem(ProblemKind::WritesThroughLink).Detail(std::string(prefix)));
            else if (items_[*found].kind == Kind::File)
                fail(Problem(ProblemKind::FileWhereFolderNeeded).Detail(std::string(prefix)));
            break;
        }
        if (!problem && missingFolders_.size() > kMaxImpliedFolders - impliedFolders_)
            throw JobFailure(Problem(ProblemKind::TooManyImpliedFolders)
                                 .Subject(NameOf(archive_))
                                 .Values(0, kMaxImpliedFolders));
        if (!problem)
            impliedFolders_ += missingFolders_.size();
        for (auto slash = missingFolders_.rbegin(); slash != missingFolders_.rend() && !problem;
             ++slash) {
            Item folder;
            folder.text = text;
            folder.pathSize = std::uint32_t(*slash);
            folder.nameSize = std::uint32_t(*slash + 1);
            folder.kind = Kind::Directory;
            Push(folder);
            planning.byPath.Add(items_.size() - 1);
        }
        if (!problem) {
            if (const auto found = planning.byPath.Find(joined)) {
                Item& earlier = items_[*found];
                if (earlier.kind == Kind::Directory && kind == Kind::Directory) {
                    if (!earlier.entry)
                        earlier.entry = Keep(entry); // an explicit entry for an implied folder
                    return true;
                }
                fail(Problem(ProblemKind::SameNameAsEarlier));
            }
        }

        Item item;
        item.entry = Keep(entry);
        item.kind = kind;
        item.text = text;
        if (!nameBeginsWithPath)
            item.nameOffset = std::uint32_t(joined.size());
        item.pathSize = std::uint32_t(joined.size());
        item.nameSize = std::uint32_t(name.size());
        // The data's checks wait for the overlaps, known once every entry has been seen.
        item.checkData = true;
        if (!local) {
            item.localProblem = kLocalMissing;
        } else {
            item.entry->dataOffset = local->dataOffset;
            if (!(local->flags & flag::kDataDescriptor) && local->crc32 != entry.crc32)
                item.localProblem = kLocalCrc;
            else if (DataEnd(*local, entry) > info.centralDirectoryStart)
                item.localProblem = kLocalBeyond;
        }
        const bool refused = problem || item.localProblem != kLocalFine;
        const bool conflict = problem.has_value();
        Push(item, std::move(problem));
        if (!conflict)
            planning.byPath.Add(items_.size() - 1);
        return !refused;
    }

    void CheckFreeSpace() {
        std::uint64_t total = 0;
        for (const Item& item : items_)
            if (!item.hasProblem && item.kind == Kind::File)
                total = SaturatingAdd(total, item.entry->uncompressedSize);
        ctx_.SetTotalBytes(total);
        struct statvfs fs {};
        if (::statvfs(destination_.c_str(), &fs) != 0)
            return; // the folder's own failure shows up when it is opened
        const std::uint64_t available = std::uint64_t(fs.f_bavail) * fs.f_frsize;
        if (total > available)
            throw JobFailure(Problem(ProblemKind::NotEnoughSpace)
                                 .Subject(NameOf(archive_))
                                 .Values(total, available));
    }

    // The folders without a problem, in the items' order: each after the folder above it, which
    // was planned before anything below it.
    std::vector<Item*> Folders() {
        std::vector<Item*> folders;
        for (Item& item : items_)
            if (!item.hasProblem && item.kind == Kind::Directory)
                folders.push_back(&item);
        return folders;
    }

    void MakeFolders() {
        // A file or link already standing in the destination where a folder must go takes
        // that folder and what lies below it, not the whole job. Parents come first.
        std::unordered_set<std::string_view> blocked;
        auto blockedAbove = [&](std::string_view path) -> std::optional<std::string_view> {
            if (blocked.empty())
                return std::nullopt;
            for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
                 slash = path.find('/', slash + 1))
                if (blocked.count(path.substr(0, slash)))
                    return path.substr(0, slash);
            return std::nullopt;
        };
        auto refuseBelow = [&](Item& item, std::string_view folder) {
            Fail(item, Problem(ProblemKind::FolderBlockedAbove).Detail(std::string(folder)));
        };
        FolderChain chain(rootFd_.Get());
        for (Item* folder : Folders()) {
            ctx_.ThrowIfCancelled();
            if (const auto above = blockedAbove(folder->Path())) {
                refuseBelow(*folder, *above);
                continue;
            }
            if (chain.Open(folder->Path(), true) >= 0)
                continue;
            const int error = errno;
            if (error == ENOTDIR || error == ELOOP || error == EEXIST) {
                Fail(*folder, ProblemKind::FolderBlockedByFile);
                blocked.insert(folder->Path());
                continue;
            }
            throw JobFailure(
                Problem(ProblemKind::CannotMakeFolder).Subject(PathText(*folder)).Error(error));
        }
        if (blocked.empty())
            return;
        for (Item& item : items_)
            if (!item.hasProblem)
                if (const auto above = blockedAbove(item.Path()))
                    refuseBelow(item, *above);
    }

    static std::string PathText(const Item& item) { return std::string(item.Path()); }

    // Asks until a password opens the smallest encrypted entry. AES checks a 16-bit value;
    // ZipCrypto only one byte, so a ZipCrypto entry is also decoded in full: garbage there
    // means the password was wrong.
    void AskPasswordIfNeeded() {
        // The smallest encrypted entry is the one the password is tried on.
        const Item* probe = nullptr;
        for (const Item& item : items_) {
            if (item.hasProblem || item.kind == Kind::Directory || !item.entry->Encrypted())
                continue;
            if (!probe || item.entry->compressedSize < probe->entry->compressedSize)
                probe = &item;
        }
        if (!probe)
            return;
        const ZipEntry first = EntryOf(*probe);
        const Item* smallestZipCrypto = probe->entry->aes ? nullptr : probe;
        EntryDecoder decoder(opened_.fd.Get());
        bool retry = false;
        std::string rejectedByContent;
        for (;;) {
            std::optional<std::string> answer = ctx_.AskPassword(NameOf(archive_), retry);
            ctx_.ThrowIfCancelled();
            if (!answer)
                return; // the encrypted entries are skipped with a report
            PasswordResult result = decoder.TryPassword(first, probe->entry->dataOffset, *answer);
            if (result == PasswordResult::Right && smallestZipCrypto &&
                !(rejectedByContent == *answer && !answer->empty()) &&
                !DecodesCleanly(decoder, *smallestZipCrypto, *answer)) {
                // The same answer twice: the entry is damaged, not the password wrong.
                rejectedByContent = *answer;
                result = PasswordResult::Wrong;
            }
            if (result != PasswordResult::Wrong) {
                password_ = std::move(*answer);
                havePassword_ = true;
                if (!rejectedByContent.empty())
                    explicit_bzero(rejectedByContent.data(), rejectedByContent.size());
                return;
            }
            explicit_bzero(answer->data(), answer->size());
            retry = true;
        }
    }

    bool DecodesCleanly(EntryDecoder& decoder, const Item& item, const std::string& password) {
        const ZipEntry entry = EntryOf(item);
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
        try {
            decoder.Decode(entry, item.entry->dataOffset, &password,
                           [&](const std::uint8_t* data, std::size_t n) {
                               if (n > entry.uncompressedSize - size)
                                   throw EntryFailure(ProblemKind::DataLongerThanSize);
                               size += n;
                               crc = libdeflate_crc32(crc, data, n);
                               ctx_.ThrowIfCancelled();
                           });
        } catch (const EntryFailure&) {
            return false;
        }
        return size == entry.uncompressedSize && crc == entry.crc32;
    }

    // The links' targets, read with the password where the link is encrypted, and checked
    // against the links this archive makes and those already standing in the destination.
    void PlanLinks() {
        std::unordered_set<std::string_view> archiveLinks;
        for (const Item& item : items_)
            if (item.kind == Kind::Symlink)
                archiveLinks.insert(item.Path());
        if (archiveLinks.empty())
            return;
        const auto linkAt = [&](const std::string& path) {
            return archiveLinks.count(path) ? LinkAt::Link : StandingLinkAt(path, 0);
        };
        EntryDecoder decoder(opened_.fd.Get());
        for (Item& item : items_) {
            if (item.kind != Kind::Symlink || item.hasProblem)
                continue;
            ctx_.ThrowIfCancelled();
            WithPassword(item, decoder, [&](const std::optional<std::string>& password) {
                return ReadLinkTarget(item, decoder, password);
            });
            if (item.hasProblem)
                continue;
            if (auto reason = CheckLinkTarget(item.Path(), linkTargets_.at(&item), linkAt))
                Fail(item, *reason);
        }
    }

    // One attempt; true when it failed only because the password does not open the entry.
    bool ReadLinkTarget(Item& item, EntryDecoder& decoder,
                        const std::optional<std::string>& password) {
        try {
            std::string raw;
            std::uint32_t crc = 0;
            decoder.Decode(EntryOf(item), item.entry->dataOffset, password ? &*password : nullptr,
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
            Fail(item, failure.problem());
            return failure.WrongPassword();
        }
        return false;
    }

    // A link already standing in the destination at path (relative to it, every folder above it
    // a real one), judged by its own target; a chain of such links longer than the kernel would
    // follow, or one that comes back to itself, counts as leading outside. Each is read once.
    LinkAt StandingLinkAt(const std::string& path, int depth) {
        struct stat st {};
        if (::fstatat(rootFd_.Get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode))
            return LinkAt::None;
        constexpr int kMaxFollowed = 40; // MAXSYMLINKS
        auto [known, added] = standingLinks_.emplace(path, LinkAt::Escaping);
        if (!added || depth >= kMaxFollowed)
            return known->second;
        std::string target(kMaxLinkTarget, '\0');
        const ssize_t size =
            ::readlinkat(rootFd_.Get(), path.c_str(), target.data(), target.size());
        if (size <= 0 || std::size_t(size) >= target.size())
            return LinkAt::Escaping;
        target.resize(std::size_t(size));
        const bool escapes = CheckLinkTarget(path, target, [&](const std::string& inner) {
                                 return StandingLinkAt(inner, depth + 1);
                             }).has_value();
        return standingLinks_[path] = escapes ? LinkAt::Escaping : LinkAt::Link;
    }

    void ExtractFiles() {
        std::vector<Item*> files;
        for (Item& item : items_)
            if (!item.hasProblem && item.kind == Kind::File)
                files.push_back(&item);
        // The biggest first, so that no core is left with one long entry at the end.
        std::stable_sort(files.begin(), files.end(), [](const Item* a, const Item* b) {
            return a->entry->uncompressedSize > b->entry->uncompressedSize;
        });
        WorkerPool& pool = ctx_.Pool();
        cores_ = pool.Threads();
        const unsigned workers = std::max(1u, std::min<unsigned>(cores_, unsigned(files.size())));
        // A worker that runs out of entries goes back to the pool, where a big entry still
        // decoding finds it idle and takes it as a helper.
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        auto work = [&] {
            EntryDecoder decoder(opened_.fd.Get());
            FolderCache cache;
            try {
                for (;;) {
                    if (stop.load())
                        break;
                    const std::size_t i = next.fetch_add(1);
                    if (i >= files.size())
                        break;
                    ctx_.ThrowIfCancelled();
                    ExtractFile(*files[i], decoder, cache);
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

    struct FolderCache {
        std::string path;
        FileDescriptor fd;
        bool valid = false;
    };

    int ParentFolder(const Item& item, FolderCache& cache) {
        const std::string_view parent = item.ParentPath();
        if (!cache.valid || cache.path != parent) {
            cache.fd = OpenFolder(rootFd_.Get(), parent, false);
            cache.path = parent;
            cache.valid = cache.fd.Get() >= 0;
            if (!cache.valid)
                throw JobFailure(
                    Problem(ProblemKind::CannotOpenFolder).Subject(cache.path).Error(errno));
        }
        return cache.fd.Get();
    }

    // An entry that the current password does not open (archives can mix passwords): the
    // passwords already given are tried on it, then the user is asked again, one worker at a
    // time. The password that opens it, or nullopt when the user gives up. Once the user has
    // cancelled a question, nobody is asked again: every entry that needs a password not yet
    // given is skipped. A password already tried on the entry is not tried again: the check
    // value can pass where the data then fails, and two such passwords would otherwise take
    // turns forever.
    std::optional<std::string> PasswordFor(const Item& item, const std::vector<std::string>& tried,
                                           EntryDecoder& decoder) {
        std::lock_guard lock(passwordMutex_);
        const ZipEntry entry = EntryOf(item);
        auto untried = [&](const std::string& known) {
            return std::find(tried.begin(), tried.end(), known) == tried.end();
        };
        const std::uint64_t offset = item.entry->dataOffset;
        for (const std::string& known : extraPasswords_)
            if (untried(known) &&
                decoder.TryPassword(entry, offset, known) != PasswordResult::Wrong)
                return known;
        if (untried(password_) &&
            decoder.TryPassword(entry, offset, password_) != PasswordResult::Wrong)
            return password_;
        while (!passwordsDeclined_) {
            std::optional<std::string> answer = ctx_.AskPassword(NameOf(archive_), true);
            ctx_.ThrowIfCancelled();
            if (!answer)
                break;
            if (decoder.TryPassword(entry, offset, *answer) != PasswordResult::Wrong) {
                extraPasswords_.push_back(*answer);
                return answer;
            }
            explicit_bzero(answer->data(), answer->size());
        }
        passwordsDeclined_ = true;
        return std::nullopt;
    }

    void ExtractFile(Item& item, EntryDecoder& decoder, FolderCache& cache) {
        WithPassword(item, decoder, [&](const std::optional<std::string>& password) {
            return ExtractFileOnce(item, decoder, cache, password);
        });
    }

    // Runs attempt (true when it failed only for a wrong password) with the password given
    // first, then with each one PasswordFor finds, until one opens the entry or none is left.
    template <class Attempt> void WithPassword(Item& item, EntryDecoder& decoder, Attempt attempt) {
        std::optional<std::string> password;
        if (item.entry->Encrypted() && havePassword_)
            password = password_; // set before the workers start, never changed after
        std::vector<std::string> tried;
        struct Wipe {
            std::vector<std::string>& passwords;
            ~Wipe() {
                for (std::string& p : passwords)
                    explicit_bzero(p.data(), p.size());
            }
        } wipe{tried};
        for (;;) {
            const bool wrongPassword = attempt(password);
            if (!wrongPassword || !password) {
                if (password)
                    explicit_bzero(password->data(), password->size());
                return;
            }
            tried.push_back(*password);
            std::optional<std::string> next = PasswordFor(item, tried, decoder);
            explicit_bzero(password->data(), password->size());
            if (!next)
                return;
            password = std::move(next);
            ClearProblem(item);
        }
    }

    // One attempt; true when it failed only because the password does not open the entry.
    bool ExtractFileOnce(Item& item, EntryDecoder& decoder, FolderCache& cache,
                         const std::optional<std::string>& password) {
        const ZipEntry entry = EntryOf(item);
        ctx_.SetCurrentItem(PathText(item));
        const int folder = ParentFolder(item, cache);
        // An unnamed file, linked in once complete, takes the folder's lock once instead of
        // twice (create, then rename), and leaves nothing behind when the process is killed.
        // Where the file system cannot make one, a temporary name is used and renamed.
        FileDescriptor out;
        std::string temporary;
        if (unnamedFiles_.load(std::memory_order_relaxed)) {
            out = FileDescriptor(::openat(folder, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
            if (out.Get() < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
                unnamedFiles_.store(false, std::memory_order_relaxed);
        }
        if (out.Get() < 0 && !unnamedFiles_.load(std::memory_order_relaxed)) {
            temporary = TemporaryName();
            out = FileDescriptor(::openat(folder, temporary.c_str(),
                                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                          0600));
        }
        if (out.Get() < 0)
            throw JobFailure(
                Problem(ProblemKind::CannotWrite).Subject(PathText(item)).Error(errno));
        auto removeTemporary = [&] {
            out.Reset();
            if (!temporary.empty())
                ::unlinkat(folder, temporary.c_str(), 0);
        };
        try {
            std::uint64_t written = 0, sinceCheck = 0;
            std::uint32_t crc = 0;
            const std::uint64_t declared = entry.uncompressedSize;
            std::optional<PipelinedWriter> pipeline;
            if (EntryDecoder::DecodesAtOffsets(entry)) {
                FileAtOffsets sink(out.Get(), item, declared, ctx_);
                const InflateTotals totals = decoder.DecodeAtOffsets(
                    entry, item.entry->dataOffset, sink,
                    {cores_ - 1, &ctx_.Pool(), [&] { ctx_.ThrowIfCancelled(); }});
                sink.Finish(totals.size);
                written = totals.size;
                crc = totals.crc;
            } else {
                if (declared >= kPipelineThreshold)
                    pipeline.emplace(out.Get(), item);
                decoder.Decode(entry, item.entry->dataOffset, password ? &*password : nullptr,
                               [&](const std::uint8_t* data, std::size_t size) {
                                   if (size > declared - written)
                                       throw EntryFailure(ProblemKind::DataLongerThanSize);
                                   if (pipeline) {
                                       pipeline->Write(data, size);
                                   } else {
                                       crc = libdeflate_crc32(crc, data, size);
                                       WriteAll(out.Get(), data, size, item);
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
            ::fchmod(out.Get(), ModeFor(item.entry, Kind::File, umask_));
            timespec times[2];
            if (TimesFor(item.entry, times))
                ::futimens(out.Get(), times);
            // Closing a duplicate reports a late write error (a network file system flushes
            // on every close) while the unnamed file is still open to be linked.
            const int closed =
                temporary.empty() ? ::close(::dup(out.Get())) : ::close(out.Release());
            if (closed != 0) {
                const int error = errno;
                throw JobFailure(
                    Problem(ProblemKind::CannotWrite).Subject(PathText(item)).Error(error));
            }
        } catch (const EntryFailure& failure) {
            removeTemporary();
            Fail(item, failure.problem());
            return failure.WrongPassword();
        } catch (...) {
            removeTemporary();
            throw;
        }
        if (temporary.empty())
            PlaceUnnamed(folder, out, item);
        else
            Place(folder, temporary, item);
        return false;
    }

    // Links the finished unnamed file under its name. A name already there is replaced as
    // rename would: the file is linked under a temporary name and renamed over it.
    void PlaceUnnamed(int folder, FileDescriptor& file, Item& item) {
        const std::string finalName(item.FinalName());
        if (LinkUnnamed(file.Get(), folder, finalName))
            return;
        if (errno == EEXIST) {
            const std::string temporary = TemporaryName();
            if (LinkUnnamed(file.Get(), folder, temporary)) {
                Place(folder, temporary, item);
                return;
            }
        }
        const int error = errno;
        if (error != EEXIST)
            unnamedFiles_.store(false, std::memory_order_relaxed); // the rest take names
        Fail(item, Problem(ProblemKind::CannotPlace).Error(error));
    }

    // Through /proc, which needs no privilege; without /proc, by the descriptor itself.
    static bool LinkUnnamed(int file, int folder, const std::string& name) {
        const std::string source = "/proc/self/fd/" + std::to_string(file);
        if (::linkat(AT_FDCWD, source.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != ENOENT)
            return false;
        return ::linkat(file, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;
    }

    void Place(int folder, const std::string& temporary, Item& item) {
        const std::string finalName(item.FinalName());
        if (::renameat(folder, temporary.c_str(), folder, finalName.c_str()) != 0) {
            const int error = errno;
            ::unlinkat(folder, temporary.c_str(), 0);
            Fail(item, Problem(ProblemKind::CannotPlace).Error(error));
        }
    }

    static void WriteAll(int fd, const std::uint8_t* data, std::size_t size, const Item& item) {
        zip::WriteAll(fd, data, size, item.Path());
    }

    void MakeLinks() {
        FolderCache cache;
        for (Item& item : items_) {
            if (item.hasProblem || item.kind != Kind::Symlink)
                continue;
            ctx_.ThrowIfCancelled();
            const int folder = ParentFolder(item, cache);
            const std::string temporary = TemporaryName();
            if (::symlinkat(linkTargets_.at(&item).c_str(), folder, temporary.c_str()) != 0) {
                Fail(item, Problem(ProblemKind::CannotMakeLink).Error(errno));
                continue;
            }
            timespec times[2];
            if (TimesFor(item.entry, times))
                ::utimensat(folder, temporary.c_str(), times, AT_SYMLINK_NOFOLLOW);
            Place(folder, temporary, item);
        }
    }

    // Modes and times of folders are set once their contents are in place, each folder after
    // everything below it (the items' order backwards), so that a read-only folder or a
    // folder's time is not changed by what follows.
    void FinishFolders() {
        FolderChain chain(rootFd_.Get());
        const std::vector<Item*> folders = Folders();
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            const Item* folder = *it;
            const int fd = chain.Open(folder->Path(), false);
            if (fd < 0)
                continue;
            timespec times[2];
            if (TimesFor(folder->entry, times))
                ::futimens(fd, times);
            ::fchmod(fd, ModeFor(folder->entry, Kind::Directory, umask_));
        }
    }

    void ReportProblems() {
        for (const Item& item : items_)
            if (item.hasProblem)
                ctx_.Report(Problem(problems_.at(&item)).Subject(std::string(item.Name())));
    }

    std::filesystem::path archive_;
    OpenedArchive opened_;
    std::filesystem::path destination_;
    JobContext& ctx_;
    mode_t umask_;
    FileDescriptor rootFd_;
    std::deque<Item> items_; // in central-directory order, implied folders where first needed
    std::deque<EntryFields> entries_; // of the items that stand for an entry
    TextArena arena_;                 // the items' paths and names
    std::unordered_map<const Item*, Problem> problems_;
    std::mutex problemsMutex_;
    std::unordered_map<const Item*, std::string> linkTargets_;
    std::unordered_map<std::string, LinkAt> standingLinks_; // links found in the destination
    std::vector<std::size_t> missingFolders_;               // PlanEntry's, kept for its capacity
    std::size_t impliedFolders_ = 0;                        // planned so far, for their limit
    std::string password_;
    bool havePassword_ = false;
    unsigned cores_ = 1;                      // the pool's threads, while the files are extracted
    std::vector<std::string> extraPasswords_; // further passwords that opened some entry
    bool passwordsDeclined_ = false;          // the user cancelled a password question
    std::mutex passwordMutex_;
    std::atomic<bool> unnamedFiles_{true};
};

} // namespace

std::shared_ptr<const ArchiveIndex> OpenArchiveIndex(const std::filesystem::path& archive) {
    auto opened = OpenArchive(archive);
    if (!opened)
        return nullptr;
    auto index = std::make_shared<Index>();
    if (!VisitZipDirectory(
            ReaderFor(opened->fd.Get()), opened->size,
            [&](const ZipDirectoryInfo&, const ZipEntry& entry) { index->Add(entry); }))
        return nullptr;
    index->Done();
    return index;
}

void ExtractArchive(const std::filesystem::path& archive, const TopLevelSelection& selection,
                    const std::filesystem::path& destination, JobContext& ctx) {
    auto opened = OpenArchive(archive);
    if (!opened)
        throw JobFailure(Problem(ProblemKind::NotAnArchive).Subject(NameOf(archive)));
    Extraction extraction(archive, std::move(*opened), destination, ctx);
    extraction.Run(selection);
}

} // namespace zip
