// The engine's system calls on Linux: descriptors, *at() calls from a folder's descriptor, never
// following a link unless asked.

#include "zip/os/os.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <malloc.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zip::os {

namespace {

// The names the calls take end in a NUL: one copy, kept short-lived. A folder's entries are
// looked up by the million, so a name of the usual length is copied onto the stack, not the heap.
class CName {
public:
    // A name of up to 255 bytes fits the array with its NUL; from 256 bytes on it goes to the
    // heap.
    explicit CName(std::string_view name) {
        if (name.size() < sizeof local_) {
            std::memcpy(local_, name.data(), name.size());
            local_[name.size()] = '\0';
        } else {
            long_.assign(name);
        }
    }
    // A heap copy has at least 256 bytes, so an empty long_ means the array is in use. An empty
    // name is in the array too, as a lone NUL.
    const char* c_str() const { return long_.empty() ? local_ : long_.c_str(); }

private:
    char local_[256];
    std::string long_;
};

int Fd(HandleRef h) {
    return h.Native();
}

// Reads errno, so nothing that might change it may run between the failed call and this one. EIO
// stands in for a zero errno, which would otherwise read as success.
template <class T> Result<T> Fail() {
    return {T{}, errno ? errno : EIO};
}

// The handle takes over the descriptor. In the callers the temporary CName lives until the whole
// expression ends, so a long name is freed only after errno has been read.
Result<Handle> Opened(int fd) {
    if (fd < 0)
        return Fail<Handle>();
    return {Handle(fd), 0};
}

Type TypeOfMode(mode_t mode) {
    if (S_ISREG(mode))
        return Type::File;
    if (S_ISDIR(mode))
        return Type::Folder;
    if (S_ISLNK(mode))
        return Type::Link;
    return Type::Other;
}

Info InfoOfStat(const struct stat& st) {
    Info info;
    info.type = TypeOfMode(st.st_mode);
    // For folders and links st_size is not the length of file content, so they report 0.
    info.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    info.modified = {st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    info.changed = {st.st_ctim.tv_sec, static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
    info.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    info.mode = st.st_mode;
    info.links = st.st_nlink;
    return info;
}

int NoFollow(Follow follow) {
    return follow == Follow::No ? O_NOFOLLOW : 0;
}

// The system takes the access time first and the modification time second; both get the same
// value.
void TimesOf(Time modified, timespec times[2]) {
    times[0].tv_sec = static_cast<time_t>(modified.seconds);
    times[0].tv_nsec = static_cast<long>(modified.nanos);
    times[1] = times[0];
}

} // namespace

HandleRef::HandleRef() noexcept : native_(-1) {}

// AT_FDCWD is a negative number, so this reference works in the *at() calls although Valid() is
// false for it, and Handle::Reset would not close it.
HandleRef HandleRef::Here() noexcept {
    return HandleRef(AT_FDCWD);
}

bool HandleRef::Valid() const noexcept {
    return native_ >= 0;
}

// Closes what is held before taking the new descriptor, and drops any error from that. Close() is
// the way to learn of it, as some file systems report a failed write only then.
void Handle::Reset(NativeHandle native) noexcept {
    if (ref_.Valid())
        ::close(ref_.Native());
    ref_ = HandleRef(native);
}

int Handle::Close() noexcept {
    if (!ref_.Valid())
        return 0;
    // The handle gives up the descriptor before the close. Linux frees the number even when close
    // fails, so a second attempt could hit a file that another thread has just opened.
    const int closed = ::close(Release());
    return closed == 0 ? 0 : errno;
}

Result<Handle> OpenFolder(HandleRef parent, std::string_view name, Follow follow) {
    return Opened(::openat(Fd(parent), CName(name).c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC | NoFollow(follow)));
}

// O_PATH needs no read permission on the folder, but the result serves only as a base for other
// calls: it cannot be listed. A link as the last part of the name is followed.
Result<Handle> OpenFolderForLookups(HandleRef parent, std::string_view name) {
    return Opened(::openat(Fd(parent), CName(name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

int MakeFolder(HandleRef parent, std::string_view name) {
    // Private until finished: its mode is set once everything inside is in place.
    return ::mkdirat(Fd(parent), CName(name).c_str(), 0700) == 0 ? 0 : errno;
}

// O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
// terminal from becoming the controlling one. With Follow::No a link as the last part fails with
// ELOOP.
Result<Handle> OpenForReading(HandleRef parent, std::string_view name, Follow follow) {
    return Opened(::openat(Fd(parent), CName(name).c_str(),
                           O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | NoFollow(follow)));
}

// O_EXCL makes the call fail with EEXIST if the name is taken, even by a dangling link. The
// process's umask still takes bits away from the mode.
Result<Handle> CreateNew(HandleRef parent, std::string_view name, std::uint32_t mode) {
    return Opened(::openat(Fd(parent), CName(name).c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode)));
}

// Existing content is kept, as there is no O_TRUNC; the mode counts only when the file is created.
Result<Handle> OpenOrCreate(HandleRef parent, std::string_view name, std::uint32_t mode) {
    return Opened(::openat(Fd(parent), CName(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY,
                           mode_t(mode)));
}

Result<Handle> CreateUnnamed(HandleRef folder, std::uint32_t mode) {
    // Naming it later goes through /proc (linking by the descriptor alone needs a privilege).
    static const bool nameable = ::access("/proc/self/fd", X_OK) == 0;
    // The same code comes from a file system that lacks O_TMPFILE, so callers see one error for
    // both cases.
    if (!nameable)
        return {Handle(), EOPNOTSUPP};
    // O_EXCL is left out on purpose: together with O_TMPFILE it would forbid giving the file a
    // name later.
    return Opened(::openat(Fd(folder), ".", O_RDWR | O_TMPFILE | O_CLOEXEC, mode_t(mode)));
}

// By the descriptor itself where the system lets its opener do that (Linux 6.10 on): no path to
// look up. Else through /proc, which needs no privilege.
int LinkUnnamed(HandleRef file, HandleRef folder, std::string_view name) {
    // Shared by all threads. A stale read costs one more failed attempt and nothing else, so
    // relaxed order is enough.
    static std::atomic<bool> byDescriptor{true};
    const CName target(name);
    if (byDescriptor.load(std::memory_order_relaxed)) {
        if (::linkat(Fd(file), "", Fd(folder), target.c_str(), AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT)
            return errno; // an older system without the privilege says ENOENT
    }
    char source[32] = "/proc/self/fd/";
    // The prefix takes 14 characters and a descriptor at most 10 digits, so 32 bytes leave room
    // for the NUL. Descriptor 7 gives "/proc/self/fd/7".
    const std::size_t prefix = std::strlen(source);
    *std::to_chars(source + prefix, source + sizeof source - 1, Fd(file)).ptr = '\0';
    // The /proc entry is itself a link, and AT_SYMLINK_FOLLOW makes the call link the open file
    // instead of that entry.
    if (::linkat(AT_FDCWD, source, Fd(folder), target.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return errno;
    // Remembered only after this way has worked: ENOENT above can also mean that the target folder
    // is gone, which says nothing about the system.
    byDescriptor.store(false, std::memory_order_relaxed);
    return 0;
}

// An existing file at the destination is replaced in one step. Folders on different file systems
// give EXDEV, and nothing is copied in that case.
int Rename(HandleRef fromFolder, std::string_view from, HandleRef toFolder, std::string_view to) {
    return ::renameat(Fd(fromFolder), CName(from).c_str(), Fd(toFolder), CName(to).c_str()) == 0
               ? 0
               : errno;
}

// Removes a link itself, not its target, and refuses a folder.
int RemoveFile(HandleRef folder, std::string_view name) {
    return ::unlinkat(Fd(folder), CName(name).c_str(), 0) == 0 ? 0 : errno;
}

// Works only on an empty folder.
int RemoveFolder(HandleRef folder, std::string_view name) {
    return ::unlinkat(Fd(folder), CName(name).c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int MakeLink(std::string_view target, HandleRef folder, std::string_view name) {
    return ::symlinkat(CName(target).c_str(), Fd(folder), CName(name).c_str()) == 0 ? 0 : errno;
}

Result<std::string> ReadLink(HandleRef folder, std::string_view name) {
    std::string target(kMaxPath, '\0');
    const ssize_t size =
        ::readlinkat(Fd(folder), CName(name).c_str(), target.data(), target.size());
    if (size < 0)
        return Fail<std::string>();
    // readlinkat cuts a long target without saying so. A result that fills the buffer may have
    // been cut, so the longest target accepted is kMaxPath - 1 bytes.
    if (std::size_t(size) >= target.size())
        return {{}, ENAMETOOLONG};
    target.resize(std::size_t(size));
    return {std::move(target), 0};
}

Result<Info> InfoAt(HandleRef folder, std::string_view name, Follow follow) {
    struct stat st {};
    if (::fstatat(Fd(folder), CName(name).c_str(), &st,
                  follow == Follow::No ? AT_SYMLINK_NOFOLLOW : 0) != 0)
        return Fail<Info>();
    return {InfoOfStat(st), 0};
}

int SetLinkTimes(HandleRef folder, std::string_view name, Time modified) {
    timespec times[2];
    TimesOf(modified, times);
    return ::utimensat(Fd(folder), CName(name).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0
                                                                                         : errno;
}

// The mask drops the file type, so a mode taken from Info can be passed as it is: 0100644 becomes
// 0644. A link is not followed, and as Linux does not change the mode of links, the call fails for
// one.
int SetModeAt(HandleRef folder, std::string_view name, std::uint32_t mode) {
    return ::fchmodat(Fd(folder), CName(name).c_str(), mode_t(mode & 07777), AT_SYMLINK_NOFOLLOW) ==
                   0
               ? 0
               : errno;
}

Result<std::vector<ListedName>> List(HandleRef folder) {
    // A stream of its own, so that the folder's descriptor stays open for what follows.
    const int streamFd = ::dup(Fd(folder));
    if (streamFd < 0)
        return Fail<std::vector<ListedName>>();
    // The stream owns the copied descriptor once fdopendir succeeds, so only the failure path
    // closes it by hand.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(streamFd), ::closedir);
    if (!dir) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(streamFd);
        return {{}, error};
    }
    Result<std::vector<ListedName>> listed;
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it here is what tells the two apart after the loop.
    errno = 0;
    while (dirent* d = ::readdir(dir.get())) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
            continue;
        Type type = Type::Unknown;
        switch (d->d_type) {
        case DT_REG:
            type = Type::File;
            break;
        case DT_DIR:
            type = Type::Folder;
            break;
        case DT_LNK:
            type = Type::Link;
            break;
        // Some file systems do not give the type in the listing. It stays Unknown, and a caller
        // that needs it has to ask InfoAt.
        case DT_UNKNOWN:
            break;
        default:
            type = Type::Other;
            break;
        }
        listed.value.push_back({d->d_name, type});
    }
    // After a failure partway, the names read so far are returned along with the error.
    listed.error = errno;
    return listed;
}

Result<Info> InfoOf(HandleRef handle) {
    struct stat st {};
    if (::fstat(Fd(handle), &st) != 0)
        return Fail<Info>();
    return {InfoOfStat(st), 0};
}

// May return fewer bytes than asked, and 0 at the end of the file. The offset is passed in and the
// file's own position is not used, so several threads can read through one handle.
Result<std::size_t> ReadAt(HandleRef file, std::uint64_t offset, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::pread(Fd(file), buffer, size, static_cast<off_t>(offset));
        if (got >= 0)
            return {static_cast<std::size_t>(got), 0};
        if (errno != EINTR)
            return Fail<std::size_t>();
    }
}

// May write only part of the data, so the caller has to go on from the count returned.
Result<std::size_t> WriteAt(HandleRef file, std::uint64_t offset, const void* data,
                            std::size_t size) {
    for (;;) {
        const ssize_t n = ::pwrite(Fd(file), data, size, static_cast<off_t>(offset));
        if (n > 0 || (n == 0 && size == 0))
            return {static_cast<std::size_t>(n), 0};
        // No progress on a non-empty write is reported as a full disk; a count of 0 with success
        // would let a caller that loops over the rest spin forever.
        if (n == 0)
            return {0, ENOSPC};
        if (errno != EINTR)
            return Fail<std::size_t>();
    }
}

// A size beyond the end makes the file longer, and the new part reads as zeros.
int Truncate(HandleRef file, std::uint64_t size) {
    return ::ftruncate(Fd(file), static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int Sync(HandleRef handle) {
    return ::fsync(Fd(handle)) == 0 ? 0 : errno;
}

// Leaves out metadata that is not needed to read the data back, such as the times, and can so be
// cheaper than Sync.
int SyncData(HandleRef file) {
    return ::fdatasync(Fd(file)) == 0 ? 0 : errno;
}

// Only starts the writing and does not report errors. DropWritten on the same range waits for the
// result.
void StartWriteBack(HandleRef file, std::uint64_t offset, std::uint64_t size) {
    ::sync_file_range(Fd(file), static_cast<off_t>(offset), static_cast<off_t>(size),
                      SYNC_FILE_RANGE_WRITE);
}

// Writes the range out and waits, then drops it from the page cache. The wait has to come first,
// because the advice does not discard pages that are still dirty. A size of 0 means up to the end
// of the file.
int DropWritten(HandleRef file, std::uint64_t offset, std::uint64_t size) {
    if (::sync_file_range(Fd(file), static_cast<off_t>(offset), static_cast<off_t>(size),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
        const int error = errno;
        // A file system or file without write-back (a pipe, a FUSE mount) has nothing to wait
        // for: only what the disk refused is an error.
        if (error == ESPIPE || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)
            return 0;
        return error;
    }
    ::posix_fadvise(Fd(file), static_cast<off_t>(offset), static_cast<off_t>(size),
                    POSIX_FADV_DONTNEED);
    return 0;
}

int SetMode(HandleRef handle, std::uint32_t mode) {
    return ::fchmod(Fd(handle), mode_t(mode & 07777)) == 0 ? 0 : errno;
}

int SetTimes(HandleRef handle, Time modified) {
    timespec times[2];
    TimesOf(modified, times);
    return ::futimens(Fd(handle), times) == 0 ? 0 : errno;
}

// Does not wait: a lock held elsewhere gives EWOULDBLOCK at once.
int TryLockExclusive(HandleRef file) {
    return ::flock(Fd(file), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

Result<Handle> TryLockFolder(HandleRef folder) {
    Result<Handle> copy = Duplicate(folder);
    if (!copy)
        return copy;
    // flock ties the lock to the open file, which the copy shares with the folder's descriptor. It
    // therefore lasts until the last of them is closed or one of them unlocks it.
    if (const int error = TryLockExclusive(copy.value.Ref()))
        return {Handle(), error};
    return copy;
}

Result<Handle> Duplicate(HandleRef handle) {
    // Sets close-on-exec in the same step, so a program started by another thread cannot inherit
    // the copy in between.
    return Opened(::fcntl(Fd(handle), F_DUPFD_CLOEXEC, 0));
}

Result<std::uint64_t> FreeSpace(HandleRef folder) {
    struct statvfs fs {};
    if (::fstatvfs(Fd(folder), &fs) != 0)
        return Fail<std::uint64_t>();
    // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize: 1000000
    // blocks of 4096 bytes are 4096000000 bytes. Widening first keeps the product from overflowing
    // where the field is 32 bits.
    return {std::uint64_t(fs.f_bavail) * fs.f_frsize, 0};
}

// Paths are plain bytes here, so text goes in and out without conversion.
std::string PathText(const std::filesystem::path& path) {
    return path.string();
}

std::filesystem::path PathFromText(std::string_view utf8) {
    return std::filesystem::path(utf8);
}

std::size_t SystemPathLength(const std::filesystem::path& path) {
    return path.native().size();
}

std::vector<std::string> Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

// Half of the tightest bound that is known. With 16 GiB of memory and an address space limit of 4
// GiB, the candidates are 8 and 2 GiB, and the result is 2 GiB. A bound that cannot be read is
// passed over; with none at all the result is the largest 64-bit value.
std::uint64_t MemoryOneAllocationMayTake() {
    std::uint64_t allows = std::numeric_limits<std::uint64_t>::max();
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
        allows = std::min(allows, std::uint64_t(pages) * std::uint64_t(pageSize) / 2);
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit {};
        if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            allows = std::min(allows, std::uint64_t(limit.rlim_cur) / 2);
    }
    return allows;
}

std::uint64_t HandlesAllowed() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024; // the usual soft limit
    return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                           : std::uint64_t(limit.rlim_cur);
}

void ReturnFreeMemory() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// umask() can read the mask only by setting it, which would change it for every thread for a
// moment. The status file gives it without that.
std::uint32_t CreationMask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // For "Umask:" followed by a tab and 0022, substr(6) starts at the tab; stoul skips it and
        // reads the digits as octal, giving 022.
        if (line.rfind("Umask:", 0) == 0)
            return std::uint32_t(std::stoul(line.substr(6), nullptr, 8));
    }
    return 022;
}

// Unlike memset, explicit_bzero is not optimised away when the memory is never read again.
void Wipe(void* data, std::size_t size) noexcept {
    ::explicit_bzero(data, size);
}

} // namespace zip::os
