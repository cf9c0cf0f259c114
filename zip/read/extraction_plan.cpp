#include "zip/read/extraction_plan.h"

#include "zip/codec/entry_decoder.h"
#include "zip/format/entry_names.h"
#include "zip/format/records.h"

#include <algorithm>

namespace zip::reader {

namespace {

// A name a report gives is cut past this: longer than any path, it tells the user nothing more,
// and a few thousand names of 64 KiB would otherwise take hundreds of megabytes.
constexpr std::size_t kMaxReportedName = kPosixMaxPath;

// The name as an extraction keeps it for its report: cut at a character boundary, with "…",
// where it is longer than kMaxReportedName.
std::string ReportedName(std::string name) {
    if (name.size() <= kMaxReportedName)
        return name;
    std::size_t cut = kMaxReportedName;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80)
        --cut;
    name.resize(cut);
    name += "…";
    return name;
}

std::string Join(const std::vector<std::string>& components) {
    std::string out;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i)
            out += '/';
        out += components[i];
    }
    return out;
}

// Where the entry's data ends in the file; past any file when the sum would wrap.
std::uint64_t DataEnd(const LocalHeader& local, const ZipEntry& entry) {
    return SaturatingAdd(local.dataOffset, entry.compressedSize);
}

// Why an entry named named is refused where an item planned earlier has its key.
Problem ClashWith(const Item& earlier, std::string_view named) {
    if (earlier.Path() == named)
        return Problem(ProblemKind::SameNameAsEarlier);
    return Problem(ProblemKind::NameDiffersOnlyInCase).Detail(std::string(earlier.Path()));
}

// The local header's word on the entry: none found, a CRC other than the directory's (where the
// header holds it rather than a descriptor after the data), or data that runs past the archive.
LocalProblem LocalVerdict(const ZipEntry& entry, const std::optional<LocalHeader>& local,
                          std::uint64_t directoryStart) {
    if (!local)
        return kLocalMissing;
    if (!(local->flags & flag::kDataDescriptor) && local->crc32 != entry.crc32)
        return kLocalCrc;
    if (DataEnd(*local, entry) > directoryStart)
        return kLocalBeyond;
    return kLocalFine;
}

} // namespace

std::optional<Problem> CheckLinkTarget(std::string_view linkPath, const std::string& target,
                                       const std::function<LinkAt(const std::string&)>& linkAt,
                                       NameRules rules) {
    const bool windows = rules == NameRules::Windows;
    if (target.empty())
        return Problem(ProblemKind::LinkTargetEmpty);
    for (unsigned char c : target)
        if (c < 0x20 || c == 0x7f)
            return Problem(ProblemKind::LinkTargetHasControl);
    const Problem outside = Problem(ProblemKind::LinkTargetOutside).Detail(target);
    auto isSeparator = [&](char c) { return c == '/' || (windows && c == '\\'); };
    if (isSeparator(target.front()) || (windows && target.find(':') != std::string::npos))
        return outside;
    std::vector<std::pair<std::string, bool>> stack; // path so far, reached through a link
    for (std::size_t slash = linkPath.find('/'); slash != std::string_view::npos;
         slash = linkPath.find('/', slash + 1))
        stack.emplace_back(std::string(linkPath.substr(0, slash)), false);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= target.size(); ++i) {
        if (i < target.size() && !isSeparator(target[i]))
            continue;
        std::string component = target.substr(start, i - start);
        start = i + 1;
        // Win32 drops trailing dots and spaces (".. " climbs); a run of dots is taken for "..",
        // the reading that climbs.
        while (windows && !component.empty() && component != ".." &&
               (component.back() == '.' || component.back() == ' '))
            component.pop_back();
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            if (stack.empty())
                return outside;
            if (stack.back().second)
                return Problem(ProblemKind::LinkTargetThroughLink).Detail(target);
            stack.pop_back();
            continue;
        }
        const std::string path = stack.empty() ? component : stack.back().first + '/' + component;
        // Past a link the path is the link's business: nothing below it is looked up.
        bool via = !stack.empty() && stack.back().second;
        if (!via) {
            const LinkAt at = linkAt(path);
            if (at == LinkAt::Escaping)
                return outside;
            via = at == LinkAt::Link;
        }
        stack.emplace_back(path, via);
    }
    return std::nullopt;
}

ExtractionPlan::ExtractionPlan(const TopLevelSelection& selection, std::size_t destinationSize,
                               std::string archiveName, std::size_t maxImpliedFolders,
                               NameRules rules)
    : selected_(selection), destinationSize_(destinationSize), archiveName_(std::move(archiveName)),
      maxImpliedFolders_(maxImpliedFolders), rules_(rules) {}

void ExtractionPlan::Fail(Item& item, Problem problem) {
    std::lock_guard lock(problemsMutex_);
    if (item.hasProblem)
        return;
    item.hasProblem = true;
    problems_.emplace(&item, std::move(problem));
}

void ExtractionPlan::ClearProblem(Item& item) {
    std::lock_guard lock(problemsMutex_);
    item.hasProblem = false;
    problems_.erase(&item);
}

EntryFields* ExtractionPlan::Keep(const ZipEntry& entry, std::uint64_t dataOffset) {
    entries_.push_back({entry, dataOffset});
    return &entries_.back();
}

void ExtractionPlan::AddKey(std::size_t item) {
    const std::string_view key = KeyOf(item);
    const std::uint32_t hash = KeyTable::Hash(key);
    if (!byKey_.Find(key, hash, [this](std::size_t i) { return KeyOf(i); }))
        byKey_.Add(hash, item);
}

void ExtractionPlan::Push(Item item, std::optional<Problem> problem, std::string_view key) {
    if (rules_ == NameRules::Windows)
        keys_.push_back(key);
    items_.push_back(item);
    if (problem)
        Fail(items_.back(), std::move(*problem));
}

void ExtractionPlan::Add(const ZipDirectoryInfo& at, const ZipEntry& entry,
                         const std::optional<LocalHeader>& local) {
    if (!expectedEntries_)
        expectedEntries_ = at.entryCount;
    if (pending_.size() == pendingCount_)
        pending_.emplace_back();
    Pending& pending = pending_[pendingCount_++];
    pending.entry = entry;
    pending.local = local;
    pending.directoryStart = at.centralDirectoryStart;
    if (pendingCount_ < kBatch)
        return;
    if (!workers_) {
        PlanBatch(pending_, std::exchange(pendingCount_, 0));
        return;
    }
    WaitForPlanner();
    pending_.swap(planning_);
    planningCount_ = std::exchange(pendingCount_, 0);
    planner_.emplace(*workers_);
    planner_->Run([this] { PlanBatch(planning_, planningCount_); });
}

void ExtractionPlan::WaitForPlanner() {
    if (!planner_)
        return;
    try {
        planner_->Wait();
    } catch (...) {
        planner_.reset();
        throw;
    }
    planner_.reset();
}

void ExtractionPlan::PlanBatch(std::vector<Pending>& batch, std::size_t count) {
    if (!reserved_) {
        // The count is bounded by the directory's size; the items' table would otherwise be
        // grown and filled again twenty times over for a million entries.
        reserved_ = true;
        const std::size_t expected = std::size_t(expectedEntries_.value_or(0));
        spans_.reserve(expected);
        if (!byKey_.HasSlots())
            byKey_.Reset(expected);
    }
    constexpr std::size_t kChunk = 256;
    const std::size_t chunks = (count + kChunk - 1) / kChunk;
    const auto prepare = [this, &batch, count](std::size_t chunk) {
        for (std::size_t i = chunk * kChunk; i < std::min(count, (chunk + 1) * kChunk); ++i)
            Prepare(batch[i]);
    };
    if (workers_ && chunks > 1 && workers_->Threads() > 1) {
        WorkerPool::Group group(*workers_);
        for (std::size_t chunk = 0; chunk < chunks; ++chunk)
            group.Run([&prepare, chunk] { prepare(chunk); });
        group.Wait();
    } else {
        for (std::size_t chunk = 0; chunk < chunks; ++chunk)
            prepare(chunk);
    }
    // In order, each entry's slot in the table asked for a few entries ahead: the table is far
    // bigger than the caches, and a lookup would otherwise wait for memory each time.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kAhead < count)
            byKey_.Prefetch(batch[i + kAhead].keyHash);
        Pending& pending = batch[i];
        // An entry refused already takes no part in the overlaps: one whose data would run past
        // the archive would otherwise overlap every entry after it.
        const std::optional<LocalHeader>& local = pending.local;
        if (PlanEntry(pending) && local && DataEnd(*local, pending.entry) <= pending.directoryStart)
            spans_.push_back({pending.entry.localHeaderOffset, DataEnd(*local, pending.entry),
                              pending.entry.index});
    }
}

void ExtractionPlan::Finish(std::uint64_t entryCount) {
    WaitForPlanner();
    PlanBatch(pending_, std::exchange(pendingCount_, 0));
    pending_ = {};
    planning_ = {};
    byKey_.Release();
    keys_ = {};
    keyArena_ = TextArena();
    std::vector<Span>& spans = spans_;
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.start != b.start ? a.start < b.start : a.entry < b.entry;
    });
    std::vector<bool> overlaps(std::size_t(entryCount), false);
    std::uint64_t reach = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (i > 0 && spans[i].start < reach)
            overlaps[spans[i].entry] = true;
        reach = std::max(reach, spans[i].end);
    }
    spans = {};

    // The checks of each entry's data, in a fixed order after those of its name: the first
    // reason found is the one reported.
    for (Item& item : items_) {
        if (!item.checkData)
            continue;
        if (overlaps[item.entry->index])
            Fail(item, ProblemKind::DataOverlaps);
        switch (item.localProblem) {
        case kLocalMissing:
            Fail(item, ProblemKind::LocalHeaderMissing);
            break;
        case kLocalCrc:
            Fail(item, ProblemKind::LocalHeaderCrcDiffers);
            break;
        case kLocalBeyond:
            Fail(item, ProblemKind::DataOutsideArchive);
            break;
        default:
            break;
        }
        if (item.kind != Kind::Directory) {
            if (auto reason = UnsupportedReason(*item.entry))
                Fail(item, *reason);
        }
    }
}

void ExtractionPlan::Prepare(Pending& pending) const {
    pending.path = ParseEntryPath(pending.entry, rules_);
    pending.path.name = ReportedName(std::move(pending.path.name));
    pending.selected = false;
    pending.tooLong.reset();
    if (pending.path.problem || !(pending.selected = Selected(pending.path)))
        return;
    std::string joined = Join(pending.path.components);
    if ((pending.tooLong = LengthProblem(joined)))
        return;
    pending.kind = IsSymlinkEntry(pending.entry) ? Kind::Symlink
                   : pending.path.isDirectory    ? Kind::Directory
                                                 : Kind::File;
    pending.at = WithKey(std::move(joined), pending.keySlashes);
    pending.keyHash = KeyTable::Hash(pending.at.Key());
}

// One entry of the directory, seen in order and prepared: refused, left out, or planned with the
// folders its name implies. False when it is refused.
bool ExtractionPlan::PlanEntry(Pending& pending) {
    const ZipEntry& entry = pending.entry;
    const EntryPath& path = pending.path;
    if (path.problem)
        return Refuse(path.name, *path.problem);
    if (!pending.selected)
        return true;
    if (pending.tooLong)
        return Refuse(path.name, *pending.tooLong);
    const Kind kind = pending.kind;
    PathAndKey& at = pending.at;
    keySlashes_.swap(pending.keySlashes);
    std::optional<Problem> problem = FindFoldersAbove(at);
    if (!problem)
        CountImpliedFolders();
    const Texts texts = KeepTexts(path.name, at);
    if (!problem) {
        ImplyFolders(texts);
        if (const auto found = FindKey(at.Key(), pending.keyHash)) {
            Item& earlier = items_[*found];
            if (earlier.kind == Kind::Directory && kind == Kind::Directory) {
                if (!earlier.entry)
                    earlier.entry = Keep(entry); // an explicit entry for an implied folder
                return true;
            }
            problem = ClashWith(earlier, at.Named());
        }
    }
    return PlanItem(entry, pending.local, pending.directoryStart, kind, texts, std::move(problem),
                    pending.keyHash);
}

// Whether the entry is one of those taken: under a selected top-level item, or anything but Mac
// metadata when nothing is selected.
bool ExtractionPlan::Selected(const EntryPath& path) const {
    if (path.components.empty() || IsMacMetadata(path))
        return false;
    return selected_.Everything() || selected_.Contains(path.components.front());
}

// Each step is opened relative to its folder, but other programs need the full path. A path too
// long is refused before the folders it implies are planned: it alone needs them. Windows takes
// long paths in the "\\?\" form, up to what its path strings hold.
std::optional<Problem> ExtractionPlan::LengthProblem(const std::string& path) const {
    if (rules_ == NameRules::Windows) {
        const std::size_t fullPath = SaturatingAdd(destinationSize_, 1 + Utf16Length(path));
        if (fullPath > kWindowsMaxPath)
            return Problem(ProblemKind::PathTooLongUtf16).Values(fullPath, kWindowsMaxPath);
    } else {
        const std::size_t fullPath = destinationSize_ + 1 + path.size();
        if (fullPath >= kPosixMaxPath)
            return Problem(ProblemKind::PathTooLong).Values(fullPath, kPosixMaxPath - 1);
    }
    return std::nullopt;
}

// The path with its key, and the positions of the key's '/' in keySlashes.
ExtractionPlan::PathAndKey ExtractionPlan::WithKey(std::string path,
                                                   std::vector<std::size_t>& keySlashes) const {
    PathAndKey at;
    at.path = std::move(path);
    keySlashes.clear();
    if (rules_ != NameRules::Windows)
        return at;
    at.folds = true;
    at.folded = FoldCase(at.path);
    for (std::size_t i = 0; i < at.folded.size(); ++i)
        if (at.folded[i] == '/')
            keySlashes.push_back(i);
    return at;
}

// The folders above the entry, looked up from the deepest: the table holds only paths whose every
// folder above is planned, so the walk ends at the first path found, and costs one lookup a
// folder made, not one a level. A file or link found there is a conflict (the reason returned);
// below it the folders missing are to be implied (missingFolders_). A folder found under another
// case lends the path its spelling, so that everything below it is made in it and named as it is.
std::optional<Problem> ExtractionPlan::FindFoldersAbove(PathAndKey& at) {
    missingFolders_.clear();
    const std::string_view key = at.Key();
    std::size_t level = keySlashes_.size();
    for (std::size_t slash = at.path.rfind('/'); slash != std::string::npos;
         slash = slash == 0 ? std::string::npos : at.path.rfind('/', slash - 1)) {
        const std::size_t keySlash = at.folds ? keySlashes_[--level] : slash;
        const std::string_view folderKey = key.substr(0, keySlash);
        const bool inLastFolder =
            missingFolders_.empty() && lastFolderKnown_ && folderKey == lastFolderKey_;
        const auto found = inLastFolder ? std::optional(lastFolder_) : FindKey(folderKey);
        if (!found) {
            missingFolders_.emplace_back(slash, keySlash);
            continue;
        }
        if (missingFolders_.empty() && !inLastFolder) {
            lastFolderKey_.assign(folderKey);
            lastFolder_ = *found;
            lastFolderKnown_ = true;
        }
        const Item& above = items_[*found];
        if (above.kind == Kind::Symlink)
            return Problem(ProblemKind::WritesThroughLink).Detail(std::string(above.Path()));
        if (above.kind == Kind::File)
            return Problem(ProblemKind::FileWhereFolderNeeded).Detail(std::string(above.Path()));
        if (above.Path() != std::string_view(at.path).substr(0, slash)) {
            at.asNamed = at.path;
            at.path.replace(0, slash, above.Path());
            for (auto& missing : missingFolders_)
                missing.first = missing.first - slash + above.Path().size();
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// The folders to imply counted against their limit: past it, the job ends.
void ExtractionPlan::CountImpliedFolders() {
    if (missingFolders_.size() > maxImpliedFolders_ - impliedFolders_)
        throw JobFailure(Problem(ProblemKind::TooManyImpliedFolders)
                             .Subject(archiveName_)
                             .Values(0, maxImpliedFolders_));
    impliedFolders_ += missingFolders_.size();
}

// The entry's text begins with its path, and the folders its name implies are views into that
// path, '/' after each: one copy of the name, not one for every prefix. The key's text is the
// path's own where the fold leaves it as it is.
ExtractionPlan::Texts ExtractionPlan::KeepTexts(const std::string& name, const PathAndKey& at) {
    const bool nameBeginsWithPath = std::string_view(name).substr(0, at.path.size()) == at.path;
    Texts texts;
    texts.text = nameBeginsWithPath ? arena_.Add(name) : arena_.Add(at.path, name);
    texts.pathSize = std::uint32_t(at.path.size());
    texts.nameOffset = nameBeginsWithPath ? 0 : texts.pathSize;
    texts.nameSize = std::uint32_t(name.size());
    if (at.folds)
        texts.key = at.folded == at.path
                        ? std::string_view(texts.text, at.path.size())
                        : std::string_view(keyArena_.Add(at.folded), at.folded.size());
    return texts;
}

// The folders missing above the entry, the outermost first.
void ExtractionPlan::ImplyFolders(const Texts& texts) {
    for (auto missing = missingFolders_.rbegin(); missing != missingFolders_.rend(); ++missing) {
        Item folder;
        folder.text = texts.text;
        folder.pathSize = std::uint32_t(missing->first);
        folder.nameSize = std::uint32_t(missing->first + 1);
        folder.kind = Kind::Directory;
        Push(folder, std::nullopt, texts.key.substr(0, missing->second));
        AddKey(items_.size() - 1);
    }
}

// An item for an entry refused by its name alone: reported under its name, planned nowhere.
bool ExtractionPlan::Refuse(const std::string& name, Problem reason) {
    Item refused;
    refused.text = arena_.Add(name);
    refused.nameSize = std::uint32_t(name.size());
    Push(refused, std::move(reason));
    return false;
}

// The entry's item, with the first reason it is refused for, if any. The checks of its data
// wait for the overlaps, known once every entry has been seen; the local header's verdict waits
// with them.
bool ExtractionPlan::PlanItem(const ZipEntry& entry, const std::optional<LocalHeader>& local,
                              std::uint64_t directoryStart, Kind kind, const Texts& texts,
                              std::optional<Problem> problem, std::uint32_t keyHash) {
    Item item;
    item.entry = Keep(entry, local ? local->dataOffset : 0);
    item.kind = kind;
    item.text = texts.text;
    item.pathSize = texts.pathSize;
    item.nameOffset = texts.nameOffset;
    item.nameSize = texts.nameSize;
    item.checkData = true;
    item.localProblem = LocalVerdict(entry, local, directoryStart);
    const bool refused = problem || item.localProblem != kLocalFine;
    const bool conflict = problem.has_value();
    Push(item, std::move(problem), texts.key);
    // Without a conflict the key was looked up and not found (the folders implied since are
    // shorter keys): no second lookup.
    if (!conflict)
        byKey_.Add(keyHash, items_.size() - 1);
    return !refused;
}

std::uint64_t ExtractionPlan::BytesToWrite() const {
    std::uint64_t total = 0;
    for (const Item& item : items_)
        if (!item.hasProblem && item.kind == Kind::File)
            total = SaturatingAdd(total, item.entry->uncompressedSize);
    return total;
}

std::vector<Item*> ExtractionPlan::Folders() {
    std::vector<Item*> folders;
    for (Item& item : items_)
        if (!item.hasProblem && item.kind == Kind::Directory)
            folders.push_back(&item);
    return folders;
}

} // namespace zip::reader
