#pragma once
// Writing ZIP archives: the items are added to the archive (its existing entries are kept, copied
// raw), compressed in parallel on every core, and the archive is replaced atomically.

#include "platform/shell/job_context.h"

#include <filesystem>
#include <string>
#include <vector>

namespace shell {

struct SourceItem {
    std::filesystem::path path; // a file or a folder on disk
    std::string nameInArchive;  // its top-level name in the archive (UTF-8)
};

struct WriterOptions {
    int level = 6;
    unsigned threads = 0; // 0: every core
};

// Adds the items (folders with all they hold) to the archive. Throws core::Exception naming the
// file and the reason, or JobCancelled; on any failure the archive stays as it was.
void WriteArchive(const std::filesystem::path& archive, const std::vector<SourceItem>& items,
                  JobContext& ctx, const WriterOptions& options = {});

} // namespace shell
