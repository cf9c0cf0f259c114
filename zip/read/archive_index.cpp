#include "zip/read/archive_index.h"

#include "zip/format/entry_names.h"
#include "zip/io/exact_io.h"

#include <algorithm>

namespace zip {

namespace reader {

// A failed read counts as bytes that are not there: the directory's reading then says which
// record is missing, as for a file that ends too early.
ReadAt ReaderFor(os::HandleRef file) {
    return [file](std::uint64_t offset, void* buffer, std::size_t size) {
        return ReadExactlyAt(file, offset, buffer, size).complete;
    };
}

std::optional<OpenedArchive> OpenArchive(const std::filesystem::path& archive) {
    // Opening never hangs, so that a FIFO given as the archive is only refused.
    os::Result<os::Handle> file =
        os::OpenForReading(os::HandleRef::Here(), os::PathText(archive), os::Follow::Yes);
    if (!file)
        return std::nullopt;
    const os::Result<os::Info> info = os::InfoOf(file.value.Ref());
    if (!info || info.value.type != os::Type::File)
        return std::nullopt;
    return OpenedArchive{std::move(file.value), info.value.size};
}

} // namespace reader

namespace {

class Index final : public ArchiveIndex {
public:
    void Add(const ZipEntry& entry) {
        const EntryPath path = ParseEntryPath(entry);
        if (path.problem)
            ++refused_;
        if (path.problem || path.components.empty())
            return;
        if (IsMacMetadata(path))
            return;
        const std::string& first = path.components.front();
        const bool folder = path.components.size() > 1 || path.isDirectory;
        items_.Add(first, folder);
    }
    void Done() { items_.Shrink(); }
    const ArchiveTopLevelItems& TopLevelItems() const override { return items_; }
    std::size_t RefusedEntries() const override { return refused_; }

private:
    ArchiveTopLevelItems items_;
    std::size_t refused_ = 0;
};

} // namespace

void ArchiveTopLevelItems::Add(std::string_view name, bool folder) {
    const auto [index, added] = names_.AddUnique(name);
    if (added)
        folders_.push_back(folder);
    else if (folder)
        folders_[index] = true;
}

void ArchiveTopLevelItems::Shrink() {
    names_.Shrink();
    folders_.shrink_to_fit();
}

TopLevelSelection::TopLevelSelection(std::initializer_list<std::string> names) {
    for (const std::string& name : names)
        Add(name);
}

void TopLevelSelection::Add(std::string_view name) {
    named_.AddUnique(name);
}

void TopLevelSelection::Add(std::shared_ptr<const NameList> names) {
    lists_.push_back(std::move(names));
}

void TopLevelSelection::Add(TopLevelSelection other) {
    for (std::size_t i = 0; i < other.named_.Size(); ++i)
        Add(other.named_[i]);
    for (auto& names : other.lists_)
        Add(std::move(names));
}

bool TopLevelSelection::Contains(std::string_view name) const {
    if (named_.Find(name))
        return true;
    return std::any_of(lists_.begin(), lists_.end(),
                       [&](const auto& names) { return names->Find(name).has_value(); });
}

std::shared_ptr<const ArchiveIndex> OpenArchiveIndex(const std::filesystem::path& archive) {
    auto opened = reader::OpenArchive(archive);
    if (!opened)
        return nullptr;
    auto index = std::make_shared<Index>();
    if (!VisitZipDirectory(
            reader::ReaderFor(opened->file.Ref()), opened->size,
            [&](const ZipDirectoryInfo&, const ZipEntry& entry) { index->Add(entry); }))
        return nullptr;
    index->Done();
    return index;
}

} // namespace zip
