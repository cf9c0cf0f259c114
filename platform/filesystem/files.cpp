#include "platform/filesystem/files.h"

#include "platform/core/exceptions.h"
#include "platform/filesystem/path_lock.h"
#include "zip/io/exact_io.h"
#include "zip/os/os.h"

#include <cerrno>
#include <string>

namespace filesystem {

namespace os = zip::os;

namespace {

os::Result<os::Info> InfoAt(const core::String& path, os::Follow follow) {
    return os::InfoAt(os::HandleRef::Here(), path.toStdString(), follow);
}

[[noreturn]] void RaiseSystemError(int error) {
    throw core::EInOutError(core::SystemErrorMessage(error), error);
}

} // namespace

std::filesystem::path ToPath(const core::String& path) {
    return os::PathFromText(path.toStdString());
}

core::String PathString(const std::filesystem::path& path) {
    return core::String::fromStdString(os::PathText(path));
}

core::String PathDelimiter() {
#ifdef _WIN32
    return core::String("\\");
#else
    return core::String("/");
#endif
}

bool DirectoryExists(const core::String& path) {
    const os::Result<os::Info> info = InfoAt(path, os::Follow::Yes);
    return info && info.value.type == os::Type::Folder;
}

bool SomethingAt(const core::String& path) {
    return bool(InfoAt(path, os::Follow::No));
}

bool ForceDirectories(const core::String& given) {
    const core::String delimiter = PathDelimiter();
    core::String path = given;
    while (path.size() > 1 && path.endsWith(delimiter))
        path = path.chopped(1);
    if (path.isEmpty())
        return false;
    if (DirectoryExists(path))
        return true;
    // The folders above first; one that cannot be made (a share's server, a drive) may still
    // stand, which the folder's own making then shows.
    const auto last = path.lastIndexOf(delimiter);
    if (last > 0)
        ForceDirectories(path.left(last));
    if (os::MakeFolder(os::HandleRef::Here(), path.toStdString()) == 0)
        // Made private, as zip/os makes every folder; opened up as any program's new folder is.
        os::SetModeAt(os::HandleRef::Here(), path.toStdString(), 0777 & ~os::CreationMask());
    return DirectoryExists(path);
}

void WriteLockedFile(const core::String& path, std::span<const std::uint8_t> content) {
    os::Handle file = PathLock::CreateAndLock(ToPath(path)).Release();
    const os::Result<os::Info> info = os::InfoOf(file.Ref());
    if (!info)
        RaiseSystemError(info.error);
    if (info.value.type == os::Type::File)
        if (const int error = os::Truncate(file.Ref(), 0))
            RaiseSystemError(error);
    if (const int error = zip::WriteAllAt(file.Ref(), 0, content.data(), content.size()))
        RaiseSystemError(error);
    if (const int error = file.Close())
        RaiseSystemError(error);
}

} // namespace filesystem
