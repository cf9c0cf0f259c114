#include "zip/write/source_walk.h"

#include "zip/format/entry_names.h"
#include "zip/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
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

constexpr std::size_t kLookUpWindow = 1024; // the names of a listing looked up ahead, at most

// A folder's listing: its names sorted, each with the type the listing gave it.
struct Listing {
    using Name = os::ListedName;
    int error = 0; // errno of opening or reading the folder
    os::Handle folder;
    FileId id;
    std::vector<Name> names; // sorted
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

// What one part of the walk found, in the walk's order: its entries and, between them, the
// problems it reports and the folders it listed, each walked into parts of its own, joined in
// that order once the walk ends. Its names and devices are its own until then.
struct Fragment {
    struct Walked;
    struct Mark {
        std::size_t at = 0;             // the part's entries before it
        std::unique_ptr<Walked> walked; // a folder's children; else problem
        Problem problem;
    };
    std::vector<PlannedEntry> entries;
    std::string names;
    std::vector<std::uint64_t> devices;
    std::vector<Mark> marks;
};

// A folder's children, cut into parts that any thread may walk.
struct Fragment::Walked {
    std::vector<Fragment> parts;
};

// What every thread of one walk shares.
struct WalkShared {
    JobContext& ctx;
    const std::set<FileId>& excluded;
    WorkerPool::Group& group; // the helpers; waited for by the walk alone
    std::size_t openDeep;     // folders deeper than this are not held open
    std::atomic<bool> handedOut{false};
};

// A folder held open for the lookups of its children; empty: children are found along their
// whole paths.
using SharedFolder = std::shared_ptr<const os::Handle>;

os::HandleRef RefOf(const SharedFolder& folder) {
    return folder ? folder->Ref() : os::HandleRef::Here();
}

// A folder being walked: its listing cut into parts (each subfolder one, runs of other names
// another), taken one at a time by whichever thread walks the folder or helps with it. It lives
// while anyone may still take a part; what the parts find lives in the walked parts.
struct FolderWalk {
    std::string prefix; // the folder's path, with a separator
    std::string name;   // its name in the archive, without one
    SharedFolder folder;
    std::vector<Listing::Name> names;
    std::vector<LookedUp> found; // the first names, looked up ahead; else empty
    std::vector<FileId> ancestors;
    std::uint32_t item = 0;
    std::vector<std::size_t> starts; // of the parts, and the listing's end
    Fragment::Walked* out = nullptr;
    std::atomic<std::size_t> next{0}; // the next part to take
    std::size_t Parts() const { return starts.size() - 1; }
};

// Walks items, or parts of folders, into fragments, skipping with a report what cannot go in. On
// a warm cache the walk's time is the kernel's, a few calls a name: while a worker of the pool
// idles, a walker hands it the untaken parts of the shallowest folder it is in, the largest work
// there is. A helper never waits for another task, so the pool cannot starve; only the walk
// waits, at its end, and itself runs the helpers no worker has begun.
class Walker {
public:
    // reportAtOnce: problems go to the job as they are found until any part is handed out; from
    // then on they wait for their place in the walk's order.
    Walker(WalkShared& shared, Fragment* out, bool reportAtOnce)
        : shared_(shared), out_(out), reportAtOnce_(reportAtOnce) {}

    void SetItem(std::uint32_t item) { item_ = item; }

    // The entry at path, found as leaf in the folder open as parent: looked up from its folder,
    // not along the whole path, which costs the kernel more than the rest of the walk. component
    // is the part of its name that this level adds. found: what stands at leaf when the listing
    // was looked up in advance.
    void AddOne(const std::string& path, std::string_view component, const SharedFolder& parent,
                std::string_view leaf, const std::string& name,
                const std::vector<FileId>& ancestors, const LookedUp* found = nullptr) {
        shared_.ctx.ThrowIfCancelled();
        // Checked before anything is looked up: files are read along their whole paths, and
        // the bound on the path bounds the depth of the walk too.
        if (path.size() >= os::kMaxPath || name.size() >= os::kMaxPath) {
            Skip(path, Problem(ProblemKind::SourcePathTooLong)
                           .Values(std::max(path.size(), name.size()), os::kMaxPath - 1));
            return;
        }
        if (const auto problem = NameProblem(component)) {
            Skip(path, *problem);
            return;
        }
        os::Result<os::Info> info = found ? os::Result<os::Info>{found->info, found->error}
                                          : os::InfoAt(RefOf(parent), leaf, os::Follow::No);
        if (!info) {
            // deleted since it was listed, too
            Skip(path, Problem(ProblemKind::SourceUnreadable).Error(info.error));
            return;
        }
        const bool link = info.value.type == os::Type::Link;
        if (link) {
            info = os::InfoAt(RefOf(parent), leaf, os::Follow::Yes);
            if (!info) {
                Skip(path, Problem(ProblemKind::SourceLinkBroken));
                return;
            }
        }
        const os::Info& st = info.value;
        // A folder that holds the walk's way here, through a link (or a folder mounted below
        // itself), would be walked without end.
        if (st.type == os::Type::Folder &&
            std::find(ancestors.begin(), ancestors.end(), st.id) != ancestors.end()) {
            Skip(path, Problem(ProblemKind::SourceLinkLoop));
            return;
        }
        if (st.type == os::Type::File) {
            if (shared_.excluded.count(st.id))
                return; // the archive being written
            Push(name, st);
        } else if (st.type == os::Type::Folder) {
            AddFolder(path, parent, leaf, link ? os::Follow::Yes : os::Follow::No, name, st,
                      ancestors);
        } else {
            Skip(path, Problem(ProblemKind::SourceSpecialFile));
        }
    }

    // Takes the folder's parts until none is left; those taken by others are theirs.
    void Drain(const std::shared_ptr<FolderWalk>& walk) {
        Fragment* const out = out_;
        stack_.push_back(walk);
        for (std::size_t part; (part = walk->next.fetch_add(1)) < walk->Parts();) {
            HandOut();
            WalkPart(*walk, part);
        }
        stack_.pop_back();
        out_ = out;
    }

private:
    void Skip(std::string_view path, Problem problem) {
        problem.Subject(std::string(path));
        if (reportAtOnce_ && !shared_.handedOut.load(std::memory_order_relaxed))
            shared_.ctx.Report(std::move(problem));
        else
            out_->marks.push_back({out_->entries.size(), nullptr, std::move(problem)});
    }

    void Push(const std::string& name, const os::Info& info) {
        Fragment& out = *out_;
        PlannedEntry e;
        e.nameOffset = out.names.size();
        e.nameLength = static_cast<std::uint32_t>(name.size());
        e.mode = info.mode;
        e.mtime = info.modified.seconds;
        e.mtimeNsec = info.modified.nanos;
        e.ctime = info.changed.seconds;
        e.ctimeNsec = info.changed.nanos;
        e.ino = info.id.inode;
        e.device = DeviceIndexIn(out.devices, info.id.device);
        e.item = item_;
        e.size = info.type == os::Type::File ? info.size : 0;
        out.names.append(name);
        out.entries.push_back(e);
    }

    // An idle worker is handed the untaken parts of the shallowest folder this walker is in.
    // The part a helper finds taken already costs it only its start.
    void HandOut() {
        WorkerPool& pool = shared_.ctx.Pool();
        if (pool.Threads() < 2 || pool.Idle() == 0)
            return;
        for (const std::shared_ptr<FolderWalk>& walk : stack_) {
            if (walk->next.load() >= walk->Parts())
                continue;
            shared_.handedOut = true;
            WalkShared& shared = shared_;
            shared.group.Run([&shared, walk] { Walker(shared, nullptr, false).Drain(walk); });
            return;
        }
    }

    void WalkPart(FolderWalk& walk, std::size_t part) {
        Fragment& out = walk.out->parts[part];
        out_ = &out;
        const std::size_t first = walk.starts[part], end = walk.starts[part + 1];
        // Room for every entry the part's names make here, made once.
        std::size_t names = 0;
        for (std::size_t i = first; i < end; ++i)
            names += walk.name.size() + 2 + walk.names[i].name.size();
        out.entries.reserve(end - first);
        out.names.reserve(names);
        std::string childPath, childName; // kept from name to name, as their room
        for (std::size_t i = first; i < end; ++i) {
            item_ = walk.item; // reset: a part may be walked after another item's
            const std::string& child = walk.names[i].name;
            childPath.assign(walk.prefix).append(child);
            childName.assign(walk.name).append(1, '/').append(child);
            AddOne(childPath, child, walk.folder,
                   walk.folder ? std::string_view(child) : std::string_view(childPath), childName,
                   walk.ancestors, i < walk.found.size() ? &walk.found[i] : nullptr);
        }
    }

    // A folder that cannot be listed is left out whole: an empty folder in its place would say
    // that it holds nothing. The folder listed must be the one judged: one swapped for a link or
    // for another folder since is left out as changed, so that no walk is led elsewhere.
    void AddFolder(const std::string& path, const SharedFolder& parent, std::string_view leaf,
                   os::Follow follow, const std::string& name, const os::Info& st,
                   const std::vector<FileId>& ancestors) {
        const FileId id = st.id;
        Listing listing = ReadListing(RefOf(parent), leaf, follow);
        const bool swapped =
            follow == os::Follow::No && (listing.error == ELOOP || listing.error == ENOTDIR);
        if (swapped || (!listing.error && !(listing.id == id))) {
            Skip(path, Problem(ProblemKind::SourceChanged));
            return;
        }
        if (listing.error) {
            Skip(path, Problem(ProblemKind::SourceUnreadable).Error(listing.error));
            return;
        }
        Push(name + "/", st);
        if (listing.names.empty())
            return;
        auto walk = std::make_shared<FolderWalk>();
        walk->prefix = path.back() == '/' ? path : path + "/";
        walk->name = name;
        // The folder stays open while its children are walked, but for deep trees: there the
        // children are found along their whole paths, so that descriptors never run out.
        if (ancestors.size() < shared_.openDeep)
            walk->folder = std::make_shared<const os::Handle>(std::move(listing.folder));
        listing.folder.Reset();
        walk->names = std::move(listing.names);
        walk->ancestors = ancestors;
        walk->ancestors.push_back(id);
        walk->item = item_;
        Cut(*walk);
        // The first window of a large listing is looked up in one go, before any of its parts
        // is walked or handed out.
        if (walk->folder && walk->names.size() >= kLookUpAhead) {
            walk->found.resize(std::min(walk->names.size(), kLookUpWindow));
            LookUp(walk->folder->Ref(), walk->names, 0, walk->found.size(), walk->found.data(),
                   shared_.ctx);
        }
        auto walked = std::make_unique<Fragment::Walked>();
        walked->parts.resize(walk->Parts());
        walk->out = walked.get();
        out_->marks.push_back({out_->entries.size(), std::move(walked), {}});
        Drain(walk);
    }

    // Each subfolder a part of its own, and runs of other names: a part is the least that is
    // handed out.
    static void Cut(FolderWalk& walk) {
        const std::vector<Listing::Name>& names = walk.names;
        walk.starts.push_back(0);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::size_t run = i - walk.starts.back();
            const bool folder = names[i].type == os::Type::Folder;
            if (run > 0 && (folder || run == kPartNames || names[i - 1].type == os::Type::Folder))
                walk.starts.push_back(i);
        }
        walk.starts.push_back(names.size());
    }

    static constexpr std::size_t kLookUpAhead = 64; // names of a listing worth looking up ahead
    static constexpr std::size_t kPartNames = 256;  // other names in one part at most

    WalkShared& shared_;
    Fragment* out_;
    std::uint32_t item_ = 0;
    bool reportAtOnce_;
    std::vector<std::shared_ptr<FolderWalk>> stack_; // the folders it is in, shallowest first
};

// The entries and the bytes of names of a walk's parts, for the plan's room.
std::pair<std::size_t, std::size_t> SizeOf(const Fragment& part) {
    std::pair<std::size_t, std::size_t> size{part.entries.size(), part.names.size()};
    for (const Fragment::Mark& mark : part.marks)
        if (mark.walked)
            for (const Fragment& walked : mark.walked->parts) {
                const auto [entries, names] = SizeOf(walked);
                size.first += entries;
                size.second += names;
            }
    return size;
}

// The parts' memory freed since the allocator's pools were last given back: the parts were made
// in every walker's own pool, where what they free stays, and the plan they are copied into would
// otherwise double a big walk's memory at its end.
struct JoinedMemory {
    static constexpr std::size_t kGiveBackEvery = 32u << 20;
    std::size_t freed = 0;
    void Free(Fragment& part) {
        freed += part.entries.capacity() * sizeof(PlannedEntry) + part.names.capacity() +
                 part.marks.capacity() * sizeof(Fragment::Mark);
        part = Fragment();
        if (freed >= kGiveBackEvery) {
            os::ReturnFreeMemory();
            freed = 0;
        }
    }
};

// The parts of a walk, joined in its order into the plan; problems held back are reported here.
// A part's names lie in the order of its entries.
void Join(Fragment& part, Plan& plan, JobContext& ctx, JoinedMemory& memory) {
    std::vector<std::uint32_t> devices(part.devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i)
        devices[i] = plan.DeviceIndex(part.devices[i]);
    std::size_t taken = 0;
    const auto take = [&](std::size_t end) {
        if (taken == end)
            return;
        const std::uint64_t from = part.entries[taken].nameOffset;
        const PlannedEntry& last = part.entries[end - 1];
        const std::uint64_t base = plan.names.size();
        plan.names.append(part.names, from, last.nameOffset + last.nameLength - from);
        for (; taken < end; ++taken) {
            PlannedEntry e = part.entries[taken];
            e.nameOffset = e.nameOffset - from + base;
            e.device = devices[e.device];
            plan.entries.push_back(e);
        }
    };
    for (Fragment::Mark& mark : part.marks) {
        take(mark.at);
        if (mark.walked) {
            for (Fragment& walked : mark.walked->parts)
                Join(walked, plan, ctx, memory);
            mark.walked.reset();
        } else {
            ctx.Report(std::move(mark.problem));
        }
    }
    take(part.entries.size());
    memory.Free(part);
}

// Walks the items into the plan.
class Planner {
public:
    Planner(WalkShared& shared, Fragment& out, Plan& plan)
        : walker_(shared, &out, true), plan_(plan) {}

    void Add(const fs::path& path, const std::string& name) {
        std::string itemPath = os::PathText(path);
        // Entries' source paths are the item's path followed by the rest of their names.
        while (itemPath.size() > 1 && itemPath.back() == '/')
            itemPath.pop_back();
        const fs::path parent = os::PathFromText(itemPath).parent_path();
        std::vector<FileId> ancestors = AncestorsOfPicked(parent.empty() ? fs::path(".") : parent);
        walker_.SetItem(static_cast<std::uint32_t>(plan_.items.size()));
        plan_.items.push_back({itemPath == "/" ? std::string() : itemPath, name.size()});
        walker_.AddOne(itemPath, name, nullptr, itemPath, name, ancestors);
    }

    // An item of a folder's listing, of the same name in the archive. The items of one folder
    // share its descriptor and its ancestors: a million of them are looked up from the folder.
    void AddListed(const fs::path& folder, const std::string& name) {
        if (!listed_.folder || *listed_.folder != folder) {
            os::Result<os::Handle> opened =
                os::OpenFolderForLookups(os::HandleRef::Here(), os::PathText(folder));
            listed_.handle =
                opened ? std::make_shared<const os::Handle>(std::move(opened.value)) : nullptr;
            listed_.folder = folder;
            std::string prefix = os::PathText(folder);
            if (!prefix.empty() && prefix.back() != '/')
                prefix += '/';
            listed_.item = static_cast<std::uint32_t>(plan_.items.size());
            plan_.items.push_back({std::move(prefix), 0});
        }
        const fs::path path = folder / os::PathFromText(name);
        if (!listed_.handle)
            return Add(path, name); // fails as any item of a folder that cannot be opened
        // Links among the items too: their ancestors are those of the folder they were picked in.
        std::vector<FileId> ancestors = AncestorsOfPicked(folder);
        walker_.SetItem(listed_.item);
        walker_.AddOne(os::PathText(path), name, listed_.handle, name, name, ancestors);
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

    Walker walker_;
    Plan& plan_;
    struct {
        std::optional<fs::path> folder;
        std::vector<FileId> ancestors;
    } picked_;
    struct {
        std::optional<fs::path> folder;
        SharedFolder handle;
        std::uint32_t item = 0; // the listing's item in the plan
    } listed_;
};

} // namespace

Plan WalkSources(const SourceItems& items, std::set<FileId> excluded, JobContext& ctx) {
    Plan plan;
    Fragment walked; // outlives the helpers that walk into its parts
    WorkerPool::Group helpers(ctx.Pool());
    // Each walker holds open at most the folders it is in: they bound the depth.
    const std::uint64_t perWalker = os::HandlesAllowed() / (4 * (ctx.Pool().Threads() + 1));
    WalkShared shared{ctx, excluded, helpers,
                      std::size_t(std::clamp<std::uint64_t>(perWalker, 8, 64))};
    try {
        Planner planner(shared, walked, plan);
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
    } catch (...) {
        // Cancelled, or out of memory: the helpers still walk with what the walk shares.
        try {
            helpers.Wait();
        } catch (...) {
        }
        throw;
    }
    helpers.Wait();
    const auto [entries, names] = SizeOf(walked);
    plan.entries.reserve(entries);
    plan.names.reserve(names);
    JoinedMemory memory;
    Join(walked, plan, ctx, memory);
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
