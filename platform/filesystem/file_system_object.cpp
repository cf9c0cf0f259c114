#include "platform/filesystem/file_system_object.h"

#include "platform/core/exceptions.h"
#include "platform/filesystem/path_lock.h"

#include <QFile>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace filesystem {

namespace {

// A removal that failed: the item (full path) and the system's reason.
struct RemovalFailure {
    std::string item;
    bool isFolder;
    QString reason;
    int error;
};

QString DescribeFailure(const RemovalFailure& failure) {
    const QString item = QFile::decodeName(failure.item.c_str());
    return (failure.isFolder ? QStringLiteral("フォルダ \"%1\" を削除できません。%2")
                             : QStringLiteral("ファイル \"%1\" を削除できません。%2"))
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

// The path without trailing separators: "link/" would make the system follow the link.
std::string WithoutTrailingSeparators(const QString& given) {
    std::string path = QFile::encodeName(given).toStdString();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string Join(const std::string& folder, const char* name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + '/' + name;
}

std::vector<std::string> ListNames(int dirFd, const std::string& path) {
    const int listFd = ::dup(dirFd);
    if (listFd < 0)
        Raise(path, true, errno);
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        const int error = errno;
        ::close(listFd);
        Raise(path, true, error);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        Raise(path, true, error);
    return names;
}

// Gives the owner back what removing a folder's entries needs.
void MakeWritable(int dirFd, const std::string& path) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0)
        Raise(path, true, errno);
    constexpr mode_t needed = S_IRWXU;
    if ((st.st_mode & needed) != needed && ::fchmod(dirFd, st.st_mode | needed) != 0)
        Raise(path, true, errno);
}

int OpenFolder(int parentFd, const char* name, const std::string& path, bool force) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parentFd, name, flags);
    if (fd < 0 && errno == EACCES && force) {
        // A folder without read permission: its owner's permissions first, then open it.
        if (::fchmodat(parentFd, name, S_IRWXU, 0) != 0)
            Raise(path, true, errno);
        fd = ::openat(parentFd, name, flags);
    }
    if (fd < 0)
        Raise(path, true, errno);
    return fd;
}

void RemoveContents(int dirFd, const std::string& path, bool force);

// Removes the folder name of the open folder parentFd (AT_FDCWD: name is a path), its contents
// first.
void RemoveFolder(int parentFd, const char* name, const std::string& path, bool force) {
    const int fd = OpenFolder(parentFd, name, path, force);
    try {
        RemoveContents(fd, path, force);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        Raise(path, true, errno);
}

// Removes the entry name of the open folder parentFd; a link is removed as a link.
void RemoveEntry(int parentFd, const char* name, const std::string& path, bool force) {
    struct stat st {};
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        Raise(path, false, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (!force && !(st.st_mode & S_IWUSR) && !S_ISLNK(st.st_mode))
            Raise(path, false, EACCES);
        if (::unlinkat(parentFd, name, 0) != 0 && errno != ENOENT)
            Raise(path, false, errno);
        return;
    }
    RemoveFolder(parentFd, name, path, force);
}

void RemoveContents(int dirFd, const std::string& path, bool force) {
    const std::vector<std::string> names = ListNames(dirFd, path);
    if (names.empty())
        return;
    if (force)
        MakeWritable(dirFd, path);
    for (const std::string& name : names)
        RemoveEntry(dirFd, name.c_str(), Join(path, name.c_str()), force);
}

// Refuses a path that a job holds; otherwise holds it for the caller's removal.
std::optional<PathLock> LockForRemoval(const std::string& path, bool isFolder) {
    try {
        return PathLock::TryLock(path);
    } catch (const core::EInOutError& e) {
        throw RemovalFailure{path, isFolder, e.Message(), e.ErrorCode()};
    }
}

// The path's own status (a link is not followed); none when nothing is there to remove.
std::optional<struct stat> StatForRemoval(const std::string& path, bool isFolder) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return st;
    if (errno == ENOENT || errno == ENOTDIR)
        return std::nullopt;
    Raise(path, isFolder, errno);
}

} // namespace

HResult FileSystemObject::DeleteFolder(const QString& folderSpec, bool force) {
    const std::string path = WithoutTrailingSeparators(folderSpec);
    try {
        const std::optional<struct stat> st = StatForRemoval(path, true);
        if (!st)
            return automation::kOk;
        if (!S_ISDIR(st->st_mode))
            return automation::kOk;
        const std::optional<PathLock> lock = LockForRemoval(path, true);
        RemoveFolder(AT_FDCWD, path.c_str(), path, force);
        return automation::kOk;
    } catch (const RemovalFailure& failure) {
        return Fail(ResultFor(failure.error), DescribeFailure(failure));
    }
}

HResult FileSystemObject::DeleteFile(const QString& fileSpec, bool force) {
    const std::string path = WithoutTrailingSeparators(fileSpec);
    try {
        const std::optional<struct stat> st = StatForRemoval(path, false);
        if (!st)
            return automation::kOk;
        if (S_ISDIR(st->st_mode))
            return automation::kOk;
        if (!force && !(st->st_mode & S_IWUSR) && !S_ISLNK(st->st_mode))
            Raise(path, false, EACCES);
        const std::optional<PathLock> lock = LockForRemoval(path, false);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            Raise(path, false, errno);
        return automation::kOk;
    } catch (const RemovalFailure& failure) {
        return Fail(ResultFor(failure.error), DescribeFailure(failure));
    }
}

ComPtr<IFileSystem3> CreateFileSystemObject() {
    return ComPtr<IFileSystem3>(automation::MakeObject<FileSystemObject>());
}

} // namespace filesystem
