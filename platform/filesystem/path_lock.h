#pragma once
// An exclusive advisory lock on the file or folder at a path (zip/os's lock on an open handle:
// flock on POSIX), shared by everything that creates, rewrites or removes an archive or an
// extraction folder, so that two runs never write one target at once. The lock follows
// replacement by rename: the holder re-locks the new file with Adopt().

#include "zip/os/os.h"

#include <filesystem>
#include <optional>

namespace filesystem {

class PathLock {
public:
    PathLock() = default;
    PathLock(PathLock&& other) noexcept = default;
    PathLock& operator=(PathLock&& other) noexcept = default;
    PathLock(const PathLock&) = delete;
    PathLock& operator=(const PathLock&) = delete;
    ~PathLock() = default;

    // Locks what stands at the path without waiting: a folder is held open as a folder (its
    // handle reaches what lies below it), a file for reading. Returns nullopt when nothing stands
    // there, or a link (removing a link never touches its target). Throws core::EInOutError
    // (EBUSY) when another holder has it, or with the system's reason when it cannot be opened.
    static std::optional<PathLock> TryLock(const std::filesystem::path& path);

    // Opens the file at the path for reading and writing, creating it when nothing stands there
    // (never truncating it: a holder may still be writing it), and locks it without waiting,
    // following a link as the open does. Throws core::EInOutError (EBUSY) when another holder
    // has it, or with the system's reason when it cannot be opened or locked.
    static PathLock CreateAndLock(const std::filesystem::path& path);

    // Takes over an already locked handle (for a file this process just created and locked).
    static PathLock Adopt(zip::os::Handle locked) noexcept;

    // The locked handle, borrowed: a locked folder is the handle a job makes everything in.
    zip::os::HandleRef Ref() const noexcept { return handle_.Ref(); }
    explicit operator bool() const noexcept { return handle_.Valid(); }
    void Unlock() noexcept {
        guard_.Reset();
        handle_.Reset();
    }
    // Gives a locked file's handle to the caller, whose closing it unlocks.
    zip::os::Handle Release() noexcept { return zip::os::Handle(handle_.Release()); }

private:
    PathLock(zip::os::Handle handle, zip::os::Handle guard) noexcept
        : handle_(std::move(handle)), guard_(std::move(guard)) {}
    zip::os::Handle handle_;
    // A folder's lock where the folder's own handle cannot carry one (zip::os::TryLockFolder).
    zip::os::Handle guard_;
};

// Text for "someone else is writing this", used in the errors that a held lock causes.
const char* BusyReason();

} // namespace filesystem
