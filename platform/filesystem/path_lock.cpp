#include "platform/filesystem/path_lock.h"

#include "platform/core/exceptions.h"

#include <cerrno>
#include <string>
#include <utility>

namespace filesystem {

namespace os = zip::os;

PathLock PathLock::Adopt(os::Handle locked) noexcept {
    return PathLock(std::move(locked), os::Handle());
}

const char* BusyReason() {
    return "別の処理がこのファイルを使用中です。";
}

namespace {

[[noreturn]] void ThrowBusy() {
    throw core::EInOutError(core::String::fromUtf8(BusyReason()), EBUSY);
}

[[noreturn]] void ThrowSystemError(int err) {
    throw core::EInOutError(core::SystemErrorMessage(err), err);
}

// What OpenLocked gives: the opened handle and, for a folder, the lock's own handle.
struct Locked {
    os::Handle handle;
    os::Handle guard;
    int error = 0; // the open's, when it failed
};

// Locks what open() opened at the path without waiting (a folder through TryLockFolder, since
// not every system locks a folder's handle), again while the path is renamed over between the
// open and the lock (then the lock is on a file no longer there), up to attempts times. Gives
// the open's error back for the caller to judge; a held lock, or a path that keeps being
// replaced, throws EBUSY. follow: how the path is looked at again to compare it with what was
// locked, as the open took it.
template <class Open>
Locked OpenLocked(const std::string& path, os::Follow follow, int attempts, Open open) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        os::Result<os::Handle> opened = open();
        if (!opened)
            return {os::Handle(), os::Handle(), opened.error};
        const os::Result<os::Info> held = os::InfoOf(opened.value.Ref());
        if (!held)
            ThrowSystemError(held.error);
        Locked locked{std::move(opened.value), os::Handle(), 0};
        int err = 0;
        if (held.value.type == os::Type::Folder) {
            os::Result<os::Handle> guard = os::TryLockFolder(locked.handle.Ref());
            err = guard.error;
            locked.guard = std::move(guard.value);
        } else {
            err = os::TryLockExclusive(locked.handle.Ref());
        }
        if (err == EWOULDBLOCK || err == EAGAIN)
            ThrowBusy();
        if (err != 0)
            ThrowSystemError(err);
        const os::Result<os::Info> now = os::InfoAt(os::HandleRef::Here(), path, follow);
        if (now && now.value.id == held.value.id)
            return locked;
    }
    ThrowBusy();
}

} // namespace

std::optional<PathLock> PathLock::TryLock(const std::filesystem::path& path) {
    const std::string text = os::PathText(path);
    // A folder is opened as one, so that its handle reaches what lies below it; anything else for
    // reading (which never hangs on a FIFO). A link is locked as nothing: removing it never
    // touches its target.
    auto open = [&]() -> os::Result<os::Handle> {
        const os::Result<os::Info> info = os::InfoAt(os::HandleRef::Here(), text, os::Follow::No);
        if (!info)
            return {os::Handle(), info.error};
        if (info.value.type == os::Type::Link)
            return {os::Handle(), ELOOP};
        return info.value.type == os::Type::Folder
                   ? os::OpenFolder(os::HandleRef::Here(), text, os::Follow::No)
                   : os::OpenForReading(os::HandleRef::Here(), text, os::Follow::No);
    };
    Locked locked = OpenLocked(text, os::Follow::No, 8, open);
    if (locked.error == 0)
        return PathLock(std::move(locked.handle), std::move(locked.guard));
    const int err = locked.error;
    if (err == ENOENT || err == ELOOP || err == ENOTDIR)
        return std::nullopt;
    if (err == EACCES || err == EPERM || err == ENXIO)
        return std::nullopt; // unreadable: nothing of ours can hold it either
    ThrowSystemError(err);
}

PathLock PathLock::CreateAndLock(const std::filesystem::path& path) {
    const std::string text = os::PathText(path);
    Locked locked = OpenLocked(text, os::Follow::Yes, 9,
                               [&] { return os::OpenOrCreate(os::HandleRef::Here(), text); });
    if (locked.error != 0)
        ThrowSystemError(locked.error);
    return PathLock(std::move(locked.handle), std::move(locked.guard));
}

} // namespace filesystem
