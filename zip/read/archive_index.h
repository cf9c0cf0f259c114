#pragma once
// Opening an archive file for reading, shared by the index and the extraction.

#include "zip/format/directory.h"
#include "zip/os/os.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zip::reader {

struct OpenedArchive {
    os::Handle file;
    std::uint64_t size = 0;
};

// The archive file opened for reading; its directory is read by whoever needs it. Nothing when
// it cannot be opened or is no regular file.
std::optional<OpenedArchive> OpenArchive(const std::filesystem::path& archive);

// Exact reads of the archive, for the directory's reading.
ReadAt ReaderFor(os::HandleRef file);

} // namespace zip::reader
