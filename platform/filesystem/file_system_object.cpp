#include "platform/filesystem/file_system_object.h"

#include "platform/core/exceptions.h"
#include "platform/filesystem/files.h"
#include "platform/filesystem/path_lock.h"
#include "zip/os/os.h"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace filesystem {

namespace os = zip::os;

namespace {

// The owner's permission bits: read, write, and search for a folder.
constexpr std::uint32_t kOwnerWrite = 0200;
constexpr std::uint32_t kOwnerAll = 0700;

// A removal that failed: the item (full path) and the system's reason.
struct RemovalFailure {
    std::string item;
    bool isFolder;
    core::String reason;
    int error;
};

core::String DescribeFailure(const RemovalFailure& failure) {
    const core::String item = core::String::fromStdString(failure.item);
    return (failure.isFolder ? core::String("フォルダ \"%1\" を削除できません。%2")
                             : core::String("ファイル \"%1\" を削除できません。%2"))
        .arg(item, failure.reason);
}

HResult ResultFor(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
        return automation::kAccessDenied;
    case EBUSY:
        return static_cast<HResult>(0x800700AAu); // the resource is in use
    default:
        return automation::kFail;
    }
}

[[noreturn]] void Raise(std::string item, bool isFolder, int error) {
    throw RemovalFailure{std::move(item), isFolder, core::SystemErrorMessage(error), error};
}

std::string Delimiter() {
    return PathDelimiter().toStdString();
}

// The path in UTF-8 without trailing delimiters: "link/" would make the system follow the link.
std::string WithoutTrailingDelimiters(const core::String& given) {
    std::string path = given.toStdString();
    const char delimiter = Delimiter().back();
    while (path.size() > 1 && (path.back() == '/' || path.back() == delimiter))
        path.pop_back();
    return path;
}

std::string Join(const std::string& folder, const std::string& name) {
    const std::string delimiter = Delimiter();
    return folder.empty() || folder.ends_with(delimiter) ? folder + name
                                                         : folder + delimiter + name;
}

std::vector<std::string> ListNames(os::HandleRef folder, const std::string& path) {
    os::Result<std::vector<os::ListedName>> listed = os::List(folder);
    if (!listed)
        Raise(path, true, listed.error);
    std::vector<std::string> names;
    names.reserve(listed.value.size());
    for (os::ListedName& entry : listed.value)
        names.push_back(std::move(entry.name));
    return names;
}

// Gives the owner back what removing a folder's entries needs.
void MakeWritable(os::HandleRef folder, const std::string& path) {
    const os::Result<os::Info> info = os::InfoOf(folder);
    if (!info)
        Raise(path, true, info.error);
    if ((info.value.mode & kOwnerAll) != kOwnerAll)
        if (const int error = os::SetMode(folder, info.value.mode | kOwnerAll))
            Raise(path, true, error);
}

os::Handle OpenFolder(os::HandleRef parent, const std::string& name, const std::string& path,
                      bool force) {
    os::Result<os::Handle> opened = os::OpenFolder(parent, name, os::Follow::No);
    if (opened.error == EACCES && force) {
        // A folder without read permission: its owner's permissions first, then open it.
        if (const int error = os::SetModeAt(parent, name, kOwnerAll))
            Raise(path, true, error);
        opened = os::OpenFolder(parent, name, os::Follow::No);
    }
    if (!opened)
        Raise(path, true, opened.error);
    return std::move(opened.value);
}

void RemoveContents(os::HandleRef folder, const std::string& path, bool force);

// Removes the folder name of the open folder parent (HandleRef::Here(): name is a path), its
// contents first.
void RemoveFolder(os::HandleRef parent, const std::string& name, const std::string& path,
                  bool force) {
    {
        const os::Handle folder = OpenFolder(parent, name, path, force);
        RemoveContents(folder.Ref(), path, force);
    }
    if (const int error = os::RemoveFolder(parent, name); error != 0 && error != ENOENT)
        Raise(path, true, error);
}

// Removes the entry name of the open folder parent; a link is removed as a link.
void RemoveEntry(os::HandleRef parent, const std::string& name, const std::string& path,
                 bool force) {
    const os::Result<os::Info> info = os::InfoAt(parent, name, os::Follow::No);
    if (!info) {
        if (info.error == ENOENT)
            return;
        Raise(path, false, info.error);
    }
    if (info.value.type != os::Type::Folder) {
        if (!force && !(info.value.mode & kOwnerWrite) && info.value.type != os::Type::Link)
            Raise(path, false, EACCES);
        if (const int error = os::RemoveFile(parent, name); error != 0 && error != ENOENT)
            Raise(path, false, error);
        return;
    }
    RemoveFolder(parent, name, path, force);
}

void RemoveContents(os::HandleRef folder, const std::string& path, bool force) {
    const std::vector<std::string> names = ListNames(folder, path);
    if (names.empty())
        return;
    if (force)
        MakeWritable(folder, path);
    for (const std::string& name : names)
        RemoveEntry(folder, name, Join(path, name), force);
}

// Refuses a path that a job holds; otherwise holds it for the caller's removal.
std::optional<PathLock> LockForRemoval(const std::string& path, bool isFolder) {
    try {
        return PathLock::TryLock(os::PathFromText(path));
    } catch (const core::EInOutError& e) {
        throw RemovalFailure{path, isFolder, e.Message(), e.ErrorCode()};
    }
}

// What stands at the path itself (a link is not followed); none when nothing is there to remove.
std::optional<os::Info> InfoForRemoval(const std::string& path, bool isFolder) {
    const os::Result<os::Info> info = os::InfoAt(os::HandleRef::Here(), path, os::Follow::No);
    if (info)
        return info.value;
    if (info.error == ENOENT || info.error == ENOTDIR)
        return std::nullopt;
    Raise(path, isFolder, info.error);
}

} // namespace

HResult FileSystemObject::DeleteFolder(const core::String& folderSpec, bool force) {
    const std::string path = WithoutTrailingDelimiters(folderSpec);
    try {
        const std::optional<os::Info> info = InfoForRemoval(path, true);
        if (!info || info->type != os::Type::Folder)
            return automation::kOk;
        const std::optional<PathLock> lock = LockForRemoval(path, true);
        RemoveFolder(os::HandleRef::Here(), path, path, force);
        return automation::kOk;
    } catch (const RemovalFailure& failure) {
        return Fail(ResultFor(failure.error), DescribeFailure(failure));
    }
}

HResult FileSystemObject::DeleteFile(const core::String& fileSpec, bool force) {
    const std::string path = WithoutTrailingDelimiters(fileSpec);
    try {
        const std::optional<os::Info> info = InfoForRemoval(path, false);
        if (!info || info->type == os::Type::Folder)
            return automation::kOk;
        if (!force && !(info->mode & kOwnerWrite) && info->type != os::Type::Link)
            Raise(path, false, EACCES);
        const std::optional<PathLock> lock = LockForRemoval(path, false);
        if (const int error = os::RemoveFile(os::HandleRef::Here(), path);
            error != 0 && error != ENOENT)
            Raise(path, false, error);
        return automation::kOk;
    } catch (const RemovalFailure& failure) {
        return Fail(ResultFor(failure.error), DescribeFailure(failure));
    }
}

ComPtr<IFileSystem3> CreateFileSystemObject() {
    return ComPtr<IFileSystem3>(automation::MakeObject<FileSystemObject>());
}

} // namespace filesystem
