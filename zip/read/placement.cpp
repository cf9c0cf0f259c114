#include "zip/read/placement.h"

#include "zip/format/dos_time.h"
#include "zip/io/temporary_name.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <unordered_map>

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

os::Result<OpenFolders::Folder> OpenFolders::Open(std::string_view path) {
    Folder from{nullptr, root_};
    if (path.empty())
        return {from, 0};
    // From the deepest folder on the path that is open, one step a folder below it.
    std::size_t begin = 0;
    for (std::size_t end = path.size();;) {
        if (Folder found = Find(path.substr(0, end)); found.held) {
            from = std::move(found);
            begin = end + 1;
            break;
        }
        const std::size_t slash = path.rfind('/', end - 1);
        if (slash == std::string_view::npos)
            break;
        end = slash;
    }
    while (begin < path.size()) {
        const std::size_t slash = std::min(path.find('/', begin), path.size());
        os::Result<os::Handle> next = os::OpenFolder(from.ref, path.substr(begin, slash - begin));
        if (!next)
            return {Folder(), next.error};
        from = Keep(path.substr(0, slash), std::move(next.value));
        begin = slash + 1;
    }
    return {from, 0};
}

OpenFolders::Folder OpenFolders::Find(std::string_view path) {
    std::lock_guard lock(mutex_);
    const auto it = kept_.find(path);
    if (it == kept_.end())
        return Folder();
    used_.splice(used_.begin(), used_, it->second.used);
    return {it->second.folder, it->second.folder->Ref()};
}

OpenFolders::Folder OpenFolders::Keep(std::string_view path, os::Handle opened) {
    auto folder = std::make_shared<const os::Handle>(std::move(opened));
    std::vector<std::shared_ptr<const os::Handle>> letGo; // closed once the lock is free
    std::lock_guard lock(mutex_);
    if (const auto it = kept_.find(path); it != kept_.end()) {
        // Another worker opened it meanwhile: one handle a folder.
        letGo.push_back(std::move(folder));
        used_.splice(used_.begin(), used_, it->second.used);
        return {it->second.folder, it->second.folder->Ref()};
    }
    used_.emplace_front(path);
    kept_.emplace(std::string_view(used_.front()), Kept{folder, used_.begin()});
    while (kept_.size() > std::max<std::size_t>(capacity_, 1)) {
        const auto last = kept_.find(std::string_view(used_.back()));
        letGo.push_back(std::move(last->second.folder));
        kept_.erase(last);
        used_.pop_back();
    }
    return {folder, folder->Ref()};
}

std::size_t FoldersKeptOpen() {
    return std::size_t(std::clamp<std::uint64_t>(os::HandlesAllowed() / 8, 16, 64));
}

FileRuns RunsByFolder(std::vector<Item*> files, unsigned workers) {
    constexpr std::uint64_t kAlone = 1u << 20; // a file this big is a run of its own
    constexpr std::size_t kRunFiles = 32;
    constexpr std::uint64_t kRunBytes = 1u << 20;
    const auto size = [](const Item* item) { return item->entry->uncompressedSize; };
    FileRuns runs;
    runs.files.reserve(files.size());
    const auto small = std::stable_partition(
        files.begin(), files.end(), [&](const Item* item) { return size(item) >= kAlone; });
    std::stable_sort(files.begin(), small,
                     [&](const Item* a, const Item* b) { return size(a) > size(b); });
    for (auto it = files.begin(); it != small; ++it) {
        runs.files.push_back(*it);
        runs.ends.push_back(runs.files.size());
    }
    // The rest by folder, the folders in the order they first come. Files mostly come folder by
    // folder: one that follows another of its folder needs no lookup.
    std::unordered_map<std::string_view, std::size_t> folderAt;
    std::vector<std::vector<Item*>> folders;
    std::string_view lastFolder;
    std::size_t last = 0;
    for (auto it = small; it != files.end(); ++it) {
        const std::string_view folder = (*it)->ParentPath();
        if (folders.empty() || folder != lastFolder) {
            const auto [at, added] = folderAt.try_emplace(folder, folders.size());
            if (added)
                folders.emplace_back();
            lastFolder = folder;
            last = at->second;
        }
        folders[last].push_back(*it);
    }
    // Each folder's runs: [first, end) of its files.
    using Span = std::pair<std::size_t, std::size_t>;
    std::vector<std::vector<Span>> spans(folders.size());
    std::size_t total = 0;
    for (std::size_t folder = 0; folder < folders.size(); ++folder) {
        const std::vector<Item*>& in = folders[folder];
        for (std::size_t next = 0; next < in.size();) {
            const std::size_t first = next;
            for (std::uint64_t bytes = 0; next < in.size() && next - first < kRunFiles; ++next) {
                if (next > first && bytes + size(in[next]) > kRunBytes)
                    break;
                bytes += size(in[next]);
            }
            spans[folder].emplace_back(first, next);
        }
        total += spans[folder].size();
    }
    // A folder with a big share of the runs would be left to every worker at once at the end, all
    // queuing on its lock: its runs are spread over the whole job instead. The others go as many
    // folders at a time as workers, a run from each in turn, a folder done making room for the
    // next.
    const std::size_t bigShare = std::max<std::size_t>(total / (2 * std::max(workers, 1u)), 1);
    struct Run {
        double at; // where in the job, from 0 to 1
        std::size_t folder;
        Span span;
    };
    std::vector<Run> order;
    order.reserve(total);
    std::vector<std::pair<std::size_t, std::size_t>> active; // folder, its next run
    std::size_t waiting = 0;
    for (;;) {
        while (active.size() < std::max(workers, 1u) && waiting < folders.size()) {
            const std::size_t folder = waiting++;
            if (spans[folder].size() <= bigShare)
                active.emplace_back(folder, 0);
        }
        if (active.empty())
            break;
        for (auto& [folder, next] : active)
            order.push_back({0, folder, spans[folder][next++]});
        std::erase_if(active, [&](const auto& at) { return at.second == spans[at.first].size(); });
    }
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i].at = (double(i) + 0.5) / double(order.size());
    for (std::size_t folder = 0; folder < folders.size(); ++folder)
        if (spans[folder].size() > bigShare)
            for (std::size_t k = 0; k < spans[folder].size(); ++k)
                order.push_back(
                    {(double(k) + 0.5) / double(spans[folder].size()), folder, spans[folder][k]});
    std::stable_sort(order.begin(), order.end(),
                     [](const Run& a, const Run& b) { return a.at < b.at; });
    for (const Run& run : order) {
        runs.files.insert(runs.files.end(),
                          folders[run.folder].begin() + std::ptrdiff_t(run.span.first),
                          folders[run.folder].begin() + std::ptrdiff_t(run.span.second));
        runs.ends.push_back(runs.files.size());
    }
    return runs;
}

void NewFile::Discard() {
    file.Reset();
    if (!temporary.empty())
        os::RemoveFile(folder, temporary);
}

int Placement::Reach(std::string_view path, FolderCache& cache) {
    if (cache.valid && cache.path == path)
        return 0;
    cache.valid = false;
    cache.folder = OpenFolders::Folder();
    cache.path = path;
    os::Result<OpenFolders::Folder> opened = folders_.Open(path);
    if (!opened)
        return opened.error;
    cache.folder = std::move(opened.value);
    cache.valid = true;
    return 0;
}

os::HandleRef Placement::ParentFolder(const Item& item, FolderCache& cache) {
    if (const int error = Reach(item.ParentPath(), cache))
        throw JobFailure(Problem(ProblemKind::CannotOpenFolder).Subject(cache.path).Error(error));
    return cache.folder.ref;
}

std::vector<std::optional<std::string_view>>
Placement::MakeFolders(const std::vector<std::string_view>& paths, WorkerPool& pool,
                       const std::function<void()>& checkCancel, std::vector<std::string>& made,
                       const std::function<void(std::size_t)>& afterLevel) {
    // Every folder once, with those above it that are not asked for, by depth.
    static constexpr std::size_t kNone = std::size_t(-1);
    struct Folder {
        std::string_view path;
        std::size_t parent = kNone; // kNone below the destination itself
        std::optional<std::string_view> blockedAt;
        bool made = false;
    };
    std::vector<Folder> all;
    std::vector<std::size_t> depthOf;
    std::unordered_map<std::string_view, std::size_t> indexOf;
    std::vector<std::vector<std::size_t>> levels;
    std::vector<std::string_view> missing; // above the path being added, the deepest first
    std::vector<std::size_t> asked;
    asked.reserve(paths.size());
    for (const std::string_view path : paths) {
        missing.clear();
        std::size_t parent = kNone;
        for (std::string_view at = path;;) {
            if (const auto it = indexOf.find(at); it != indexOf.end()) {
                parent = it->second;
                break;
            }
            missing.push_back(at);
            const std::size_t slash = at.rfind('/');
            if (slash == std::string_view::npos)
                break;
            at = at.substr(0, slash);
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            const std::size_t depth = parent == kNone ? 0 : depthOf[parent] + 1;
            all.push_back({*it, parent, std::nullopt, false});
            depthOf.push_back(depth);
            parent = all.size() - 1;
            indexOf.emplace(*it, parent);
            if (levels.size() <= depth)
                levels.resize(depth + 1);
            levels[depth].push_back(parent);
        }
        asked.push_back(parent);
    }

    // One folder, once its parent is made: blocked where its parent is, or where something else
    // stands at it or at its parent now.
    const auto makeOne = [&](Folder& folder, FolderCache& cache) {
        if (folder.parent != kNone && all[folder.parent].blockedAt) {
            folder.blockedAt = all[folder.parent].blockedAt;
            return;
        }
        const std::size_t slash = folder.path.rfind('/');
        const std::string_view parent =
            slash == std::string_view::npos ? std::string_view() : folder.path.substr(0, slash);
        const std::string_view name =
            slash == std::string_view::npos ? folder.path : folder.path.substr(slash + 1);
        const auto fail = [&](int error) {
            throw JobFailure(Problem(ProblemKind::CannotMakeFolder)
                                 .Subject(std::string(folder.path))
                                 .Error(error));
        };
        const auto blocks = [](int error) {
            return error == ENOTDIR || error == ELOOP || error == EEXIST;
        };
        if (const int error = Reach(parent, cache)) {
            if (!blocks(error))
                fail(error);
            folder.blockedAt = parent;
            return;
        }
        // Made first, looked at only when something stands there already: one call a folder
        // for a new tree. What stands there is opened without following a link.
        int error = os::MakeFolder(cache.folder.ref, name);
        if (error == 0) {
            folder.made = true;
            return;
        }
        if (error == EEXIST)
            error = os::OpenFolder(cache.folder.ref, name).error;
        if (error == 0)
            return;
        if (!blocks(error))
            fail(error);
        folder.blockedAt = folder.path;
    };

    constexpr std::size_t kChunk = 16; // folders a worker takes at once: mostly of one parent
    for (std::size_t depth = 0; depth < levels.size(); ++depth) {
        const std::vector<std::size_t>& level = levels[depth];
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        const auto work = [&] {
            FolderCache cache;
            try {
                for (std::size_t first;
                     !stop.load() && (first = next.fetch_add(kChunk)) < level.size();) {
                    checkCancel();
                    for (std::size_t i = first; i < std::min(level.size(), first + kChunk); ++i)
                        makeOne(all[level[i]], cache);
                }
            } catch (...) {
                stop.store(true);
                throw;
            }
        };
        const unsigned workers = unsigned(std::min<std::size_t>(
            std::max(pool.Threads(), 1u), (level.size() + kChunk - 1) / kChunk));
        std::exception_ptr error;
        try {
            // A level of one chunk is made here: a chain of folders thousands deep would
            // otherwise hand each of them to a worker and wait.
            if (workers <= 1) {
                work();
            } else {
                WorkerPool::Group group(pool);
                for (unsigned i = 0; i < workers; ++i)
                    group.Run(work);
                group.Wait();
            }
        } catch (...) {
            error = std::current_exception();
        }
        for (const std::size_t i : level)
            if (all[i].made)
                made.emplace_back(all[i].path);
        if (error)
            std::rethrow_exception(error);
        if (afterLevel)
            afterLevel(depth);
    }
    std::vector<std::optional<std::string_view>> blockedAt;
    blockedAt.reserve(asked.size());
    for (const std::size_t i : asked)
        blockedAt.push_back(all[i].blockedAt);
    return blockedAt;
}

NewFile Placement::Create(os::HandleRef folder, const Item& item) {
    // An unnamed file, linked in once complete, takes the folder's lock once instead of
    // twice (create, then rename), and leaves nothing behind when the process is killed; no one
    // sees it before it is named, so it is made with its mode. Where the file system cannot make
    // one, a private file under a temporary name is used and renamed.
    NewFile out;
    out.folder = folder;
    int error = 0;
    if (unnamedFiles_.load(std::memory_order_relaxed)) {
        os::Result<os::Handle> made =
            os::CreateUnnamed(folder, ModeFor(item.entry, Kind::File, umask_));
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
    // ModeFor has taken the umask's bits already but for the owner's, which the system takes
    // again at creation.
    const std::uint32_t mode = ModeFor(item.entry, Kind::File, umask_);
    if (!file.temporary.empty() || (mode & umask_) != 0)
        os::SetMode(file.file.Ref(), mode);
    if (const auto time = TimeFor(item.entry))
        os::SetTimes(file.file.Ref(), *time);
    // A late write error (a network file system writes out on close) shows on the close.
    if (!file.temporary.empty())
        if (const int error = file.file.Close())
            throw JobFailure(
                Problem(ProblemKind::CannotWrite).Subject(std::string(item.Path())).Error(error));
}

std::optional<Problem> Placement::Place(NewFile& file, const Item& item) {
    if (file.temporary.empty())
        return PlaceUnnamed(file.folder, file.file, item);
    return Rename(file.folder, file.temporary, item);
}

// Links the finished unnamed file under its name, then closes it: the link needs it open. A late
// write error on that close takes the name away again, so that no file stands whose writing
// failed. A name already there is replaced as rename would: the file is linked under a temporary
// name, closed, and renamed over it.
std::optional<Problem> Placement::PlaceUnnamed(os::HandleRef folder, os::Handle& file,
                                               const Item& item) {
    const auto closeAfter = [&](std::string_view name) {
        if (const int error = file.Close()) {
            os::RemoveFile(folder, name);
            throw JobFailure(
                Problem(ProblemKind::CannotWrite).Subject(std::string(item.Path())).Error(error));
        }
    };
    const std::string_view finalName = item.FinalName();
    int error = os::LinkUnnamed(file.Ref(), folder, finalName);
    if (error == 0) {
        closeAfter(finalName);
        return std::nullopt;
    }
    if (error == EEXIST) {
        const std::string temporary = TemporaryName();
        error = os::LinkUnnamed(file.Ref(), folder, temporary);
        if (error == 0) {
            closeAfter(temporary);
            return Rename(folder, temporary, item);
        }
    }
    if (error != EEXIST)
        unnamedFiles_.store(false, std::memory_order_relaxed); // the rest take names
    return Problem(ProblemKind::CannotPlace).Error(error);
}

std::optional<Problem> Placement::Rename(os::HandleRef folder, const std::string& temporary,
                                         const Item& item) {
    if (const int error = os::Rename(folder, temporary, folder, item.FinalName())) {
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
