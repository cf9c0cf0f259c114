#include "zip/read/placement.h"

#include "zip/format/dos_time.h"
#include "zip/io/temporary_name.h"

#include <algorithm>
#include <cerrno>

namespace zip::reader {

namespace {

// The folder name in folder, opened without following a link; made when missing and create is
// set (made: whether this call made it).
os::Result<os::Handle> OpenFolderStep(os::HandleRef folder, const std::string& name, bool create,
                                      bool* made = nullptr) {
    os::Result<os::Handle> next = os::OpenFolder(folder, name);
    if (next.error == ENOENT && create) {
        const int error = os::MakeFolder(folder, name);
        if (error != 0 && error != EEXIST)
            return {os::Handle(), error};
        if (made)
            *made = error == 0;
        next = os::OpenFolder(folder, name);
    }
    return next;
}

} // namespace

std::uint32_t ModeFor(const EntryFields* entry, Kind kind, std::uint32_t umaskBits) {
    const bool dir = kind == Kind::Directory;
    const std::uint32_t owner = dir ? 0500 : 0400; // the owner reads, and opens a folder
    if (entry && (entry->Host() == 3 || entry->Host() == 19) && (entry->UnixMode() & 07777))
        return (entry->UnixMode() & 0777 & ~umaskBits) | owner;
    std::uint32_t mode = (dir ? 0777 : 0666) & ~umaskBits;
    if (entry && !dir && (entry->DosAttributes() & 0x01))
        mode &= ~std::uint32_t(0222);
    return mode | owner;
}

std::optional<os::Time> TimeFor(const EntryFields* entry) {
    if (!entry)
        return std::nullopt;
    if (entry->hasMtime)
        return os::Time{entry->mtime, entry->mtimeNanos};
    if (const auto seconds = DosTimeToUnix(entry->dosDate, entry->dosTime))
        return os::Time{*seconds, 0};
    return std::nullopt;
}

os::Result<os::Handle> OpenFolder(os::HandleRef root, std::string_view path, bool create) {
    os::Result<os::Handle> current = os::OpenFolder(root, ".");
    std::string name;
    while (current && !path.empty()) {
        const std::size_t slash = path.find('/');
        name.assign(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        current = OpenFolderStep(current.value.Ref(), name, create);
    }
    return current;
}

os::Result<os::HandleRef> FolderChain::Open(std::string_view path, bool create,
                                            std::vector<std::string>* made) {
    while (!held_.empty() && !Within(path, held_.back().path))
        held_.pop_back();
    if (!held_.empty() && held_.back().path.size() == path.size())
        return {held_.back().folder.Ref(), 0};
    os::HandleRef folder = held_.empty() ? root_ : held_.back().folder.Ref();
    std::size_t begin = held_.empty() ? 0 : held_.back().path.size() + 1;
    std::string name;
    while (begin < path.size()) {
        const std::size_t slash = std::min(path.find('/', begin), path.size());
        name.assign(path.substr(begin, slash - begin));
        bool madeHere = false;
        os::Result<os::Handle> next = OpenFolderStep(folder, name, create, &madeHere);
        if (madeHere && made)
            made->emplace_back(path.substr(0, slash));
        if (!next)
            return {os::HandleRef(), next.error};
        // Handles are few: past kHeld the shallowest goes, to be reopened if needed.
        if (held_.size() == kHeld)
            held_.pop_front();
        held_.push_back({path.substr(0, slash), std::move(next.value)});
        folder = held_.back().folder.Ref();
        begin = slash + 1;
    }
    return {folder, 0};
}

std::string TemporaryName() {
    return std::string(".~").append(RandomHex16()).append(".part");
}

void NewFile::Discard() {
    file.Reset();
    if (!temporary.empty())
        os::RemoveFile(folder, temporary);
}

os::HandleRef Placement::ParentFolder(const Item& item, FolderCache& cache) const {
    const std::string_view parent = item.ParentPath();
    if (!cache.valid || cache.path != parent) {
        os::Result<os::Handle> opened = OpenFolder(root_, parent, false);
        cache.folder = std::move(opened.value);
        cache.path = parent;
        cache.valid = bool(opened);
        if (!cache.valid)
            throw JobFailure(
                Problem(ProblemKind::CannotOpenFolder).Subject(cache.path).Error(opened.error));
    }
    return cache.folder.Ref();
}

NewFile Placement::Create(os::HandleRef folder, const Item& item) {
    // An unnamed file, linked in once complete, takes the folder's lock once instead of
    // twice (create, then rename), and leaves nothing behind when the process is killed.
    // Where the file system cannot make one, a temporary name is used and renamed.
    NewFile out;
    out.folder = folder;
    int error = 0;
    if (unnamedFiles_.load(std::memory_order_relaxed)) {
        os::Result<os::Handle> made = os::CreateUnnamed(folder);
        out.file = std::move(made.value);
        error = made.error;
        if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL)
            unnamedFiles_.store(false, std::memory_order_relaxed);
    }
    if (!out.file.Valid() && !unnamedFiles_.load(std::memory_order_relaxed)) {
        out.temporary = TemporaryName();
        os::Result<os::Handle> made = os::CreateNew(folder, out.temporary, 0600);
        out.file = std::move(made.value);
        error = made.error;
    }
    if (!out.file.Valid())
        throw JobFailure(
            Problem(ProblemKind::CannotWrite).Subject(std::string(item.Path())).Error(error));
    return out;
}

void Placement::Complete(NewFile& file, const Item& item) const {
    os::SetMode(file.file.Ref(), ModeFor(item.entry, Kind::File, umask_));
    if (const auto time = TimeFor(item.entry))
        os::SetTimes(file.file.Ref(), *time);
    // Closing a duplicate reports a late write error (a network file system flushes
    // on every close) while the unnamed file is still open to be linked.
    int error = 0;
    if (file.temporary.empty()) {
        os::Result<os::Handle> duplicate = os::Duplicate(file.file.Ref());
        error = duplicate ? duplicate.value.Close() : duplicate.error;
    } else {
        error = file.file.Close();
    }
    if (error != 0)
        throw JobFailure(
            Problem(ProblemKind::CannotWrite).Subject(std::string(item.Path())).Error(error));
}

std::optional<Problem> Placement::Place(NewFile& file, const Item& item) {
    if (file.temporary.empty())
        return PlaceUnnamed(file.folder, file.file, item);
    return Rename(file.folder, file.temporary, item);
}

// Links the finished unnamed file under its name. A name already there is replaced as
// rename would: the file is linked under a temporary name and renamed over it.
std::optional<Problem> Placement::PlaceUnnamed(os::HandleRef folder, const os::Handle& file,
                                               const Item& item) {
    const std::string finalName(item.FinalName());
    int error = os::LinkUnnamed(file.Ref(), folder, finalName);
    if (error == 0)
        return std::nullopt;
    if (error == EEXIST) {
        const std::string temporary = TemporaryName();
        error = os::LinkUnnamed(file.Ref(), folder, temporary);
        if (error == 0)
            return Rename(folder, temporary, item);
    }
    if (error != EEXIST)
        unnamedFiles_.store(false, std::memory_order_relaxed); // the rest take names
    return Problem(ProblemKind::CannotPlace).Error(error);
}

std::optional<Problem> Placement::Rename(os::HandleRef folder, const std::string& temporary,
                                         const Item& item) {
    const std::string finalName(item.FinalName());
    if (const int error = os::Rename(folder, temporary, folder, finalName)) {
        os::RemoveFile(folder, temporary);
        return Problem(ProblemKind::CannotPlace).Error(error);
    }
    return std::nullopt;
}

std::optional<Problem> Placement::MakeLink(os::HandleRef folder, const Item& item,
                                           const std::string& target) const {
    const std::string temporary = TemporaryName();
    if (const int error = os::MakeLink(target, folder, temporary))
        return Problem(ProblemKind::CannotMakeLink).Error(error);
    if (const auto time = TimeFor(item.entry))
        os::SetLinkTimes(folder, temporary, *time);
    return Rename(folder, temporary, item);
}

// Modes and times of folders are set once their contents are in place, each folder after
// everything below it (the items' order backwards), so that a read-only folder or a
// folder's time is not changed by what follows.
void Placement::FinishFolders(const std::vector<Item*>& folders) const {
    FolderChain chain(root_);
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const Item* folder = *it;
        const os::Result<os::HandleRef> opened = chain.Open(folder->Path(), false);
        if (!opened)
            continue;
        if (const auto time = TimeFor(folder->entry))
            os::SetTimes(opened.value, *time);
        os::SetMode(opened.value, ModeFor(folder->entry, Kind::Directory, umask_));
    }
}

// A chain of such links longer than the kernel would follow, or one that comes back to itself,
// counts as leading outside.
LinkAt StandingLinks::At(const std::string& path, int depth) {
    const os::Result<os::Info> info = os::InfoAt(root_, path, os::Follow::No);
    if (!info || info.value.type != os::Type::Link)
        return LinkAt::None;
    constexpr int kMaxFollowed = 40; // MAXSYMLINKS
    auto [known, added] = known_.emplace(path, LinkAt::Escaping);
    if (!added || depth >= kMaxFollowed)
        return known->second;
    const os::Result<std::string> target = os::ReadLink(root_, path);
    if (!target || target.value.empty() || target.value.size() >= kMaxLinkTarget)
        return LinkAt::Escaping;
    const bool escapes = CheckLinkTarget(path, target.value, [&](const std::string& inner) {
                             return At(inner, depth + 1);
                         }).has_value();
    return known_[path] = escapes ? LinkAt::Escaping : LinkAt::Link;
}

} // namespace zip::reader
