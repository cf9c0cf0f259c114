#pragma once
// An exclusive advisory lock on the file or folder at a path (flock on an open descriptor), shared
// by everything that creates, rewrites or removes an archive or an extraction folder, so that two
// runs never write one target at once. The lock follows replacement by rename: the holder re-locks
// the new file with Adopt().

#include <filesystem>
#include <optional>

namespace filesystem {

class PathLock {
public:
    PathLock() = default;
    PathLock(PathLock&& other) noexcept;
    PathLock& operator=(PathLock&& other) noexcept;
    PathLock(const PathLock&) = delete;
    PathLock& operator=(const PathLock&) = delete;
    ~PathLock();

    // Locks what stands at the path without waiting. Returns nullopt when nothing stands there.
    // Throws core::EInOutError (errno EBUSY) when another holder has it, or with the system's
    // reason when it cannot be opened.
    static std::optional<PathLock> TryLock(const std::filesystem::path& path);

    // Opens the file at the path for reading and writing, creating it when nothing stands there
    // (never truncating it: a holder may still be writing it), and locks it without waiting,
    // following a link as the open does. Throws core::EInOutError (errno EBUSY) when another
    // holder has it, or with the system's reason when it cannot be opened or locked.
    static PathLock CreateAndLock(const std::filesystem::path& path);

    // Takes over an already locked descriptor (for a file this process just created and locked).
    static PathLock Adopt(int lockedFd);

    int fd() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void Unlock() noexcept;
    // Gives the locked descriptor to the caller, who closes it (and so unlocks) when done.
    int Release() noexcept;

private:
    explicit PathLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Text for "someone else is writing this", used in the errors that a held lock causes.
const char* BusyReason();

} // namespace filesystem
