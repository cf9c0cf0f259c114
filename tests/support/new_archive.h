#pragma once
// Whether a writer is under way: the process holds the archive's new version open beside it, an
// unnamed file of that folder ("#<inode> (deleted)" in /proc), or a named one where the file
// system has no unnamed files.

#include "zip/write/archive_writer.h"

#include <QtGlobal>
#include <filesystem>
#include <string>

namespace support {

inline bool WritingNewArchive(const std::filesystem::path& archive, qint64 pid) {
    namespace fs = std::filesystem;
    const fs::path folder = archive.parent_path();
    const std::string unnamed = folder.string() + "/#";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        if (zip::IsTemporaryFileOf(archive, it->path().filename().string()))
            return true;
    fs::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
    for (; !ec && fds != fs::directory_iterator(); fds.increment(ec)) {
        std::error_code ignored;
        if (fs::read_symlink(fds->path(), ignored).string().rfind(unnamed, 0) == 0)
            return true;
    }
    return false;
}

} // namespace support
