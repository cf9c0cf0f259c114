#pragma once
// Writing ZIP archives: the items are added to the archive (its existing entries are kept, copied
// raw), compressed in parallel on every core, and the archive is replaced atomically.

#include "zip/job_context.h"
#include "zip/name_list.h"
#include "zip/os/os.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace zip {

struct SourceItem {
    std::filesystem::path path; // a file or a folder on disk
    std::string nameInArchive;  // its top-level name in the archive (UTF-8)
};

// A folder's listing taken whole: each name an item of the folder, of the same name in the archive.
struct SourceListing {
    std::filesystem::path folder;
    std::shared_ptr<const SortedNames> names;
};

// The items of one write, in order: items one by one, and listings, which cost their names rather
// than an item each.
class SourceItems {
public:
    using Part = std::variant<SourceItem, SourceListing>;
    SourceItems() = default;
    SourceItems(std::vector<SourceItem> items);
    SourceItems(std::initializer_list<SourceItem> items);
    void Add(Part part) { parts_.push_back(std::move(part)); }
    void Add(SourceItems other);
    const std::vector<Part>& Parts() const { return parts_; }

private:
    std::vector<Part> parts_;
};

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
