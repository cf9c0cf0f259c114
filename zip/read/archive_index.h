#pragma once
// An archive's index: whether a file is a readable ZIP archive, and its top-level items, read
// from its central directory; the selection of those items an extraction takes; and the opening
// of the archive's file that the index and the extraction share.

#include "zip/format/directory.h"
#include "zip/name_list.h"
#include "zip/os/os.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zip {

struct ArchiveTopLevelItem {
    std::string name; // decoded UTF-8, NFC, no separator
    bool isFolder = false;
};

// An archive's top-level items in the order the directory first names them: a few bytes each
// beside the name, however many there are. Read one by one, each is made as it is read.
class ArchiveTopLevelItems {
public:
    const NameList& Names() const { return names_; } // Find is quick
    bool IsFolder(std::size_t i) const { return folders_[i]; }
    // An entry's top-level name: a folder when any entry under that name makes it one.
    void Add(std::string_view name, bool folder);
    void Shrink();

    std::size_t size() const { return names_.Size(); }
    bool empty() const { return size() == 0; }
    ArchiveTopLevelItem operator[](std::size_t i) const {
        return {std::string(names_[i]), IsFolder(i)};
    }
    ArchiveTopLevelItem front() const { return (*this)[0]; }
    class Iterator {
    public:
        Iterator(const ArchiveTopLevelItems& items, std::size_t i) : items_(&items), i_(i) {}
        ArchiveTopLevelItem operator*() const { return (*items_)[i_]; }
        Iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return i_ != other.i_; }

    private:
        const ArchiveTopLevelItems* items_;
        std::size_t i_;
    };
    Iterator begin() const { return {*this, 0}; }
    Iterator end() const { return {*this, size()}; }

private:
    NameList names_;
    std::vector<bool> folders_;
};

// An opened archive's central directory. Cheap to keep; holds no open file.
class ArchiveIndex {
public:
    virtual ~ArchiveIndex() = default;
    // Top-level entries, implied folders included, the Finder's files (IsMacMetadata) left out.
    virtual const ArchiveTopLevelItems& TopLevelItems() const = 0;
    // Entries left out of the items for a name no extraction takes (empty, "..", control
    // characters, too long, ...); an extraction reports each of them.
    virtual std::size_t RefusedEntries() const = 0;
};

// The top-level items an extraction takes: some named one by one, and whole lists of names (an
// index's TopLevelItems, shared rather than copied). Nothing named at all: every item but Mac
// metadata.
class TopLevelSelection {
public:
    TopLevelSelection() = default;
    TopLevelSelection(std::initializer_list<std::string> names);
    void Add(std::string_view name);
    void Add(std::shared_ptr<const NameList> names);
    void Add(TopLevelSelection other);
    bool Everything() const { return named_.Size() == 0 && lists_.empty(); }
    bool Contains(std::string_view name) const;

private:
    NameList named_;
    std::vector<std::shared_ptr<const NameList>> lists_;
};

// The archive's index, or null when the file is not a readable ZIP archive (not a ZIP, truncated,
// one part of a split archive). Throws only for failures of the system (out of memory).
std::shared_ptr<const ArchiveIndex> OpenArchiveIndex(const std::filesystem::path& archive);

} // namespace zip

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
