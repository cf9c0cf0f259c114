#pragma once
// Reading ZIP archives: whether a file is one, its top-level items, and extracting chosen items
// into a folder. Names are decoded (UTF-8 flag, Unicode Path field, UTF-8, else CP932), put in
// NFC and checked before anything is written; entries that would escape the folder, clash or
// lie about their data are refused with a report while the rest extracts.

#include "zip/job_context.h"
#include "zip/name_list.h"
#include "zip/os/os.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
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

// Extracts the selected top-level items into destination, which exists. Reports progress, problems
// and password questions through ctx; throws JobFailure naming the archive or the file and the
// reason for what stops the whole job (unreadable archive, too little free space, a file that
// cannot be written), Cancelled when cancelled. No incomplete file is ever left under its final
// name. Everything is made below one handle of the destination: destinationFolder when given
// (a caller that holds the folder locked: the path must still name it, else the job ends with
// DestinationChanged), else one opened here at the start.
void ExtractArchive(const std::filesystem::path& archive, const TopLevelSelection& selection,
                    const std::filesystem::path& destination, JobContext& ctx,
                    os::HandleRef destinationFolder = {});

} // namespace zip
