#pragma once
// Writing ZIP archives: the items are added to the archive (its existing entries are kept, copied
// raw), compressed in parallel on every core, and the archive is replaced atomically.

#include "zip/job_context.h"
#include "zip/os/os.h"
#include "zip/write/source_items.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace zip {

struct WriterOptions {
    int level = 6;
    unsigned threads = 0; // compression tasks; 0: one for every worker of the job's pool
    // Given the new archive's file, already locked exclusively, right after it was renamed into
    // place, so that a caller holding the archive's lock keeps it across the replacement. Without
    // it the file is closed.
    std::function<void(os::Handle locked)> adoptReplacedArchive;
};

// Adds the items (folders with all they hold) to the archive. Items whose name is already in the
// archive replace that entry. What cannot go in (a file that cannot be read, or changed while it
// was read; a folder that cannot be listed; a special file; a link back into the picked folder
// or above it; a name or path no extractor could take) is left out and named with its reason in
// ctx's report, and the rest is archived. Throws JobFailure naming the file and the reason
// when the archive itself cannot be written, or Cancelled; then the archive stays as it was.
// The caller holds the archive's lock.
void WriteArchive(const std::filesystem::path& archive, const SourceItems& items, JobContext& ctx,
                  const WriterOptions& options = {});

// The name the new archive has beside the archive just before it replaces it, and all along on
// file systems without unnamed files: ".<archive name>.<16 hex>.tmp".
bool IsTemporaryFileOf(const std::filesystem::path& archive, const std::string& fileName);

} // namespace zip
