#pragma once
// The one owner of a file descriptor: closed when its owner goes, moved but never copied.

#include <unistd.h>
#include <utility>

namespace zip {

class FileDescriptor {
public:
    FileDescriptor() = default;
    // Takes fd, which may be -1 (an open that failed: errno still says why).
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const noexcept { return fd_; }
    bool Valid() const noexcept { return fd_ >= 0; }
    // Hands the descriptor over; nothing is closed here any more.
    int Release() noexcept { return std::exchange(fd_, -1); }
    // Closes the one held (its close error is nobody's business here) and holds fd instead.
    void Reset(int fd = -1) noexcept {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace zip
