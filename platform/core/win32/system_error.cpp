// The system's text for an error number on Win32. zip/os reports errno values (it maps Windows'
// errors to them); each goes back to the Windows error that stands for it, whose text the system
// gives in the user's language.
#include "platform/core/exceptions.h"

#include <windows.h>

#include <cerrno>
#include <cstring>

namespace core {

namespace {

DWORD WindowsErrorOf(int errorCode) {
    switch (errorCode) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case ENOTDIR:
        return ERROR_DIRECTORY;
    case EISDIR:
        return ERROR_ACCESS_DENIED; // what Windows answers when a folder is opened as a file
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
        return ERROR_INVALID_NAME;
    case EBUSY:
        return ERROR_SHARING_VIOLATION;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EIO:
        return ERROR_IO_DEVICE;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EMFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    default:
        return 0;
    }
}

} // namespace

String SystemErrorMessage(int errorCode) {
    if (const DWORD windowsError = WindowsErrorOf(errorCode)) {
        wchar_t* text = nullptr;
        const DWORD length = ::FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, windowsError, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        std::wstring result(text ? text : L"", length);
        if (text)
            ::LocalFree(text);
        while (!result.empty() && (result.back() == L'\n' || result.back() == L'\r'))
            result.pop_back();
        if (!result.empty())
            return String(reinterpret_cast<const char16_t*>(result.c_str()));
    }
    // The C library's text, for a number Windows has no error of its own for.
    return String::fromUtf8(std::strerror(errorCode));
}

} // namespace core
