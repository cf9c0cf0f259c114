#include "zip/write/source_walk.h"

#include "zip/format/entry_names.h"
#include "zip/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <variant>

namespace zip::writer {

namespace fs = std::filesystem;

void ReportSkipped(JobContext& ctx, std::string_view path, Problem problem) {
    ctx.Report(std::move(problem.Subject(std::string(path))));
}

std::optional<Problem> NameProblem(std::string_view component) {
    if (!IsValidUtf8(component))
        return Problem(ProblemKind::SourceNameNotUtf8);
    for (const char c : component) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || u < 0x20 || u == 0x7f)
            return Problem(ProblemKind::SourceNameHasBackslashOrControl);
    }
    return std::nullopt;
}

namespace {

// What looking up one name of a listing found: errno, or 0 and what stands there (a link as
// itself).
struct LookedUp {
    int error = 0;
    os::Info info;
};

constexpr std::size_t kLookUpWindow = 1024; // names of a listing looked up at once, ahead

// A folder's listing: its names sorted, each with the type the listing gave it, and what looking
// up the first window of them found when that was done ahead (else empty).
struct Listing {
    using Name = os::ListedName;
    int error = 0; // errno of opening or reading the folder
    os::Handle folder;
    FileId id;
    std::vector<Name> names; // sorted
    std::vector<LookedUp> found;
};

// The folder leaf of parent, opened and listed: never through a link unless follow says so.
Listing ReadListing(os::HandleRef parent, std::string_view leaf, os::Follow follow) {
    Listing listing;
    os::Result<os::Handle> opened = os::OpenFolder(parent, leaf, follow);
    if (!opened) {
        listing.error = opened.error;
        return listing;
    }
    listing.folder = std::move(opened.value);
    const os::Result<os::Info> info = os::InfoOf(listing.folder.Ref());
    if (!info) {
        listing.error = info.error;
        return listing;
    }
    listing.id = info.value.id;
    os::Result<std::vector<os::ListedName>> listed = os::List(listing.folder.Ref());
    listing.error = listed.error;
    listing.names = std::move(listed.value);
    std::sort(listing.names.begin(), listing.names.end(),
              [](const Listing::Name& a, const Listing::Name& b) { return a.name < b.name; });
    return listing;
}

// Looks names [first, end) of a listing up in its folder, into found[0] on; stops once the job is
// cancelled, as whoever reads found does.
void LookUp(os::HandleRef folder, const std::vector<Listing::Name>& names, std::size_t first,
            std::size_t end, LookedUp* found, const JobContext& ctx) {
    for (std::size_t i = first; i < end && !ctx.CancelRequested(); ++i) {
        LookedUp& f = found[i - first];
        os::Result<os::Info> info = os::InfoAt(folder, names[i].name, os::Follow::No);
        f.error = info.error;
        f.info = info.value;
    }
}

// The listings of a folder's next subfolders, each read on the pool, with its first window of
// names looked up, while the walk is still in the folders before it: on a warm cache the walk's
// time is the kernel's, a few calls a name, and this spreads them over the cores. The walk alone
// reports and decides: a listing that failed, or that is not of the folder the walk then finds
// there, is read again by the walk. Read-ahead stops with the folder's walk, and the tasks it
// gave have ended before the folder's descriptor closes.
class ReadAhead {
public:
    // folder: the folder's handle, names: its listing; enabled false: nothing is read ahead.
    ReadAhead(JobContext& ctx, os::HandleRef folder, const std::vector<Listing::Name>& names,
              bool enabled)
        : ctx_(ctx), folder_(folder), names_(names), enabled_(enabled), group_(ctx.Pool()) {}
    // A task not yet begun ends at once; the group waits for those under way.
    ~ReadAhead() {
        for (const auto& slot : slots_) {
            int queued = kQueued;
            slot->state.compare_exchange_strong(queued, kTaken);
        }
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Keeps the next kFoldersAhead subfolders from child on being read.
    void StartFrom(std::size_t child) {
        if (!enabled_)
            return;
        next_ = std::max(next_, child);
        while (slots_.size() < kFoldersAhead && next_ < names_.size()) {
            const std::size_t i = next_++;
            if (names_[i].type != os::Type::Folder)
                continue;
            // Shared with the task: a slot the walk took back before a worker began it is still
            // there when the task runs and finds it taken.
            auto slot = std::make_shared<Slot>();
            slot->child = i;
            slots_.push_back(slot);
            group_.Run([this, slot] { Read(*slot); });
        }
    }

    // Child's listing as read ahead, or nothing: not a subfolder read ahead, or not begun yet
    // (then the walk reads it itself, without waiting for a worker).
    std::unique_ptr<Listing> Take(std::size_t child) {
        if (slots_.empty() || slots_.front()->child != child)
            return nullptr;
        const std::shared_ptr<Slot> slot = std::move(slots_.front());
        slots_.pop_front();
        int queued = kQueued;
        if (slot->state.compare_exchange_strong(queued, kTaken))
            return nullptr;
        std::unique_lock lock(slot->mutex);
        slot->ended.wait(lock, [&] { return slot->state.load() == kDone; });
        return std::make_unique<Listing>(std::move(slot->listing));
    }

private:
    static constexpr std::size_t kFoldersAhead = 8;
    static constexpr int kQueued = 0, kTaken = 1, kDone = 2;
    struct Slot {
        std::size_t child = 0;
        std::atomic<int> state{kQueued};
        std::mutex mutex;
        std::condition_variable ended;
        Listing listing;
    };

    void Read(Slot& slot) {
        int queued = kQueued;
        if (!slot.state.compare_exchange_strong(queued, kTaken))
            return;
        try {
            if (!ctx_.CancelRequested()) {
                slot.listing = ReadListing(folder_, names_[slot.child].name, os::Follow::No);
                Listing& l = slot.listing;
                if (!l.error) {
                    l.found.resize(std::min(l.names.size(), kLookUpWindow));
                    LookUp(l.folder.Ref(), l.names, 0, l.found.size(), l.found.data(), ctx_);
                }
            }
        } catch (...) {
            slot.listing = Listing(); // out of memory: read again by the walk, which reports
            slot.listing.error = ENOMEM;
        }
        if (ctx_.CancelRequested())
            slot.listing.error = ECANCELED; // stopped midway: the walk stops at its next name
        {
            std::lock_guard lock(slot.mutex);
            slot.state = kDone;
        }
        slot.ended.notify_all();
    }

    JobContext& ctx_;
    os::HandleRef folder_;
    const std::vector<Listing::Name>& names_;
    bool enabled_;
    std::size_t next_ = 0;
    std::deque<std::shared_ptr<Slot>> slots_; // in the order of the children
    WorkerPool::Group group_;                 // last: its end is waited for first
};

// Walks the items into the plan, skipping with a report what cannot go in.
class Planner {
public:
    Planner(JobContext& ctx, std::set<FileId> excluded, Plan& plan)
        : ctx_(ctx), excluded_(std::move(excluded)), plan_(plan) {}

    void Add(const fs::path& path, const std::string& name) {
        std::string itemPath = os::PathText(path);
        // Entries' source paths are the item's path followed by the rest of their names.
        while (itemPath.size() > 1 && itemPath.back() == '/')
            itemPath.pop_back();
        const fs::path parent = os::PathFromText(itemPath).parent_path();
        std::vector<FileId> ancestors = AncestorsOfPicked(parent.empty() ? fs::path(".") : parent);
        item_ = static_cast<std::uint32_t>(plan_.items.size());
        plan_.items.push_back({itemPath == "/" ? std::string() : itemPath, name.size()});
        AddOne(itemPath, name, os::HandleRef::Here(), itemPath, name, ancestors);
    }

    // An item of a folder's listing, of the same name in the archive. The items of one folder
    // share its descriptor and its ancestors: a million of them are looked up from the folder.
    void AddListed(const fs::path& folder, const std::string& name) {
        if (!listed_.folder || *listed_.folder != folder) {
            listed_.handle = std::move(
                os::OpenFolderForLookups(os::HandleRef::Here(), os::PathText(folder)).value);
            listed_.folder = folder;
            std::string prefix = os::PathText(folder);
            if (!prefix.empty() && prefix.back() != '/')
                prefix += '/';
            listed_.item = static_cast<std::uint32_t>(plan_.items.size());
            plan_.items.push_back({std::move(prefix), 0});
        }
        const fs::path path = folder / os::PathFromText(name);
        if (!listed_.handle.Valid())
            return Add(path, name); // fails as any item of a folder that cannot be opened
        // Links among the items too: their ancestors are those of the folder they were picked in.
        std::vector<FileId> ancestors = AncestorsOfPicked(folder);
        item_ = listed_.item;
        AddOne(os::PathText(path), name, listed_.handle.Ref(), name, name, ancestors);
    }

private:
    // The items picked in one folder, one by one or as its listing, share its ancestors: found
    // once, not for each item.
    const std::vector<FileId>& AncestorsOfPicked(const fs::path& folder) {
        if (!picked_.folder || *picked_.folder != folder) {
            picked_.ancestors = AncestorsOfFolder(folder);
            picked_.folder = folder;
        }
        return picked_.ancestors;
    }

    // The folder the items were picked in and every folder above it count as ancestors: a link
    // to any of them loops, or leads out of what was picked. They are found from that folder,
    // never from an item, which may itself be such a link.
    static std::vector<FileId> AncestorsOfFolder(const fs::path& folder) {
        std::vector<FileId> ancestors;
        std::error_code ec;
        for (fs::path p = fs::canonical(folder, ec); !ec; p = p.parent_path()) {
            const os::Result<os::Info> info =
                os::InfoAt(os::HandleRef::Here(), os::PathText(p), os::Follow::Yes);
            if (info)
                ancestors.push_back(info.value.id);
            if (p == p.root_path() || p.empty())
                break;
        }
        return ancestors;
    }

    void Push(const std::string& name, const os::Info& info) {
        PlannedEntry e;
        e.nameOffset = plan_.names.size();
        e.nameLength = static_cast<std::uint32_t>(name.size());
        e.mode = info.mode;
        e.mtime = info.modified.seconds;
        e.mtimeNsec = info.modified.nanos;
        e.ctime = info.changed.seconds;
        e.ctimeNsec = info.changed.nanos;
        e.ino = info.id.inode;
        e.device = plan_.DeviceIndex(info.id.device);
        e.item = item_;
        e.size = info.type == os::Type::File ? info.size : 0;
        plan_.names.append(name);
        plan_.entries.push_back(e);
    }

    // The entry at path, found as leaf in the folder open as parent: looked up from its folder,
    // not along the whole path, which costs the kernel more than the rest of the walk. component
    // is the part of its name that this level adds.
    // found: what stands at leaf when the listing was looked up in advance; ahead: leaf's own
    // listing when it was read ahead.
    void AddOne(const std::string& path, std::string_view component, os::HandleRef parent,
                std::string_view leaf, const std::string& name, std::vector<FileId>& ancestors,
                const LookedUp* found = nullptr, std::unique_ptr<Listing> ahead = nullptr) {
        ctx_.ThrowIfCancelled();
        // Checked before anything is looked up: files are read along their whole paths, and
        // the bound on the path bounds the depth of the walk too.
        if (path.size() >= os::kMaxPath || name.size() >= os::kMaxPath) {
            ReportSkipped(ctx_, path,
                          Problem(ProblemKind::SourcePathTooLong)
                              .Values(std::max(path.size(), name.size()), os::kMaxPath - 1));
            return;
        }
        if (const auto problem = NameProblem(component)) {
            ReportSkipped(ctx_, path, *problem);
            return;
        }
        os::Result<os::Info> info = found ? os::Result<os::Info>{found->info, found->error}
                                          : os::InfoAt(parent, leaf, os::Follow::No);
        if (!info) {
            // deleted since it was listed, too
            ReportSkipped(ctx_, path, Problem(ProblemKind::SourceUnreadable).Error(info.error));
            return;
        }
        const bool link = info.value.type == os::Type::Link;
        if (link) {
            info = os::InfoAt(parent, leaf, os::Follow::Yes);
            if (!info) {
                ReportSkipped(ctx_, path, Problem(ProblemKind::SourceLinkBroken));
                return;
            }
        }
        const os::Info& st = info.value;
        // A folder that holds the walk's way here, through a link (or a folder mounted below
        // itself), would be walked without end.
        if (st.type == os::Type::Folder &&
            std::find(ancestors.begin(), ancestors.end(), st.id) != ancestors.end()) {
            ReportSkipped(ctx_, path, Problem(ProblemKind::SourceLinkLoop));
            return;
        }
        if (st.type == os::Type::File) {
            if (excluded_.count(st.id))
                return; // the archive being written
            Push(name, st);
        } else if (st.type == os::Type::Folder) {
            AddFolder(path, parent, leaf, link ? os::Follow::Yes : os::Follow::No, name, st,
                      ancestors, std::move(ahead));
        } else {
            ReportSkipped(ctx_, path, Problem(ProblemKind::SourceSpecialFile));
        }
    }

    // A folder that cannot be listed is left out whole: an empty folder in its place would say
    // that it holds nothing. The folder listed must be the one judged: one swapped for a link or
    // for another folder since is left out as changed, so that no walk is led elsewhere.
    void AddFolder(const std::string& path, os::HandleRef parent, std::string_view leaf,
                   os::Follow follow, const std::string& name, const os::Info& st,
                   std::vector<FileId>& ancestors, std::unique_ptr<Listing> ahead) {
        const FileId id = st.id;
        Listing listing = ahead && !ahead->error && ahead->id == id
                              ? std::move(*ahead)
                              : ReadListing(parent, leaf, follow);
        ahead.reset();
        const bool swapped =
            follow == os::Follow::No && (listing.error == ELOOP || listing.error == ENOTDIR);
        if (swapped || (!listing.error && !(listing.id == id))) {
            ReportSkipped(ctx_, path, Problem(ProblemKind::SourceChanged));
            return;
        }
        if (listing.error) {
            ReportSkipped(ctx_, path, Problem(ProblemKind::SourceUnreadable).Error(listing.error));
            return;
        }
        Push(name + "/", st);
        // The folder stays open while its children are walked, but for deep trees: there the
        // children are found along their whole paths, so that descriptors never run out.
        const bool keepOpen = ancestors.size() < kOpenFoldersDeep;
        if (!keepOpen) {
            listing.folder.Reset();
            listing.found.clear();
        }
        ancestors.push_back(id);
        const std::vector<Listing::Name>& names = listing.names;
        const os::HandleRef folder = listing.folder.Ref();
        // Read-ahead holds descriptors of its own: only so deep.
        ReadAhead readAhead(ctx_, folder, names, keepOpen && ancestors.size() < kReadAheadDeep);
        std::vector<LookedUp>& found = listing.found;
        const std::string prefix = path.back() == '/' ? path : path + "/";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (keepOpen && i % kLookUpWindow == 0 && (i > 0 || found.empty()))
                found = LookUpAll(folder, names, i);
            readAhead.StartFrom(i + 1);
            const std::string& child = names[i].name;
            const std::string childPath = prefix + child;
            AddOne(childPath, child, keepOpen ? folder : os::HandleRef::Here(),
                   keepOpen ? std::string_view(child) : std::string_view(childPath),
                   name + "/" + child, ancestors,
                   found.empty() ? nullptr : &found[i % kLookUpWindow], readAhead.Take(i));
        }
        ancestors.pop_back();
    }

    // The names of a large listing from first on, at most a window of them, looked up on the
    // pool before they are walked in order: on a warm cache the walk's time is the kernel's, one
    // lookup a name. The window bounds the memory whatever the listing's size. Small listings
    // are not worth the handing out (empty result: each name is looked up as it is walked).
    std::vector<LookedUp> LookUpAll(os::HandleRef folder, const std::vector<Listing::Name>& names,
                                    std::size_t first) {
        std::vector<LookedUp> found;
        if (names.size() < kLookUpsApart * 2 || ctx_.Pool().Threads() < 2)
            return found;
        const std::size_t end = std::min(names.size(), first + kLookUpWindow);
        found.resize(end - first);
        WorkerPool::Group group(ctx_.Pool());
        for (std::size_t from = first; from < end; from += kLookUpsApart) {
            group.Run([&, from] {
                // Once cancelled, the walk stops at the next name before it reads what was found.
                LookUp(folder, names, from, std::min(end, from + kLookUpsApart),
                       &found[from - first], ctx_);
            });
        }
        group.Wait();
        return found;
    }

    static constexpr std::size_t kOpenFoldersDeep = 64;
    static constexpr std::size_t kReadAheadDeep = 16;
    static constexpr std::size_t kLookUpsApart = 32; // names a task of LookUpAll looks up

    JobContext& ctx_;
    std::set<FileId> excluded_;
    Plan& plan_;
    std::uint32_t item_ = 0;
    struct {
        std::optional<fs::path> folder;
        std::vector<FileId> ancestors;
    } picked_;
    struct {
        std::optional<fs::path> folder;
        os::Handle handle;
        std::uint32_t item = 0; // the listing's item in the plan
    } listed_;
};

} // namespace

Plan WalkSources(const SourceItems& items, std::set<FileId> excluded, JobContext& ctx) {
    Plan plan;
    {
        Planner planner(ctx, std::move(excluded), plan);
        for (const SourceItems::Part& part : items.Parts()) {
            if (const auto* item = std::get_if<SourceItem>(&part)) {
                planner.Add(item->path, item->nameInArchive);
            } else {
                const SourceListing& listing = std::get<SourceListing>(part);
                const NameList& names = listing.names->Get();
                for (std::size_t i = 0; i < names.Size(); ++i)
                    planner.AddListed(listing.folder, std::string(names[i]));
            }
        }
    }
    DropReplacedEntries(plan, items); // a later item of the same name replaces an earlier one
    return plan;
}

void DropReplacedEntries(Plan& plan, const SourceItems& items) {
    std::vector<std::string_view> topNames;
    for (const SourceItems::Part& part : items.Parts()) {
        if (const auto* item = std::get_if<SourceItem>(&part)) {
            topNames.push_back(item->nameInArchive);
        } else {
            const NameList& names = std::get<SourceListing>(part).names->Get();
            for (std::size_t i = 0; i < names.Size(); ++i)
                topNames.push_back(names[i]);
        }
    }
    std::sort(topNames.begin(), topNames.end());
    const bool shared = std::adjacent_find(topNames.begin(), topNames.end()) != topNames.end();
    topNames = {};
    if (!shared)
        return;
    std::vector<std::uint32_t> order(plan.entries.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return plan.Name(plan.entries[a]) < plan.Name(plan.entries[b]);
    });
    std::vector<bool> dropped(plan.entries.size());
    for (std::size_t i = 0; i + 1 < order.size(); ++i)
        if (plan.Name(plan.entries[order[i]]) == plan.Name(plan.entries[order[i + 1]]))
            dropped[order[i]] = true;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < plan.entries.size(); ++i)
        if (!dropped[i])
            plan.entries[kept++] = plan.entries[i];
    plan.entries.resize(kept);
}

} // namespace zip::writer
