#include "platform/filesystem/trash.h"

#include "platform/core/exceptions.h"
#include "platform/filesystem/path_lock.h"

#include <QByteArray>
#include <QFile>
#include <QUrl>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <stdio.h> // renameat2
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace filesystem {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// A trash folder (holding files/ and info/) and, for a file system's own trash, its top folder:
// the records there name the item relative to it, so the trash stays right wherever the file
// system is mounted next time.
struct TrashFolder {
    std::string root;
    std::string topdir; // empty: the home trash, whose records name the item absolutely
};

std::string Parent(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string Under(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string DataHome() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && dataHome[0] == '/')
        return dataHome;
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/share";
    return {};
}

// The file system of the path, or of its nearest folder that exists.
std::optional<dev_t> DeviceOfNearest(std::string path) {
    for (;;) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            return st.st_dev;
        if (errno != ENOENT || path == "/")
            return std::nullopt;
        path = Parent(path);
    }
}

// Makes the folder when missing (for the user alone); true when a real folder of the user's,
// not a link, stands there on the given file system.
bool OwnFolder(const std::string& path, dev_t device) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           st.st_dev == device;
}

bool UsableTrash(const std::string& root, dev_t device) {
    return OwnFolder(root, device) && OwnFolder(root + "/files", device) &&
           OwnFolder(root + "/info", device);
}

// Makes the folders down to path that are missing, as any program's data folder is made.
bool MakeFolders(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (path == "/" || !MakeFolders(Parent(path)))
        return false;
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// The home trash, for an item on the file system it lies on (found before anything is made, so
// that it is never made for an item elsewhere).
bool OnTheHomeFileSystem(const std::string& dataHome, dev_t device) {
    const std::optional<dev_t> homeDevice = DeviceOfNearest(dataHome);
    return homeDevice && *homeDevice == device;
}

std::optional<TrashFolder> HomeTrash(const std::string& dataHome, dev_t device) {
    const std::string root = dataHome + "/Trash";
    if (!MakeFolders(dataHome) || !UsableTrash(root, device))
        return std::nullopt;
    return TrashFolder{root, {}};
}

// The top folder of the file system that holds folder (a real path): the last one up the way
// that is still on it.
std::string TopDirectory(std::string folder, dev_t device) {
    while (folder != "/") {
        const std::string parent = Parent(folder);
        struct stat st {};
        if (::stat(parent.c_str(), &st) != 0 || st.st_dev != device)
            break;
        folder = parent;
    }
    return folder;
}

std::optional<TrashFolder> TopdirTrash(const std::string& topdir, dev_t device) {
    const std::string uid = std::to_string(::getuid());
    // A shared trash counts only as the administrator made it: a real folder with the sticky bit,
    // so that no other user can take away or replace the user's own folder in it.
    const std::string shared = Under(topdir, ".Trash");
    struct stat st {};
    if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) &&
        UsableTrash(shared + "/" + uid, device))
        return TrashFolder{shared + "/" + uid, topdir};
    const std::string own = Under(topdir, ".Trash-" + uid);
    if (UsableTrash(own, device))
        return TrashFolder{own, topdir};
    return std::nullopt;
}

std::string DeletionDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

enum class Placed { Moved, NameTaken, Failed };

// One attempt under one name: the record first, made exclusively (it claims the name among all
// who trash here), then the item moved in without replacing anything. A failed move takes its
// record away again.
Placed PlaceAs(const TrashFolder& trash, const std::string& item, const std::string& name,
               const std::string& record) {
    const std::string info = trash.root + "/info/" + name + ".trashinfo";
    const std::string target = trash.root + "/files/" + name;
    {
        Descriptor fd(
            ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0)
            return errno == EEXIST ? Placed::NameTaken : Placed::Failed;
        if (!WriteAll(fd.get(), record) || ::fsync(fd.get()) != 0) {
            ::unlink(info.c_str());
            return Placed::Failed;
        }
    }
    int moved = ::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system that cannot move without replacing: the record holds the name, so only
        // an item left there without one can stand in the way.
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) {
            ::unlink(info.c_str());
            return Placed::NameTaken;
        }
        moved = ::rename(item.c_str(), target.c_str());
    }
    if (moved == 0)
        return Placed::Moved;
    const int error = errno;
    ::unlink(info.c_str());
    // An item left in files/ without its record still holds its name.
    return error == EEXIST || error == ENOTEMPTY ? Placed::NameTaken : Placed::Failed;
}

bool PutInto(const TrashFolder& trash, const std::string& item, const std::string& name) {
    const std::string named = trash.topdir.empty()
                                  ? item
                                  : item.substr(trash.topdir == "/" ? 1 : trash.topdir.size() + 1);
    const QByteArray encoded = QUrl::toPercentEncoding(QByteArray::fromStdString(named), "/");
    const std::string record =
        "[Trash Info]\nPath=" + encoded.toStdString() + "\nDeletionDate=" + DeletionDate() + "\n";
    constexpr int kNames = 10000;
    for (int n = 1; n <= kNames; ++n) {
        const std::string candidate = n == 1 ? name : name + "." + std::to_string(n);
        switch (PlaceAs(trash, item, candidate, record)) {
        case Placed::Moved:
            return true;
        case Placed::Failed:
            return false;
        case Placed::NameTaken:
            break;
        }
    }
    return false;
}

} // namespace

bool MoveToTrash(const QString& path) {
    std::string given = QFile::encodeName(path).toStdString();
    while (given.size() > 1 && given.back() == '/')
        given.pop_back();
    const std::size_t slash = given.find_last_of('/');
    const std::string name = slash == std::string::npos ? given : given.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return false;
    // The item's own folder with its links resolved: that is where it lives, and where it goes
    // back to.
    char resolved[PATH_MAX];
    if (!::realpath(slash == std::string::npos ? "." : Parent(given).c_str(), resolved))
        return false;
    const std::string folder = resolved;
    const std::string item = Under(folder, name);

    struct stat folderStatus {
    }, itemStatus{};
    if (::lstat(item.c_str(), &itemStatus) != 0 || ::stat(folder.c_str(), &folderStatus) != 0)
        return false;
    // A folder that is a mount point cannot be moved off its own file system.
    if (itemStatus.st_dev != folderStatus.st_dev)
        return false;
    const dev_t device = folderStatus.st_dev;

    std::optional<PathLock> lock;
    try {
        lock = PathLock::TryLock(item);
    } catch (const core::EInOutError&) {
        return false; // a job holds it: the removal refuses it with the reason
    }
    // An item on the home file system has the home trash only: a trash at that file system's top
    // is for the items of the other file systems, which the home trash cannot take.
    const std::string dataHome = DataHome();
    const std::optional<TrashFolder> trash =
        !dataHome.empty() && OnTheHomeFileSystem(dataHome, device)
            ? HomeTrash(dataHome, device)
            : TopdirTrash(TopDirectory(folder, device), device);
    return trash && PutInto(*trash, item, name);
}

} // namespace filesystem
