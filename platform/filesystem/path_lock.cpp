#include "platform/filesystem/path_lock.h"

#include "platform/core/exceptions.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace filesystem {

PathLock::PathLock(PathLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PathLock& PathLock::operator=(PathLock&& other) noexcept {
    if (this != &other) {
        Unlock();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PathLock::~PathLock() {
    Unlock();
}

void PathLock::Unlock() noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

PathLock PathLock::Adopt(int lockedFd) {
    return PathLock(lockedFd);
}

int PathLock::Release() noexcept {
    return std::exchange(fd_, -1);
}

const char* BusyReason() {
    return "別の処理がこのファイルを使用中です。";
}

namespace {

[[noreturn]] void ThrowBusy() {
    throw core::EInOutError(QString::fromUtf8(BusyReason()), EBUSY);
}

[[noreturn]] void ThrowSystemError(int err) {
    throw core::EInOutError(core::SystemErrorMessage(err), err);
}

// Opens the path with flags and locks what it opened without waiting, again while the path is
// renamed over between the open and the flock (then the lock is on a file no longer there), up
// to attempts times. Returns -1 with errno set when the open fails, for the caller to judge; a
// held lock, or a path that keeps being replaced, throws EBUSY. Without O_NOFOLLOW in flags the
// path is compared as the open followed it.
int OpenLocked(const std::filesystem::path& path, int flags, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int fd = ::open(path.c_str(), flags, 0666);
        if (fd < 0)
            return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK)
                ThrowBusy();
            ThrowSystemError(err);
        }
        struct stat held {
        }, now{};
        if (::fstat(fd, &held) != 0) {
            const int err = errno;
            ::close(fd);
            ThrowSystemError(err);
        }
        const int found =
            (flags & O_NOFOLLOW) ? ::lstat(path.c_str(), &now) : ::stat(path.c_str(), &now);
        if (found == 0 && held.st_dev == now.st_dev && held.st_ino == now.st_ino)
            return fd;
        ::close(fd);
    }
    ThrowBusy();
}

} // namespace

std::optional<PathLock> PathLock::TryLock(const std::filesystem::path& path) {
    // O_PATH descriptors cannot be flocked; a plain read-only open works for files and folders.
    // O_NOFOLLOW: a link is locked as nothing, since removing it never touches its target.
    const int fd = OpenLocked(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 8);
    if (fd >= 0)
        return PathLock(fd);
    const int err = errno;
    if (err == ENOENT || err == ELOOP || err == ENOTDIR)
        return std::nullopt;
    if (err == EACCES || err == EPERM || err == ENXIO)
        return std::nullopt; // unreadable: nothing of ours can hold it either
    ThrowSystemError(err);
}

PathLock PathLock::CreateAndLock(const std::filesystem::path& path) {
    const int fd = OpenLocked(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 9);
    if (fd < 0)
        ThrowSystemError(errno);
    return PathLock(fd);
}

} // namespace filesystem
