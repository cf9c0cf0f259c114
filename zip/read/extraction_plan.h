#pragma once
// What an extraction makes, planned from the central directory before anything is written: the
// entries kept in a compact table, the folders their names imply, and every check that needs no
// file system (names, clashes, overlaps, local headers, methods, link targets, the space the
// files take). Entries refused carry their first reason.

#include "zip/format/directory.h"
#include "zip/format/entry_names.h"
#include "zip/key_table.h"
#include "zip/problem.h"
#include "zip/read/archive_index.h"
#include "zip/read/text_arena.h"
#include "zip/worker_pool.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zip::reader {

constexpr std::size_t kMaxLinkTarget = kPosixMaxPath;
// Folders only implied by names cost memory while the archive holds none of their bytes: one
// 4 KiB name implies up to 2,000 of them. A million entries each in a folder of its own stay far
// below this; an archive past it is refused before anything is made.
constexpr std::size_t kMaxImpliedFolders = 2'000'000;

enum class Kind : std::uint8_t { File, Directory, Symlink };

// What an extraction keeps of an entry: its record, and where its data begins (from its local
// header). The names stay with the item, in the plan's arena.
struct EntryFields : EntryRecord {
    std::uint64_t dataOffset = 0;
};

// One thing an extraction makes: an entry, or a folder only implied by the names under it. Its
// path and report name are views into a TextArena; rare things (a problem, a link's target, the
// raw name of an encrypted entry) are kept aside.
struct Item {
    const char* text = nullptr;   // the path, and the report name unless the path begins it
    EntryFields* entry = nullptr; // null for an implied folder
    std::uint32_t pathSize = 0;   // path: text[0, pathSize), components joined by '/'
    std::uint32_t nameOffset = 0; // report name: text[nameOffset, nameOffset + nameSize)
    std::uint32_t nameSize = 0;
    Kind kind = Kind::File;
    bool hasProblem : 1 = false;
    bool checkData : 1 = false; // the data checks still to be made once all entries are seen
    std::uint8_t localProblem : 2 = 0;

    std::string_view Path() const { return {text, pathSize}; }
    std::string_view Name() const { return {text + nameOffset, nameSize}; }
    std::string_view FinalName() const {
        const std::size_t slash = Path().rfind('/');
        return slash == std::string_view::npos ? Path() : Path().substr(slash + 1);
    }
    std::string_view ParentPath() const {
        const std::size_t slash = Path().rfind('/');
        return slash == std::string_view::npos ? std::string_view() : Path().substr(0, slash);
    }
};

// The local header's verdict on an entry, kept until the overlaps are known.
enum LocalProblem : std::uint8_t { kLocalFine, kLocalMissing, kLocalCrc, kLocalBeyond };

// What stands at a path below the extraction folder, as far as links go: no link, a link that
// stays inside, or one whose target leads outside.
enum class LinkAt : std::uint8_t { None, Link, Escaping };

// Where a symbolic link's target leads, resolved by its components from the link's folder:
// refused when it leaves the extraction folder, passes through a link that leads outside, or
// climbs back out of a folder that it reached through another link (the file system would
// resolve that differently). linkAt says what stands at a path (relative to the extraction
// folder, components joined by '/') on the way. Under Windows rules a backslash separates too,
// a component stands for what it is without its trailing dots and spaces (".. " climbs), and a
// target with a colon (a drive, a stream) leads outside; linkAt is given the components as the
// target spells them, to be matched without regard to case.
std::optional<Problem> CheckLinkTarget(std::string_view linkPath, const std::string& target,
                                       const std::function<LinkAt(const std::string&)>& linkAt,
                                       NameRules rules = ThisSystemNameRules());

// The items of one extraction, in central-directory order with implied folders where first
// needed, and the first reason each refused item has. Entries are added one by one as the
// directory is read; Finish makes the checks that need every entry seen.
//
// The names are checked under the rules of the system written to. Under Windows rules, names
// that differ only in case are one name: the later entry clashes with the earlier as one with
// the same name does, and an entry below a folder planned under another case goes into that
// folder, its path spelled as the folder's (its report name stays its own).
class ExtractionPlan {
public:
    // destinationSize: the length of the destination's path, which every full path begins with,
    // counted as the rules count: bytes under Posix rules; under Windows rules UTF-16 units of
    // the path as the system is given it (the "\\?\" form's prefix included).
    // archiveName: the subject of the failure that ends the job.
    ExtractionPlan(const TopLevelSelection& selection, std::size_t destinationSize,
                   std::string archiveName, std::size_t maxImpliedFolders = kMaxImpliedFolders,
                   NameRules rules = ThisSystemNameRules());
    ExtractionPlan(const ExtractionPlan&) = delete;
    ExtractionPlan& operator=(const ExtractionPlan&) = delete;

    // The entries planned on the pool's workers instead of on the thread that adds them: each
    // batch's names decoded, split and checked on several at once, then the batch planned in
    // order on one of them while the next batch is added.
    void PlanOn(WorkerPool& pool) { workers_ = &pool; }
    // One entry of the directory, seen in order, with its local header (nullopt when none is
    // found at its offset). Entries are planned in batches, in order: throws JobFailure, from
    // this call, a later one or Finish, when the folders the names imply pass the limit.
    void Add(const ZipDirectoryInfo& at, const ZipEntry& entry,
             const std::optional<LocalHeader>& local);
    // The checks of each entry's data, once all entryCount entries are added.
    void Finish(std::uint64_t entryCount);

    std::deque<Item>& Items() { return items_; }
    const std::deque<Item>& Items() const { return items_; }

    // The first reason given for an item is the one reported. Workers fail their own items
    // concurrently, hence the lock around the table of reasons.
    void Fail(Item& item, Problem problem);
    void Fail(Item& item, ProblemKind kind) { Fail(item, Problem(kind)); }
    void ClearProblem(Item& item);
    // The reason of an item that has a problem.
    const Problem& ProblemOf(const Item& item) const { return problems_.at(&item); }

    // The bytes the files without a problem take, saturated rather than wrapped.
    std::uint64_t BytesToWrite() const;
    // The folders without a problem, in the items' order: each after the folder above it, which
    // was planned before anything below it.
    std::vector<Item*> Folders();

private:
    // Every entry's data must lie in its own stretch of the file: a second entry that starts
    // inside an earlier one's data shares it (an overlap bomb).
    struct Span {
        std::uint64_t start, end;
        std::size_t entry;
    };

    // An entry's path while it is planned, with the key it is looked up by: the path, or under
    // Windows rules its fold, whose n-th '/' stands where the path's n-th does (folding makes and
    // takes none). asNamed: the path as named, once a folder above has lent it its spelling.
    struct PathAndKey {
        std::string path;
        std::string folded; // under Windows rules
        std::string asNamed;
        bool folds = false;
        std::string_view Key() const { return folds ? folded : path; }
        std::string_view Named() const { return asNamed.empty() ? path : asNamed; }
    };
    // Where an entry's texts went in the arena: its path and report name as Item holds them,
    // and under Windows rules its key.
    struct Texts {
        const char* text = nullptr;
        std::uint32_t pathSize = 0;
        std::uint32_t nameOffset = 0;
        std::uint32_t nameSize = 0;
        std::string_view key;
    };

    // An entry added and waiting to be planned with its batch: what its name alone gives is
    // found first, for the whole batch at once, then each is planned in order. Kept from batch
    // to batch for the capacity of its strings.
    struct Pending {
        ZipEntry entry;
        std::optional<LocalHeader> local;
        std::uint64_t directoryStart = 0;
        EntryPath path;
        bool selected = false;
        std::optional<Problem> tooLong;
        Kind kind = Kind::File;
        PathAndKey at;
        std::vector<std::size_t> keySlashes; // of at's key, as keySlashes_
        std::uint32_t keyHash = 0;
    };
    static constexpr std::size_t kBatch = 4096;

    // Plans the first count entries of batch: prepared on the workers, then in order.
    void PlanBatch(std::vector<Pending>& batch, std::size_t count);
    // Until the batch given to the planner is planned; what planning it threw is thrown here.
    void WaitForPlanner();
    // What the entry's name alone gives; safe on several threads at once.
    void Prepare(Pending& pending) const;
    // The phases of planning an entry, in order. False when it is refused.
    bool PlanEntry(Pending& pending);
    bool Selected(const EntryPath& path) const;
    std::optional<Problem> LengthProblem(const std::string& path) const;
    PathAndKey WithKey(std::string path, std::vector<std::size_t>& keySlashes) const;
    std::optional<Problem> FindFoldersAbove(PathAndKey& at);
    void CountImpliedFolders();
    Texts KeepTexts(const std::string& name, const PathAndKey& at);
    void ImplyFolders(const Texts& texts);
    bool Refuse(const std::string& name, Problem reason);
    // keyHash: the hash of the entry's key, looked up and not found where there is no problem.
    bool PlanItem(const ZipEntry& entry, const std::optional<LocalHeader>& local,
                  std::uint64_t directoryStart, Kind kind, const Texts& texts,
                  std::optional<Problem> problem, std::uint32_t keyHash);

    void Push(Item item, std::optional<Problem> problem = std::nullopt, std::string_view key = {});
    EntryFields* Keep(const ZipEntry& entry, std::uint64_t dataOffset = 0);
    // The items by key while planning: the first item of each, among those whose every folder
    // above is planned (an entry with a conflict stays out).
    std::string_view KeyOf(std::size_t item) const {
        return rules_ == NameRules::Windows ? keys_[item] : items_[item].Path();
    }
    std::optional<std::size_t> FindKey(std::string_view key, std::uint32_t hash) const {
        return byKey_.Find(key, hash, [this](std::size_t i) { return KeyOf(i); });
    }
    std::optional<std::size_t> FindKey(std::string_view key) const {
        return FindKey(key, KeyTable::Hash(key));
    }
    void AddKey(std::size_t item);

    const TopLevelSelection& selected_;
    std::size_t destinationSize_;
    std::string archiveName_;
    std::size_t maxImpliedFolders_;
    NameRules rules_;
    std::deque<Item> items_;
    std::deque<EntryFields> entries_; // of the items that stand for an entry
    TextArena arena_;                 // the items' paths and names
    // Under Windows rules, while planning: each item's key (empty for one refused by its name),
    // the folds that differ from their paths kept in keyArena_.
    std::vector<std::string_view> keys_;
    TextArena keyArena_;
    KeyTable byKey_;          // while planning
    std::vector<Span> spans_; // while planning
    std::unordered_map<const Item*, Problem> problems_;
    std::mutex problemsMutex_;
    // Of the entry being planned, kept for their capacity: the folders to imply, as the position of
    // the '/' after each in the path and in its key; the positions of the key's '/'.
    std::vector<std::pair<std::size_t, std::size_t>> missingFolders_;
    std::vector<std::size_t> keySlashes_;
    std::size_t impliedFolders_ = 0; // planned so far, for their limit
    WorkerPool* workers_ = nullptr;
    std::vector<Pending> pending_; // [0, pendingCount_) added, not yet planned
    std::size_t pendingCount_ = 0;
    // With workers, a full batch is planned on one of them while the next is read: the batch
    // being planned, and the entry count the directory gives (for the tables' room).
    std::vector<Pending> planning_;
    std::size_t planningCount_ = 0;
    std::optional<std::uint64_t> expectedEntries_;
    bool reserved_ = false;
    // The folder the last entry was found in, by its key: entries come folder by folder, and the
    // key an item is found by never changes, so most entries need no lookup of their folder.
    std::string lastFolderKey_;
    std::size_t lastFolder_ = 0;
    bool lastFolderKnown_ = false;
    std::optional<WorkerPool::Group> planner_; // last: ends before what it plans goes
};

} // namespace zip::reader
