#pragma once
// What an extraction makes, planned from the central directory before anything is written: the
// entries kept in a compact table, the folders their names imply, and every check that needs no
// file system (names, clashes, overlaps, local headers, methods, link targets, the space the
// files take). Entries refused carry their first reason.

#include "zip/format/directory.h"
#include "zip/format/entry_names.h"
#include "zip/format/records.h"
#include "zip/problem.h"
#include "zip/read/archive_index.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zip::reader {

constexpr std::size_t kMaxLinkTarget = kPosixMaxPath;
// Folders only implied by names cost memory while the archive holds none of their bytes: one
// 4 KiB name implies up to 2,000 of them. A million entries each in a folder of its own stay far
// below this; an archive past it is refused before anything is made.
constexpr std::size_t kMaxImpliedFolders = 2'000'000;

enum class Kind : std::uint8_t { File, Directory, Symlink };

// What an extraction keeps of an entry: its fixed fields, the names and extra fields left out.
struct EntryFields {
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t dataOffset = 0;
    std::int64_t mtime = 0;
    std::uint32_t mtimeNanos = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t externalAttributes = 0;
    std::uint32_t index = 0; // in the central directory
    std::uint16_t versionMadeBy = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint16_t aesVersion = 0;
    std::uint8_t aesStrength = 0;
    bool aes : 1 = false;
    bool strongEncryption : 1 = false;
    bool hasMtime : 1 = false;

    explicit EntryFields(const ZipEntry& entry)
        : compressedSize(entry.compressedSize), uncompressedSize(entry.uncompressedSize),
          mtime(entry.mtime.value_or(0)), mtimeNanos(entry.mtimeNanos), crc32(entry.crc32),
          externalAttributes(entry.externalAttributes), index(std::uint32_t(entry.index)),
          versionMadeBy(entry.versionMadeBy), flags(entry.flags), method(entry.method),
          dosTime(entry.dosTime), dosDate(entry.dosDate), aesVersion(entry.aesVersion),
          aesStrength(entry.aesStrength), aes(entry.aes), strongEncryption(entry.strongEncryption),
          hasMtime(entry.mtime.has_value()) {}

    int Host() const { return versionMadeBy >> 8; }
    bool Encrypted() const { return (flags & flag::kEncrypted) != 0; }
    std::uint32_t UnixMode() const { return externalAttributes >> 16; }
    std::uint8_t DosAttributes() const { return externalAttributes & 0xff; }
    // AE-2 leaves the CRC out (zero): the authentication code stands for it.
    bool CrcKept() const { return !(aes && aesVersion == 2); }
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

// The entry as the decoder takes it: the fields it reads.
ZipEntry EntryOf(const Item& item);

// Texts that stay in place until the extraction ends, many to a block instead of one
// allocation each.
class TextArena {
public:
    // a and b one after the other; where they begin.
    const char* Add(std::string_view a, std::string_view b = {}) {
        const std::size_t size = a.size() + b.size();
        if (size > free_) {
            const std::size_t block = std::max(kBlockSize, size);
            blocks_.push_back(std::make_unique<char[]>(block));
            next_ = blocks_.back().get();
            free_ = block;
        }
        char* out = next_;
        if (!a.empty())
            std::memcpy(out, a.data(), a.size());
        if (!b.empty())
            std::memcpy(out + a.size(), b.data(), b.size());
        next_ += size;
        free_ -= size;
        return out;
    }

private:
    static constexpr std::size_t kBlockSize = 1u << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    std::size_t free_ = 0;
};

// The items by path, the first item of each path: open addressing on the path's hash, the
// paths themselves read from the items. With keys, an item is found by its key (keys[i] for
// items[i]) instead of its path: under Windows rules, the path's case fold.
class PathTable {
public:
    explicit PathTable(const std::deque<Item>& items,
                       const std::vector<std::string_view>* keys = nullptr)
        : items_(items), keys_(keys) {}

    std::optional<std::size_t> Find(std::string_view path) const {
        if (slots_.empty())
            return std::nullopt;
        const std::uint32_t hash = Hash(path);
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.item == 0)
                return std::nullopt;
            if (slot.hash == hash && Key(slot.item - 1) == path)
                return slot.item - 1;
        }
    }
    // Adds the item under its path (or key) unless an earlier item has it.
    void Add(std::size_t index) {
        const std::string_view path = Key(index);
        if (Find(path))
            return;
        if ((count_ + 1) * 2 > slots_.size())
            Grow();
        Place({Hash(path), std::uint32_t(index + 1)});
        ++count_;
    }
    // Gives the slots' memory back once planning is over.
    void Release() {
        slots_ = {};
        mask_ = 0;
        count_ = 0;
    }

private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t item = 0; // index + 1; 0 for an empty slot
    };
    std::string_view Key(std::size_t index) const {
        return keys_ ? (*keys_)[index] : items_[index].Path();
    }
    static std::uint32_t Hash(std::string_view path) {
        const std::size_t h = std::hash<std::string_view>{}(path);
        return std::uint32_t(h ^ (std::uint64_t(h) >> 32));
    }
    void Place(Slot slot) {
        std::size_t i = slot.hash & mask_;
        while (slots_[i].item != 0)
            i = (i + 1) & mask_;
        slots_[i] = slot;
    }
    void Grow() {
        std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2));
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& slot : old)
            if (slot.item != 0)
                Place(slot);
    }

    const std::deque<Item>& items_;
    const std::vector<std::string_view>* keys_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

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

    // One entry of the directory, seen in order, with its local header (nullopt when none is
    // found at its offset). Throws JobFailure when the folders its name implies pass the limit.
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

    bool PlanEntry(const ZipEntry& entry, const std::optional<LocalHeader>& local,
                   const ZipDirectoryInfo& info);
    void Push(Item item, std::optional<Problem> problem = std::nullopt, std::string_view key = {});
    EntryFields* Keep(const ZipEntry& entry);

    const TopLevelSelection& selected_;
    std::size_t destinationSize_;
    std::string archiveName_;
    std::size_t maxImpliedFolders_;
    NameRules rules_;
    std::deque<Item> items_;
    std::deque<EntryFields> entries_; // of the items that stand for an entry
    TextArena arena_;                 // the items' paths and names
    // Under Windows rules, while planning: each item's key in byPath_ (empty for one refused by
    // its name), the folds that differ from their paths kept in keyArena_.
    std::vector<std::string_view> keys_;
    TextArena keyArena_;
    PathTable byPath_{items_, rules_ == NameRules::Windows ? &keys_ : nullptr};
    std::vector<Span> spans_; // while planning
    std::unordered_map<const Item*, Problem> problems_;
    std::mutex problemsMutex_;
    // PlanEntry's, kept for their capacity: the folders to imply, as the position of the '/'
    // after each in the path and in its key; the positions of the key's '/'.
    std::vector<std::pair<std::size_t, std::size_t>> missingFolders_;
    std::vector<std::size_t> keySlashes_;
    std::size_t impliedFolders_ = 0; // planned so far, for their limit
};

} // namespace zip::reader
