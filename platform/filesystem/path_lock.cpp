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

PathLock::~PathLock() { Unlock(); }

void PathLock::Unlock() noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

PathLock PathLock::Adopt(int lockedFd) { return PathLock(lockedFd); }

const char* BusyReason() { return "別の処理がこのファイルを使用中です。"; }

std::optional<PathLock> PathLock::TryLock(const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        // O_PATH descriptors cannot be flocked; a plain read-only open works for files and folders.
        // O_NOFOLLOW: a link is locked as nothing, since removing it never touches its target.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            const int err = errno;
            if (err == ENOENT || err == ELOOP || err == ENOTDIR)
                return std::nullopt;
            if (err == EACCES || err == EPERM || err == ENXIO)
                return std::nullopt; // unreadable: nothing of ours can hold it either
            throw core::EInOutError(core::SystemErrorMessage(err), err);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK)
                throw core::EInOutError(QString::fromUtf8(BusyReason()), EBUSY);
            throw core::EInOutError(core::SystemErrorMessage(err), err);
        }
        // The path may have been renamed over between open and flock: lock what stands there now.
        struct stat held {}, now {};
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 &&
            held.st_dev == now.st_dev && held.st_ino == now.st_ino)
            return PathLock(fd);
        ::close(fd);
    }
    throw core::EInOutError(QString::fromUtf8(BusyReason()), EBUSY);
}

} // namespace filesystem
