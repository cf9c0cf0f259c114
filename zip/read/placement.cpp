#include "zip/read/placement.h"

#include "zip/format/dos_time.h"
#include "zip/io/temporary_name.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace zip::reader {

namespace {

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

// Through /proc, which needs no privilege; without /proc, by the descriptor itself.
bool LinkUnnamed(int file, int folder, const std::string& name) {
    const std::string source = std::string("/proc/self/fd/").append(std::to_string(file));
    if (::linkat(AT_FDCWD, source.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != ENOENT)
        return false;
    return ::linkat(file, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;
}

} // namespace

mode_t ProcessUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return mode_t(std::stoul(line.substr(6), nullptr, 8));
    }
    return 022;
}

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

int FolderChain::Open(std::string_view path, bool create) {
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

std::string TemporaryName() {
    return std::string(".~").append(RandomHex16()).append(".part");
}

void NewFile::Discard() {
    fd.Reset();
    if (!temporary.empty())
        ::unlinkat(folder, temporary.c_str(), 0);
}

int Placement::ParentFolder(const Item& item, FolderCache& cache) const {
    const std::string_view parent = item.ParentPath();
    if (!cache.valid || cache.path != parent) {
        cache.fd = OpenFolder(rootFd_, parent, false);
        cache.path = parent;
        cache.valid = cache.fd.Get() >= 0;
        if (!cache.valid)
            throw JobFailure(
                Problem(ProblemKind::CannotOpenFolder).Subject(cache.path).Error(errno));
    }
    return cache.fd.Get();
}

NewFile Placement::Create(int folder, const Item& item) {
    // An unnamed file, linked in once complete, takes the folder's lock once instead of
    // twice (create, then rename), and leaves nothing behind when the process is killed.
    // Where the file system cannot make one, a temporary name is used and renamed.
    NewFile out;
    out.folder = folder;
    if (unnamedFiles_.load(std::memory_order_relaxed)) {
        out.fd = FileDescriptor(::openat(folder, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
        if (out.fd.Get() < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
            unnamedFiles_.store(false, std::memory_order_relaxed);
    }
    if (out.fd.Get() < 0 && !unnamedFiles_.load(std::memory_order_relaxed)) {
        out.temporary = TemporaryName();
        out.fd =
            FileDescriptor(::openat(folder, out.temporary.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (out.fd.Get() < 0)
        throw JobFailure(
            Problem(ProblemKind::CannotWrite).Subject(std::string(item.Path())).Error(errno));
    return out;
}

void Placement::Complete(NewFile& file, const Item& item) const {
    ::fchmod(file.fd.Get(), ModeFor(item.entry, Kind::File, umask_));
    timespec times[2];
    if (TimesFor(item.entry, times))
        ::futimens(file.fd.Get(), times);
    // Closing a duplicate reports a late write error (a network file system flushes
    // on every close) while the unnamed file is still open to be linked.
    const int closed =
        file.temporary.empty() ? ::close(::dup(file.fd.Get())) : ::close(file.fd.Release());
    if (closed != 0) {
        const int error = errno;
        throw JobFailure(
            Problem(ProblemKind::CannotWrite).Subject(std::string(item.Path())).Error(error));
    }
}

std::optional<Problem> Placement::Place(NewFile& file, const Item& item) {
    if (file.temporary.empty())
        return PlaceUnnamed(file.folder, file.fd, item);
    return Rename(file.folder, file.temporary, item);
}

// Links the finished unnamed file under its name. A name already there is replaced as
// rename would: the file is linked under a temporary name and renamed over it.
std::optional<Problem> Placement::PlaceUnnamed(int folder, FileDescriptor& file, const Item& item) {
    const std::string finalName(item.FinalName());
    if (LinkUnnamed(file.Get(), folder, finalName))
        return std::nullopt;
    if (errno == EEXIST) {
        const std::string temporary = TemporaryName();
        if (LinkUnnamed(file.Get(), folder, temporary))
            return Rename(folder, temporary, item);
    }
    const int error = errno;
    if (error != EEXIST)
        unnamedFiles_.store(false, std::memory_order_relaxed); // the rest take names
    return Problem(ProblemKind::CannotPlace).Error(error);
}

std::optional<Problem> Placement::Rename(int folder, const std::string& temporary,
                                         const Item& item) {
    const std::string finalName(item.FinalName());
    if (::renameat(folder, temporary.c_str(), folder, finalName.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        return Problem(ProblemKind::CannotPlace).Error(error);
    }
    return std::nullopt;
}

std::optional<Problem> Placement::MakeLink(int folder, const Item& item,
                                           const std::string& target) const {
    const std::string temporary = TemporaryName();
    if (::symlinkat(target.c_str(), folder, temporary.c_str()) != 0)
        return Problem(ProblemKind::CannotMakeLink).Error(errno);
    timespec times[2];
    if (TimesFor(item.entry, times))
        ::utimensat(folder, temporary.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return Rename(folder, temporary, item);
}

// Modes and times of folders are set once their contents are in place, each folder after
// everything below it (the items' order backwards), so that a read-only folder or a
// folder's time is not changed by what follows.
void Placement::FinishFolders(const std::vector<Item*>& folders) const {
    FolderChain chain(rootFd_);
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

// A chain of such links longer than the kernel would follow, or one that comes back to itself,
// counts as leading outside.
LinkAt StandingLinks::At(const std::string& path, int depth) {
    struct stat st {};
    if (::fstatat(rootFd_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return LinkAt::None;
    constexpr int kMaxFollowed = 40; // MAXSYMLINKS
    auto [known, added] = known_.emplace(path, LinkAt::Escaping);
    if (!added || depth >= kMaxFollowed)
        return known->second;
    std::string target(kMaxLinkTarget, '\0');
    const ssize_t size = ::readlinkat(rootFd_, path.c_str(), target.data(), target.size());
    if (size <= 0 || std::size_t(size) >= target.size())
        return LinkAt::Escaping;
    target.resize(std::size_t(size));
    const bool escapes = CheckLinkTarget(path, target, [&](const std::string& inner) {
                             return At(inner, depth + 1);
                         }).has_value();
    return known_[path] = escapes ? LinkAt::Escaping : LinkAt::Link;
}

} // namespace zip::reader
