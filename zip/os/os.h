#pragma once
// What the engine asks of the system, one interface for POSIX (zip/os/posix) and Windows
// (zip/os/win32). Files and folders are handles, never numbers or paths kept around: whatever a
// job makes or opens below a folder is reached from that folder's handle, one component at a
// time, so that a folder swapped for a link meanwhile is never followed. Names are UTF-8.
// Failures are errno values (Windows' errors are mapped to them), so that one error model
// serves both systems.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zip::os {

#ifdef _WIN32
using NativeHandle = void*; // HANDLE
#else
using NativeHandle = int;
#endif

// What a call gave, or the errno of why it failed.
template <class T> struct Result {
    T value{};
    int error = 0;
    explicit operator bool() const noexcept { return error == 0; }
};

// A handle borrowed from its owner; valid while the owner holds it. Here() stands for the
// process's current folder, so that a name given with it is a path, relative or absolute.
class HandleRef {
public:
    HandleRef() noexcept;
    explicit HandleRef(NativeHandle native) noexcept : native_(native) {}
    static HandleRef Here() noexcept;
    NativeHandle Native() const noexcept { return native_; }
    bool Valid() const noexcept;
    bool operator==(const HandleRef& other) const noexcept { return native_ == other.native_; }

private:
    NativeHandle native_;
};

// The one owner of an open file or folder: closed when its owner goes, moved but never copied.
class Handle {
public:
    Handle() noexcept = default;
    explicit Handle(NativeHandle native) noexcept : ref_(native) {}
    ~Handle() { Reset(); }
    Handle(Handle&& other) noexcept : ref_(other.Release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HandleRef Ref() const noexcept { return ref_; }
    NativeHandle Native() const noexcept { return ref_.Native(); }
    bool Valid() const noexcept { return ref_.Valid(); }
    // Hands the handle over; nothing is closed here any more.
    NativeHandle Release() noexcept { return std::exchange(ref_, HandleRef()).Native(); }
    // Closes the one held (its close error is nobody's business here) and holds native instead.
    void Reset(NativeHandle native) noexcept;
    void Reset() noexcept { Reset(HandleRef().Native()); }
    // Closes it and says how the close went: a late write error shows only there (0: none).
    int Close() noexcept;

private:
    HandleRef ref_;
};

// The longest path the system's calls take, in bytes with the final NUL.
#ifdef _WIN32
inline constexpr std::size_t kMaxPath = 32768;
#else
inline constexpr std::size_t kMaxPath = 4096;
#endif

enum class Type : std::uint8_t { Unknown, File, Folder, Link, Other };

// What tells two files apart on one machine: the device (volume) and the inode (file index).
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator<(const FileId& o) const {
        return device != o.device ? device < o.device : inode < o.inode;
    }
    bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
};

struct Time {
    std::int64_t seconds = 0; // since 1970, UTC
    std::uint32_t nanos = 0;
    bool operator==(const Time&) const = default;
};

struct Info {
    Type type = Type::Unknown;
    std::uint64_t size = 0;
    Time modified;
    Time changed; // the inode's (or the file record's) change: any change to the file moves it
    FileId id;
    std::uint32_t mode = 0;  // POSIX mode, type bits included; made up from attributes on Windows
    std::uint64_t links = 0; // hard links; 0 once deleted
};

enum class Follow : std::uint8_t { No, Yes };

// --- Files and folders below a folder. name is one component ("." is the folder itself), or,
// with HandleRef::Here(), a path. With Follow::No a link that stands at name is never followed
// (ELOOP or ENOTDIR, or the link itself where the call is about it).

// A folder, for listing and for reaching what lies below it.
Result<Handle> OpenFolder(HandleRef parent, std::string_view name, Follow follow = Follow::No);
// A folder only to look names up in (needs no right to list it where the system allows).
Result<Handle> OpenFolderForLookups(HandleRef parent, std::string_view name);
int MakeFolder(HandleRef parent, std::string_view name);
// An existing file, to read; never hangs on a FIFO and never becomes a controlling terminal.
Result<Handle> OpenForReading(HandleRef parent, std::string_view name, Follow follow = Follow::No);
// A new file, to write and read; fails with EEXIST when name exists (a link too).
Result<Handle> CreateNew(HandleRef parent, std::string_view name, std::uint32_t mode = 0666);
// The file at name, to write and read, made when nothing stands there; never cut down (whoever
// writes it may still be at work: lock it first). A link at name is followed, as an open does.
Result<Handle> OpenOrCreate(HandleRef parent, std::string_view name, std::uint32_t mode = 0666);
// A file with no name yet in folder (EOPNOTSUPP, EISDIR or EINVAL where the file system cannot
// make one): whatever happens to the process, nothing is left behind.
Result<Handle> CreateUnnamed(HandleRef folder, std::uint32_t mode = 0600);
// Gives an unnamed file its name; EEXIST when name exists.
int LinkUnnamed(HandleRef file, HandleRef folder, std::string_view name);
// Renames from over to, replacing a file that stands there.
int Rename(HandleRef fromFolder, std::string_view from, HandleRef toFolder, std::string_view to);
int RemoveFile(HandleRef folder, std::string_view name);
// Removes the folder name when it is empty (ENOTEMPTY or EEXIST when it holds anything).
int RemoveFolder(HandleRef folder, std::string_view name);
int MakeLink(std::string_view target, HandleRef folder, std::string_view name);
// A link's target; name may be a relative path through real folders.
Result<std::string> ReadLink(HandleRef folder, std::string_view name);
// What stands at name; name may be a relative path through real folders.
Result<Info> InfoAt(HandleRef folder, std::string_view name, Follow follow);
// Access and modification times of the link itself at name.
int SetLinkTimes(HandleRef folder, std::string_view name, Time modified);
// The permission bits of what stands at name without opening it (a folder its owner may not read
// can still be given its rights back); a link is never followed (EOPNOTSUPP for the link).
int SetModeAt(HandleRef folder, std::string_view name, std::uint32_t mode);

struct ListedName {
    std::string name;
    Type type = Type::Unknown; // Unknown where the listing does not say
};
// The names in an open folder, but for "." and "..", in the order the system gives them.
Result<std::vector<ListedName>> List(HandleRef folder);

// --- An open file or folder.
Result<Info> InfoOf(HandleRef handle);
// One read at offset of up to size bytes, retried when interrupted: 0 at the end of the file.
// Never moves the file's position, so threads may share the handle.
Result<std::size_t> ReadAt(HandleRef file, std::uint64_t offset, void* buffer, std::size_t size);
// One write at offset of up to size bytes, retried when interrupted; a write that stores nothing
// fails with ENOSPC.
Result<std::size_t> WriteAt(HandleRef file, std::uint64_t offset, const void* data,
                            std::size_t size);
int Truncate(HandleRef file, std::uint64_t size);
// Everything written so far on the disk (Sync: the file's metadata too).
int Sync(HandleRef handle);
int SyncData(HandleRef file);
// Starts writing a range to the disk without waiting for it; a hint, where the system has one.
void StartWriteBack(HandleRef file, std::uint64_t offset, std::uint64_t size);
// Waits until a written range is on the disk, then lets the system's cache drop its pages, so
// that a big file written once takes no more of the cache than the stretch still being written.
// The error the disk gave for the range (0: none, and where the system has no such call).
int DropWritten(HandleRef file, std::uint64_t offset, std::uint64_t size);
// The permission bits of mode (and on Windows the read-only attribute they imply).
int SetMode(HandleRef handle, std::uint32_t mode);
// Access and modification times.
int SetTimes(HandleRef handle, Time modified);
// An exclusive lock on the whole file without waiting: EWOULDBLOCK when another holds one.
int TryLockExclusive(HandleRef file);
// An exclusive lock on an open folder without waiting, held while the returned handle lives:
// EWOULDBLOCK when another holds one. POSIX: the folder's own lock through a duplicate of its
// handle (so it ends once both are closed). Windows, where a folder takes no byte-range lock: a
// semaphore of one, named by the folder's identity in the session's namespace; it goes with the
// last handle to it, so that a holder that dies frees it.
Result<Handle> TryLockFolder(HandleRef folder);
Result<Handle> Duplicate(HandleRef handle);
// Bytes an unprivileged user may still write on the folder's file system.
Result<std::uint64_t> FreeSpace(HandleRef folder);

// --- Paths.
// A path's text in UTF-8, and the path of a UTF-8 text: std::filesystem's own narrow strings are
// in the system's code page on Windows.
std::string PathText(const std::filesystem::path& path);
std::filesystem::path PathFromText(std::string_view utf8);
// A path's length as the system's limits count it: bytes here, UTF-16 units of its long form
// ("\\?\" included) on Windows.
std::size_t SystemPathLength(const std::filesystem::path& path);

// --- The process.
// The most memory one allocation may be given: half of the machine's memory and of the process's
// address-space and data limits.
std::uint64_t MemoryOneAllocationMayTake();
// The program's arguments in UTF-8 (on Windows as the user typed them, not in the code page).
std::vector<std::string> Arguments(int argc, char** argv);
// How many handles the process may hold open at once (the descriptor limit here; Windows' own
// limit per process is far above what a job holds).
std::uint64_t HandlesAllowed();
// Gives the system back the free memory the allocator keeps in its pools, that of every thread's
// pool too: after many threads built what one thread copies together and frees.
void ReturnFreeMemory() noexcept;
// The permission bits that new files lose (the umask), read without changing it.
std::uint32_t CreationMask();
// Overwrites secrets so that the compiler cannot leave the wiping out.
void Wipe(void* data, std::size_t size) noexcept;

} // namespace zip::os
