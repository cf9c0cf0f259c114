#pragma once
// What the window's commands ask of the file system besides removal: the path delimiter, what
// stands at a path, folders made along a path, and a small file written under the path lock.
// One source over zip/os for both systems; paths are the toolkit's text, in the system's own
// spelling (the delimiter below).

#include "platform/core/string.h"

#include <cstdint>
#include <filesystem>
#include <span>

namespace filesystem {

// A path in the toolkit's text as the system layer's path, and back: UTF-8 between them on both
// systems, never the narrow code page Windows would read a std::string path in.
std::filesystem::path ToPath(const core::String& path);
core::String PathString(const std::filesystem::path& path);

// The system's path delimiter: "/", or "\" on Windows.
core::String PathDelimiter();

// True when a folder stands at the path, or a link to one.
bool DirectoryExists(const core::String& path);

// True when anything stands at the path: a file, a folder, or a link itself (never followed, so
// that a dangling link counts too).
bool SomethingAt(const core::String& path);

// Makes the folder at the path and every missing folder above it. True when a folder (or a link
// to one) stands at the path afterwards.
bool ForceDirectories(const core::String& path);

// Opens the file at the path, creating it when nothing stands there (following a link as an open
// does), locks it without waiting (PathLock), and only then cuts it down and writes content
// whole, then closes it: a file a job holds locked is never touched. Throws core::EInOutError
// whose message is the reason alone (the system's text for its error number, or BusyReason()
// with EBUSY for a held lock): the caller names the file in words of its own.
void WriteLockedFile(const core::String& path, std::span<const std::uint8_t> content);

} // namespace filesystem
