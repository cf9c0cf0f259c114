#pragma once
// What one write adds to an archive: items (a file or a folder with its top-level name) and whole
// listings of a folder, in order. The walk reads them and the writer takes them.

#include "zip/name_list.h"

#include <filesystem>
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

} // namespace zip
