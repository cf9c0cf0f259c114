#pragma once
// Reading ZIP archives: whether a file is one, its top-level items, and extracting chosen items
// into a folder. Names are decoded (UTF-8 flag, Unicode Path field, UTF-8, else CP932), put in
// NFC and checked before anything is written; entries that would escape the folder, clash or
// lie about their data are refused with a report while the rest extracts.

#include "platform/shell/job_context.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace shell {

struct ArchiveTopLevelItem {
    std::string name; // decoded UTF-8, NFC, no separator
    bool isFolder = false;
};

// An opened archive's central directory. Cheap to keep; holds no open file.
class ArchiveIndex {
public:
    virtual ~ArchiveIndex() = default;
    // Top-level entries, implied folders included, Mac metadata (__MACOSX/, .DS_Store) left out.
    virtual std::vector<ArchiveTopLevelItem> TopLevelItems() const = 0;
    // Entries left out of the items for a name no extraction takes (empty, "..", control
    // characters, too long, ...); an extraction reports each of them.
    virtual std::size_t RefusedEntries() const = 0;
};

// The archive's index, or null when the file is not a readable ZIP archive (not a ZIP, truncated,
// one part of a split archive). Throws only for failures of the system (out of memory).
std::shared_ptr<const ArchiveIndex> OpenArchiveIndex(const std::filesystem::path& archive);

// Extracts the named top-level items (all of them when topLevelNames is empty) into destination,
// which exists. Reports progress, problems and password questions through ctx; throws
// core::Exception naming the archive or the file and the reason for what stops the whole job
// (unreadable archive, too little free space, a file that cannot be written), JobCancelled when
// cancelled. No incomplete file is ever left under its final name.
void ExtractArchive(const std::filesystem::path& archive,
                    const std::vector<std::string>& topLevelNames,
                    const std::filesystem::path& destination, JobContext& ctx);

} // namespace shell
