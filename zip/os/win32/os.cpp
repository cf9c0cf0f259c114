// The engine's system calls on Windows: handles opened with NtCreateFile relative to a folder's
// handle (the Windows form of the *at() calls), never through a symbolic link or junction that
// stands at the name unless asked, positional I/O with OVERLAPPED offsets, and Win32 errors as
// errno values.

#include "zip/os/os.h"

// clang-format off
#include <windows.h>
#include <winternl.h>
#include <winioctl.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <limits>
#include <memory>
#include <string>

namespace zip::os {

namespace {

// --- Errors: one table from Win32 errors to errno, and the few NTSTATUS values that the
// system's own mapping makes too coarse (a folder where a file was expected is "access denied"
// there).

// Newer than the headers at hand.
constexpr DWORD kErrorDiskQuotaExceeded = 1295;
constexpr DWORD kErrorDirectoryNotSupported = 336;
constexpr DWORD kErrorStoppedOnSymlink = 681;

int ErrnoOfWin32(DWORD error) {
    switch (error) {
    case ERROR_SUCCESS:
        return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DELETE_PENDING: // being deleted: on POSIX it would be gone already
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_CANNOT_MAKE:
    case ERROR_NETWORK_ACCESS_DENIED:
        return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD:
        return EPERM;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kErrorDiskQuotaExceeded:
        return ENOSPC;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case kErrorDirectoryNotSupported:
        return EISDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
        return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
    case ERROR_NOT_A_REPARSE_POINT: // readlink of what is no link
    case ERROR_NO_UNICODE_TRANSLATION:
        return EINVAL;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_FILE_TOO_LARGE:
        return EFBIG;
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_PENDING:
        return EWOULDBLOCK;
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
    case kErrorStoppedOnSymlink:
        return ELOOP;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED:
        return EOPNOTSUPP;
    default:
        return EIO;
    }
}

constexpr NTSTATUS kObjectNameCollision = NTSTATUS(0xC0000035);
constexpr NTSTATUS kFileIsADirectory = NTSTATUS(0xC00000BA);
constexpr NTSTATUS kNotADirectory = NTSTATUS(0xC0000103);
constexpr NTSTATUS kStoppedOnSymlink = NTSTATUS(0x8000002D);
constexpr NTSTATUS kDeletePending = NTSTATUS(0xC0000056);
constexpr NTSTATUS kAccessDenied = NTSTATUS(0xC0000022);
constexpr NTSTATUS kInvalidParameter = NTSTATUS(0xC000000D);
constexpr NTSTATUS kNotImplemented = NTSTATUS(0xC0000002);
constexpr NTSTATUS kNotSupported = NTSTATUS(0xC00000BB);
constexpr NTSTATUS kInvalidInfoClass = NTSTATUS(0xC0000003);
constexpr NTSTATUS kCannotDelete = NTSTATUS(0xC0000121);

int ErrnoOfStatus(NTSTATUS status) {
    switch (status) {
    case kObjectNameCollision:
        return EEXIST;
    case kFileIsADirectory:
        return EISDIR;
    case kNotADirectory:
        return ENOTDIR;
    case kStoppedOnSymlink:
        return ELOOP;
    case kDeletePending:
        return ENOENT;
    default:
        return ErrnoOfWin32(::RtlNtStatusToDosError(status));
    }
}

int LastErrno() {
    return ErrnoOfWin32(::GetLastError());
}

template <class T> Result<T> Fail(int error) {
    return {T{}, error ? error : EIO};
}

// --- Names. UTF-8 in, UTF-16 to the system, with '/' as a separator as well as '\'.

bool Widen(std::string_view utf8, std::wstring& out) {
    out.clear();
    if (utf8.empty())
        return true;
    if (utf8.size() > INT_MAX)
        return false;
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                           int(utf8.size()), nullptr, 0);
    if (size <= 0)
        return false;
    out.resize(std::size_t(size));
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), out.data(),
                          size);
    for (wchar_t& c : out)
        if (c == L'/')
            c = L'\\';
    return true;
}

std::string Narrow(const wchar_t* text, std::size_t size) {
    if (size == 0 || size > INT_MAX)
        return {};
    const int bytes =
        ::WideCharToMultiByte(CP_UTF8, 0, text, int(size), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text, int(size), out.data(), bytes, nullptr, nullptr);
    return out;
}

bool IsHere(HandleRef h) {
    return h.Native() == nullptr;
}

// The name as the system takes it: below a folder, the relative name ("." is the folder itself,
// an empty name to the system); with HandleRef::Here(), the path made absolute in the NT form,
// through the \\?\ form so that no length limit of the Win32 layer applies.
int SystemName(HandleRef parent, std::string_view name, std::wstring& out) {
    std::wstring wide;
    if (!Widen(name, wide))
        return EINVAL;
    if (!IsHere(parent)) {
        std::size_t start = 0;
        while (wide.compare(start, 2, L".\\") == 0)
            start += 2;
        out = wide == L"." || start == wide.size() ? std::wstring() : wide.substr(start);
        return 0;
    }
    if (wide.empty())
        return ENOENT;
    if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\??\\", 0) == 0) {
        out = L"\\??\\" + wide.substr(4);
        return 0;
    }
    const DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return LastErrno();
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size)
        return length == 0 ? LastErrno() : ENAMETOOLONG;
    full.resize(length);
    if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0)
        out = L"\\??\\" + full.substr(4);
    else if (full.rfind(L"\\\\", 0) == 0)
        out = L"\\??\\UNC\\" + full.substr(2);
    else
        out = L"\\??\\" + full;
    return 0;
}

// --- Opening.

struct Open {
    ACCESS_MASK access = 0;
    ULONG disposition = FILE_OPEN;
    ULONG options = 0;
    ULONG attributes = 0;
    // A file that threads read or write at their own offsets side by side: a synchronous handle
    // would take one of their calls at a time.
    bool parallel = false;
};

// Every handle may read its attributes and, but for files opened for parallel I/O, is
// synchronous; every file may be read, written, renamed or removed by others meanwhile, as on
// POSIX.
Result<Handle> OpenAt(HandleRef parent, std::string_view name, const Open& how) {
    std::wstring systemName;
    if (const int error = SystemName(parent, name, systemName))
        return Fail<Handle>(error);
    if (systemName.size() * sizeof(wchar_t) > USHRT_MAX - sizeof(wchar_t))
        return Fail<Handle>(ENAMETOOLONG);
    UNICODE_STRING text;
    text.Buffer = systemName.data();
    text.Length = USHORT(systemName.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE,
                               IsHere(parent) ? nullptr : parent.Native(), nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    const NTSTATUS status = ::NtCreateFile(
        &handle, how.access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &object, &io, nullptr,
        how.attributes, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, how.disposition,
        how.options | (how.parallel ? 0 : FILE_SYNCHRONOUS_IO_NONALERT), nullptr, 0);
    if (status < 0)
        return Fail<Handle>(ErrnoOfStatus(status));
    return {Handle(handle), 0};
}

ULONG NoFollow(Follow follow) {
    return follow == Follow::No ? FILE_OPEN_REPARSE_POINT : 0;
}

// Whether an open object is a link: a reparse point that stands for another name (symbolic
// link, junction). Other reparse points (deduplicated or cloud files) are the files they hold.
bool IsLink(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag);
}

Result<FILE_ATTRIBUTE_TAG_INFO> AttributesOf(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info))
        return Fail<FILE_ATTRIBUTE_TAG_INFO>(LastErrno());
    return {info, 0};
}

// Opened without following a link, then refused when it is one: what NOFOLLOW does on POSIX.
Result<Handle> OpenNotLink(HandleRef parent, std::string_view name, Open how, Follow follow) {
    how.options |= NoFollow(follow);
    Result<Handle> opened = OpenAt(parent, name, how);
    if (!opened || follow == Follow::Yes)
        return opened;
    const Result<FILE_ATTRIBUTE_TAG_INFO> attributes = AttributesOf(opened.value.Native());
    if (!attributes)
        return Fail<Handle>(attributes.error);
    if (IsLink(attributes.value.FileAttributes, attributes.value.ReparseTag))
        return Fail<Handle>(ELOOP);
    return opened;
}

// --- Times: FILETIME counts 100 ns from 1601.

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kEpochOffset = 11644473600; // seconds from 1601 to 1970

Time TimeOfTicks(std::int64_t ticks) {
    std::int64_t seconds = ticks / kTicksPerSecond;
    std::int64_t rest = ticks % kTicksPerSecond;
    if (rest < 0) {
        rest += kTicksPerSecond;
        --seconds;
    }
    return {seconds - kEpochOffset, std::uint32_t(rest * 100)};
}

std::int64_t TicksOfTime(Time time) {
    return (time.seconds + kEpochOffset) * kTicksPerSecond + time.nanos / 100;
}

std::int64_t TicksOf(const FILETIME& t) {
    return std::int64_t(std::uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime);
}

Type TypeOf(DWORD attributes, DWORD tag) {
    if (IsLink(attributes, tag))
        return Type::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return Type::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return Type::Other;
    return Type::File;
}

// A POSIX mode made up from the attributes: read-only files lose their write bits.
std::uint32_t ModeOf(Type type, DWORD attributes) {
    switch (type) {
    case Type::Folder:
        return 0040755;
    case Type::Link:
        return 0120777;
    case Type::File:
        return (attributes & FILE_ATTRIBUTE_READONLY) ? 0100444 : 0100644;
    default:
        return 0;
    }
}

// Whether a call failed only because the system does not know the form with flags.
bool Unknown(NTSTATUS status) {
    return status == kNotImplemented || status == kInvalidInfoClass ||
           status == kInvalidParameter || status == kNotSupported;
}

NTSTATUS SetInformation(HANDLE handle, void* data, ULONG size, FILE_INFORMATION_CLASS kind) {
    IO_STATUS_BLOCK io{};
    return ::NtSetInformationFile(handle, &io, data, size, kind);
}

int SetBasic(HANDLE handle, const FILE_BASIC_INFO& basic) {
    FILE_BASIC_INFO copy = basic;
    return ::SetFileInformationByHandle(handle, FileBasicInfo, &copy, sizeof copy) ? 0
                                                                                   : LastErrno();
}

int SetTimesOf(HANDLE handle, Time modified) {
    FILE_BASIC_INFO basic{}; // zero: left as they are
    basic.LastWriteTime.QuadPart = TicksOfTime(modified);
    basic.LastAccessTime = basic.LastWriteTime;
    return SetBasic(handle, basic);
}

// An I/O at offset, told done by the calling thread's own event (ReadFile and WriteFile clear it
// as they start).
OVERLAPPED At(std::uint64_t offset) {
    thread_local const struct Event {
        HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ~Event() {
            if (handle)
                ::CloseHandle(handle);
        }
    } event;
    OVERLAPPED at{};
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    at.hEvent = event.handle;
    return at;
}

// The layout of FILE_RENAME_INFO whose first member is a set of flags in FileRenameInfoEx.
struct RenameInfo {
    DWORD flags; // ReplaceIfExists in its low byte for FileRenameInfo
    HANDLE rootDirectory;
    DWORD fileNameLength;
    WCHAR fileName[1];
};
// The classes of NtSetInformationFile: the forms with flags exist from Windows 10 on.
constexpr auto kFileRenameInformation = FILE_INFORMATION_CLASS(10);
constexpr auto kFileDispositionInformation = FILE_INFORMATION_CLASS(13);
constexpr auto kFileDispositionInformationEx = FILE_INFORMATION_CLASS(64);
constexpr auto kFileRenameInformationEx = FILE_INFORMATION_CLASS(65);
constexpr DWORD kRenameReplace = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
constexpr DWORD kRenameIgnoreReadOnly = 0x40;
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;

// The reparse data of a symbolic link or junction (ntifs.h, which user mode does not have).
struct ReparseData {
    ULONG tag;
    USHORT dataLength;
    USHORT reserved;
    USHORT substituteOffset;
    USHORT substituteLength;
    USHORT printOffset;
    USHORT printLength;
    // A symbolic link has ULONG flags here before its names; a junction's names start here.
};

} // namespace

HandleRef::HandleRef() noexcept : native_(INVALID_HANDLE_VALUE) {}

HandleRef HandleRef::Here() noexcept {
    return HandleRef(nullptr);
}

bool HandleRef::Valid() const noexcept {
    return native_ != INVALID_HANDLE_VALUE && native_ != nullptr;
}

void Handle::Reset(NativeHandle native) noexcept {
    if (ref_.Valid())
        ::CloseHandle(ref_.Native());
    ref_ = HandleRef(native);
}

int Handle::Close() noexcept {
    if (!ref_.Valid())
        return 0;
    return ::CloseHandle(Release()) ? 0 : LastErrno();
}

Result<Handle> OpenFolder(HandleRef parent, std::string_view name, Follow follow) {
    // With the right to set its times and attributes where the folder gives it, which the
    // extraction needs once the folder is filled; else to list it only.
    Open how{FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_WRITE_ATTRIBUTES, FILE_OPEN,
             FILE_DIRECTORY_FILE};
    Result<Handle> opened = OpenNotLink(parent, name, how, follow);
    if (opened.error != EACCES)
        return opened;
    how.access &= ~ACCESS_MASK(FILE_WRITE_ATTRIBUTES);
    return OpenNotLink(parent, name, how, follow);
}

Result<Handle> OpenFolderForLookups(HandleRef parent, std::string_view name) {
    return OpenAt(parent, name, {FILE_TRAVERSE, FILE_OPEN, FILE_DIRECTORY_FILE});
}

int MakeFolder(HandleRef parent, std::string_view name) {
    // The folder takes its parent's access rules, as every new one does on Windows.
    return OpenAt(parent, name, {0, FILE_CREATE, FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT})
        .error;
}

Result<Handle> OpenForReading(HandleRef parent, std::string_view name, Follow follow) {
    return OpenNotLink(parent, name, {GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, 0, true},
                       follow);
}

Result<Handle> CreateNew(HandleRef parent, std::string_view name, std::uint32_t mode) {
    const ULONG attributes = (mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    return OpenAt(parent, name,
                  {GENERIC_READ | GENERIC_WRITE | DELETE | FILE_WRITE_ATTRIBUTES, FILE_CREATE,
                   FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, attributes, true});
}

Result<Handle> OpenOrCreate(HandleRef parent, std::string_view name, std::uint32_t mode) {
    const ULONG attributes = (mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    return OpenAt(parent, name,
                  {GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, FILE_OPEN_IF,
                   FILE_NON_DIRECTORY_FILE, attributes, true});
}

// Windows has no file without a name: callers make one under a temporary name instead.
Result<Handle> CreateUnnamed(HandleRef, std::uint32_t) {
    return {Handle(), EOPNOTSUPP};
}

int LinkUnnamed(HandleRef, HandleRef, std::string_view) {
    return EOPNOTSUPP;
}

namespace {

// Gives the open file the name target below toFolder (the NT path itself with Here()).
NTSTATUS RenameOpen(HANDLE file, HandleRef toFolder, const std::wstring& target, bool replace) {
    const std::size_t bytes = target.size() * sizeof(wchar_t);
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[sizeof(RenameInfo) + bytes]());
    auto* info = reinterpret_cast<RenameInfo*>(buffer.get());
    info->rootDirectory = IsHere(toFolder) ? nullptr : toFolder.Native();
    info->fileNameLength = DWORD(bytes);
    std::memcpy(info->fileName, target.data(), bytes);
    const DWORD size = DWORD(sizeof(RenameInfo) + bytes);
    // POSIX semantics replace a file that is open elsewhere (the archive a job still reads);
    // older systems and other file systems know only the plain replacement.
    info->flags = (replace ? kRenameReplace | kRenameIgnoreReadOnly : 0) | kRenamePosixSemantics;
    NTSTATUS status = SetInformation(file, info, size, kFileRenameInformationEx);
    if (Unknown(status)) {
        info->flags = replace; // ReplaceIfExists
        status = SetInformation(file, info, size, kFileRenameInformation);
    }
    return status;
}

// Takes the open file's name away (at once with POSIX semantics, else when its last handle
// closes), its read-only attribute no obstacle, as unlink removes a file on POSIX.
int RemoveOpen(HANDLE handle, DWORD attributes) {
    DWORD flags = kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly;
    NTSTATUS status = SetInformation(handle, &flags, sizeof flags, kFileDispositionInformationEx);
    if (!Unknown(status))
        return status < 0 ? ErrnoOfStatus(status) : 0;
    BOOLEAN remove = TRUE;
    status = SetInformation(handle, &remove, sizeof remove, kFileDispositionInformation);
    if (status != kCannotDelete || !(attributes & FILE_ATTRIBUTE_READONLY))
        return status < 0 ? ErrnoOfStatus(status) : 0;
    FILE_BASIC_INFO basic{};
    const DWORD writable = attributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
    basic.FileAttributes = writable ? writable : FILE_ATTRIBUTE_NORMAL;
    if (const int cleared = SetBasic(handle, basic))
        return cleared;
    status = SetInformation(handle, &remove, sizeof remove, kFileDispositionInformation);
    if (status >= 0)
        return 0;
    basic.FileAttributes = attributes;
    SetBasic(handle, basic);
    return ErrnoOfStatus(status);
}

// A name no other file in the folder has, for a file that steps aside.
std::wstring AsideName() {
    static std::atomic<unsigned> counter{0};
    wchar_t text[64];
    std::swprintf(text, 64, L".replaced-%lx-%llx-%x", ::GetCurrentProcessId(),
                  static_cast<unsigned long long>(::GetTickCount64()), counter.fetch_add(1));
    return text;
}

} // namespace

int Rename(HandleRef fromFolder, std::string_view from, HandleRef toFolder, std::string_view to) {
    // The name itself moves: a link that stands at from is renamed, not followed.
    const Result<Handle> source =
        OpenAt(fromFolder, from, {DELETE, FILE_OPEN, FILE_OPEN_REPARSE_POINT});
    if (!source)
        return source.error;
    std::wstring target;
    if (const int error = SystemName(toFolder, to, target))
        return error;
    if (target.empty())
        return EINVAL;
    NTSTATUS status = RenameOpen(source.value.Native(), toFolder, target, true);
    if (status != kAccessDenied || IsHere(toFolder))
        return status < 0 ? ErrnoOfStatus(status) : 0;
    // Without POSIX semantics a file that is open elsewhere cannot be replaced, but it can be
    // renamed: it steps aside, the new one takes its name, and it is removed then (gone once
    // its last handle closes); it comes back when the new one cannot take the name.
    const Result<Handle> standing = OpenAt(toFolder, to,
                                           {DELETE | FILE_WRITE_ATTRIBUTES, FILE_OPEN,
                                            FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT});
    const Result<FILE_ATTRIBUTE_TAG_INFO> attributes =
        standing ? AttributesOf(standing.value.Native()) : Fail<FILE_ATTRIBUTE_TAG_INFO>(EACCES);
    if (!attributes || RenameOpen(standing.value.Native(), toFolder, AsideName(), false) < 0)
        return EACCES;
    status = RenameOpen(source.value.Native(), toFolder, target, false);
    if (status < 0) {
        RenameOpen(standing.value.Native(), toFolder, target, false);
        return ErrnoOfStatus(status);
    }
    RemoveOpen(standing.value.Native(), attributes.value.FileAttributes);
    return 0;
}

int RemoveFile(HandleRef folder, std::string_view name) {
    const Result<Handle> opened =
        OpenAt(folder, name, {DELETE | FILE_WRITE_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT});
    if (!opened)
        return opened.error;
    const Result<FILE_ATTRIBUTE_TAG_INFO> attributes = AttributesOf(opened.value.Native());
    if (!attributes)
        return attributes.error;
    const DWORD attributeBits = attributes.value.FileAttributes;
    if ((attributeBits & FILE_ATTRIBUTE_DIRECTORY) &&
        !IsLink(attributeBits, attributes.value.ReparseTag))
        return EISDIR; // a folder goes another way, as unlink refuses one
    return RemoveOpen(opened.value.Native(), attributeBits);
}

int RemoveFolder(HandleRef folder, std::string_view name) {
    // Opened as itself: a link or junction standing there is never removed as the folder.
    const Result<Handle> opened = OpenAt(
        folder, name,
        {DELETE | FILE_WRITE_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT | FILE_DIRECTORY_FILE});
    if (!opened)
        return opened.error;
    const Result<FILE_ATTRIBUTE_TAG_INFO> attributes = AttributesOf(opened.value.Native());
    if (!attributes)
        return attributes.error;
    if (IsLink(attributes.value.FileAttributes, attributes.value.ReparseTag))
        return ENOTDIR;
    // The system refuses to remove a folder that holds anything (ENOTEMPTY).
    return RemoveOpen(opened.value.Native(), attributes.value.FileAttributes);
}

int MakeLink(std::string_view target, HandleRef folder, std::string_view name) {
    std::wstring wideTarget, wideName;
    if (!Widen(target, wideTarget) || !Widen(name, wideName) || wideTarget.empty())
        return EINVAL;
    // Creating a link takes a path: the folder's own, from its handle.
    std::wstring path;
    if (IsHere(folder)) {
        path = wideName;
    } else {
        const DWORD size = ::GetFinalPathNameByHandleW(folder.Native(), nullptr, 0, 0);
        if (size == 0)
            return LastErrno();
        path.resize(size);
        const DWORD length = ::GetFinalPathNameByHandleW(folder.Native(), path.data(), size, 0);
        if (length == 0 || length >= size)
            return length == 0 ? LastErrno() : ENAMETOOLONG;
        path.resize(length);
        path += L'\\';
        path += wideName;
    }
    // A link to a folder must say so when it is made; a target that does not exist yet is
    // taken for a file.
    const Result<Info> standing =
        InfoAt(wideTarget[0] == L'\\' || (wideTarget.size() > 1 && wideTarget[1] == L':')
                   ? HandleRef::Here()
                   : folder,
               target, Follow::Yes);
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (standing && standing.value.type == Type::Folder)
        flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (!::CreateSymbolicLinkW(path.c_str(), wideTarget.c_str(), flags)) {
        const int error = LastErrno();
        // Systems before the unprivileged flag refuse it as a parameter.
        if (error != EINVAL ||
            !::CreateSymbolicLinkW(path.c_str(), wideTarget.c_str(),
                                   flags & ~DWORD(SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)))
            return error == EINVAL ? LastErrno() : error;
    }
    // Made where the folder's handle is, and a link: a call that claims success and makes
    // nothing (as some emulations do) is no link made.
    const Result<Info> made = InfoAt(folder, name, Follow::No);
    return made && made.value.type == Type::Link ? 0 : EPERM;
}

Result<std::string> ReadLink(HandleRef folder, std::string_view name) {
    const Result<Handle> opened = OpenAt(folder, name, {0, FILE_OPEN, FILE_OPEN_REPARSE_POINT});
    if (!opened)
        return Fail<std::string>(opened.error);
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[MAXIMUM_REPARSE_DATA_BUFFER_SIZE]);
    DWORD got = 0;
    if (!::DeviceIoControl(opened.value.Native(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.get(),
                           MAXIMUM_REPARSE_DATA_BUFFER_SIZE, &got, nullptr))
        return Fail<std::string>(LastErrno());
    if (got < sizeof(ReparseData))
        return Fail<std::string>(EINVAL);
    ReparseData data;
    std::memcpy(&data, buffer.get(), sizeof data);
    std::size_t names = sizeof(ReparseData);
    if (data.tag == IO_REPARSE_TAG_SYMLINK)
        names += sizeof(ULONG);
    else if (data.tag != IO_REPARSE_TAG_MOUNT_POINT)
        return Fail<std::string>(EINVAL);
    // The name as the user wrote it, else the system's form of it without its \??\ prefix.
    std::size_t offset = data.printOffset, length = data.printLength;
    if (length == 0) {
        offset = data.substituteOffset;
        length = data.substituteLength;
    }
    if (names + offset + length > got || length % sizeof(wchar_t) != 0)
        return Fail<std::string>(EINVAL);
    std::wstring text(length / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), buffer.get() + names + offset, length);
    if (text.rfind(L"\\??\\", 0) == 0)
        text.erase(0, 4);
    std::string target = Narrow(text.data(), text.size());
    for (char& c : target)
        if (c == '\\')
            c = '/';
    return {std::move(target), 0};
}

Result<Info> InfoAt(HandleRef folder, std::string_view name, Follow follow) {
    const Result<Handle> opened = OpenAt(folder, name, {0, FILE_OPEN, NoFollow(follow)});
    if (!opened)
        return Fail<Info>(opened.error);
    return InfoOf(opened.value.Ref());
}

int SetLinkTimes(HandleRef folder, std::string_view name, Time modified) {
    const Result<Handle> opened =
        OpenAt(folder, name, {FILE_WRITE_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT});
    if (!opened)
        return opened.error;
    return SetTimesOf(opened.value.Native(), modified);
}

int SetModeAt(HandleRef folder, std::string_view name, std::uint32_t mode) {
    const Result<Handle> opened = OpenNotLink(folder, name, {FILE_WRITE_ATTRIBUTES}, Follow::No);
    if (!opened)
        return opened.error == ELOOP ? EOPNOTSUPP : opened.error;
    return SetMode(opened.value.Ref(), mode);
}

Result<std::vector<ListedName>> List(HandleRef folder) {
    constexpr DWORD kBufferSize = 64 * 1024;
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kBufferSize]);
    Result<std::vector<ListedName>> listed;
    // From the start each time, whatever an earlier listing of the handle left.
    FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(folder.Native(), kind, buffer.get(), kBufferSize)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_NO_MORE_FILES)
                listed.error = ErrnoOfWin32(error);
            return listed;
        }
        kind = FileFullDirectoryInfo;
        for (std::size_t at = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer.get() + at);
            const std::size_t units = entry->FileNameLength / sizeof(wchar_t);
            const bool dots =
                (units == 1 && entry->FileName[0] == L'.') ||
                (units == 2 && entry->FileName[0] == L'.' && entry->FileName[1] == L'.');
            if (!dots) {
                // For a reparse point the listing gives its tag where the EA size would be.
                listed.value.push_back(
                    {Narrow(entry->FileName, units), TypeOf(entry->FileAttributes, entry->EaSize)});
            }
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
}

Result<Info> InfoOf(HandleRef handle) {
    BY_HANDLE_FILE_INFORMATION file{};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandle(handle.Native(), &file) ||
        !::GetFileInformationByHandleEx(handle.Native(), FileBasicInfo, &basic, sizeof basic))
        return Fail<Info>(LastErrno());
    DWORD tag = 0;
    if (file.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        const Result<FILE_ATTRIBUTE_TAG_INFO> attributes = AttributesOf(handle.Native());
        if (!attributes)
            return Fail<Info>(attributes.error);
        tag = attributes.value.ReparseTag;
    }
    Info info;
    info.type = TypeOf(file.dwFileAttributes, tag);
    info.size =
        info.type == Type::File ? std::uint64_t(file.nFileSizeHigh) << 32 | file.nFileSizeLow : 0;
    info.modified = TimeOfTicks(TicksOf(file.ftLastWriteTime));
    info.changed = TimeOfTicks(basic.ChangeTime.QuadPart);
    info.id = {file.dwVolumeSerialNumber,
               std::uint64_t(file.nFileIndexHigh) << 32 | file.nFileIndexLow};
    info.mode = ModeOf(info.type, file.dwFileAttributes);
    info.links = file.nNumberOfLinks;
    return {info, 0};
}

Result<std::size_t> ReadAt(HandleRef file, std::uint64_t offset, void* buffer, std::size_t size) {
    OVERLAPPED at = At(offset);
    DWORD got = 0;
    const DWORD asked = DWORD(std::min<std::size_t>(size, 1u << 30));
    if ((::ReadFile(file.Native(), buffer, asked, nullptr, &at) ||
         ::GetLastError() == ERROR_IO_PENDING) &&
        ::GetOverlappedResult(file.Native(), &at, &got, TRUE))
        return {got, 0};
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF)
        return {0, 0};
    return Fail<std::size_t>(ErrnoOfWin32(error));
}

Result<std::size_t> WriteAt(HandleRef file, std::uint64_t offset, const void* data,
                            std::size_t size) {
    OVERLAPPED at = At(offset);
    DWORD put = 0;
    const DWORD asked = DWORD(std::min<std::size_t>(size, 1u << 30));
    if (!(::WriteFile(file.Native(), data, asked, nullptr, &at) ||
          ::GetLastError() == ERROR_IO_PENDING) ||
        !::GetOverlappedResult(file.Native(), &at, &put, TRUE))
        return Fail<std::size_t>(LastErrno());
    if (put == 0 && size != 0)
        return Fail<std::size_t>(ENOSPC);
    return {put, 0};
}

int Truncate(HandleRef file, std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = std::int64_t(size);
    return ::SetFileInformationByHandle(file.Native(), FileEndOfFileInfo, &end, sizeof end)
               ? 0
               : LastErrno();
}

int Sync(HandleRef handle) {
    if (::FlushFileBuffers(handle.Native()))
        return 0;
    const int error = LastErrno();
    // A folder's handle cannot be flushed (it is not open for writing): NTFS logs the changes
    // of its names in its own journal.
    const Result<FILE_ATTRIBUTE_TAG_INFO> attributes = AttributesOf(handle.Native());
    if (attributes && (attributes.value.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return 0;
    return error;
}

int SyncData(HandleRef file) {
    return Sync(file);
}

void StartWriteBack(HandleRef, std::uint64_t, std::uint64_t) {
    // No such hint on Windows: the cache manager writes behind on its own.
}

int DropWritten(HandleRef, std::uint64_t, std::uint64_t) {
    // No way to drop a range from the cache short of unbuffered handles: the cache manager's
    // own write-behind and trimming are left to it.
    return 0;
}

int SetMode(HandleRef handle, std::uint32_t mode) {
    // Of the permission bits, Windows keeps one thing, for files: whether they may be written.
    const Result<FILE_ATTRIBUTE_TAG_INFO> attributes = AttributesOf(handle.Native());
    if (!attributes)
        return attributes.error;
    const DWORD now = attributes.value.FileAttributes;
    if (now & FILE_ATTRIBUTE_DIRECTORY)
        return 0;
    const DWORD wanted =
        (mode & 0222) ? now & ~DWORD(FILE_ATTRIBUTE_READONLY) : now | FILE_ATTRIBUTE_READONLY;
    if (wanted == now)
        return 0;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = wanted ? wanted : FILE_ATTRIBUTE_NORMAL;
    return SetBasic(handle.Native(), basic);
}

int SetTimes(HandleRef handle, Time modified) {
    return SetTimesOf(handle.Native(), modified);
}

int TryLockExclusive(HandleRef file) {
    // Windows' locks are mandatory: one on the data would stop every other reader. The lock is
    // on one byte far past any data, so that it excludes other lockers only, as flock does.
    OVERLAPPED at = At(0x7FFFFFFF'FFFFFFFE);
    if (::LockFileEx(file.Native(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                     &at))
        return 0;
    return LastErrno();
}

Result<Handle> TryLockFolder(HandleRef folder) {
    const Result<Info> info = InfoOf(folder);
    if (!info)
        return Fail<Handle>(info.error);
    if (info.value.type != Type::Folder)
        return Fail<Handle>(ENOTDIR);
    // Not a mutex: a thread may take one twice, and a second lock in the same program must be
    // refused as one from another.
    wchar_t name[80];
    std::swprintf(name, sizeof name / sizeof name[0], L"Local\\zip-folder-lock-%llx-%llx",
                  static_cast<unsigned long long>(info.value.id.device),
                  static_cast<unsigned long long>(info.value.id.inode));
    Handle semaphore(::CreateSemaphoreW(nullptr, 1, 1, name));
    if (!semaphore.Native())
        return Fail<Handle>(LastErrno());
    if (::WaitForSingleObject(semaphore.Native(), 0) != WAIT_OBJECT_0)
        return Fail<Handle>(EWOULDBLOCK);
    return {std::move(semaphore), 0};
}

Result<Handle> Duplicate(HandleRef handle) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle.Native(), ::GetCurrentProcess(), &copy, 0,
                           FALSE, DUPLICATE_SAME_ACCESS))
        return Fail<Handle>(LastErrno());
    return {Handle(copy), 0};
}

Result<std::uint64_t> FreeSpace(HandleRef folder) {
    // By the handle, with the caller's quota, as GetDiskFreeSpaceExW says for a path.
    struct {
        LARGE_INTEGER totalUnits;
        LARGE_INTEGER callerAvailableUnits;
        LARGE_INTEGER actualAvailableUnits;
        ULONG sectorsPerUnit;
        ULONG bytesPerSector;
    } size{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = ::NtQueryVolumeInformationFile(
        folder.Native(), &io, &size, sizeof size, FS_INFORMATION_CLASS(7)); // FileFsFullSize
    if (status < 0)
        return Fail<std::uint64_t>(ErrnoOfStatus(status));
    return {std::uint64_t(size.callerAvailableUnits.QuadPart) * size.sectorsPerUnit *
                size.bytesPerSector,
            0};
}

std::string PathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path PathFromText(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::size_t SystemPathLength(const std::filesystem::path& path) {
    // The long form: the full path after \\?\ (\\?\UNC\ for a share).
    const std::wstring& text = path.native();
    if (text.rfind(L"\\\\?\\", 0) == 0)
        return text.size();
    std::wstring full = text;
    if (const DWORD size = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr)) {
        std::wstring buffer(size, L'\0');
        const DWORD length = ::GetFullPathNameW(text.c_str(), size, buffer.data(), nullptr);
        if (length > 0 && length < size) {
            buffer.resize(length);
            full = std::move(buffer);
        }
    }
    if (full.rfind(L"\\\\", 0) == 0)
        return full.size() - 2 + 8;
    return full.size() + 4;
}

std::vector<std::string> Arguments(int argc, char** argv) {
    // argv is in the code page, which has no room for most names: the wide command line has them.
    int count = 0;
    const std::unique_ptr<LPWSTR, HLOCAL (*)(HLOCAL)> wide(
        ::CommandLineToArgvW(::GetCommandLineW(), &count), ::LocalFree);
    std::vector<std::string> out;
    if (!wide || count != argc) {
        out.assign(argv, argv + argc);
        return out;
    }
    for (int i = 0; i < count; ++i)
        out.push_back(Narrow(wide.get()[i], std::wcslen(wide.get()[i])));
    return out;
}

std::uint64_t MemoryOneAllocationMayTake() {
    std::uint64_t allows = std::numeric_limits<std::uint64_t>::max();
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (::GlobalMemoryStatusEx(&status)) {
        allows = std::min<std::uint64_t>(allows, status.ullTotalPhys / 2);
        allows = std::min<std::uint64_t>(allows, status.ullTotalVirtual / 2);
    }
    return allows;
}

std::uint64_t HandlesAllowed() {
    return std::uint64_t(1) << 24; // the kernel's limit of handles in one process
}

void ReturnFreeMemory() noexcept {} // the heap gives whole free regions back itself

std::uint32_t CreationMask() {
    return 0; // Windows has no umask: new files take their folder's access rules
}

void Wipe(void* data, std::size_t size) noexcept {
    ::SecureZeroMemory(data, size);
}

} // namespace zip::os
