#include "zip/read/extraction_plan.h"

#include "zip/codec/entry_decoder.h"
#include "zip/format/entry_names.h"
#include "zip/format/records.h"

#include <algorithm>

namespace zip::reader {

namespace {

// A name a report gives is cut past this: longer than any path, it tells the user nothing more,
// and a few thousand names of 64 KiB would otherwise take hundreds of megabytes.
constexpr std::size_t kMaxReportedName = PATH_MAX;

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

std::string Join(const std::vector<std::string>& components, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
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

} // namespace

ZipEntry EntryOf(const Item& item) {
    const EntryFields& fields = *item.entry;
    ZipEntry entry;
    entry.index = fields.index;
    entry.versionMadeBy = fields.versionMadeBy;
    entry.flags = fields.flags;
    entry.method = fields.method;
    entry.dosTime = fields.dosTime;
    entry.dosDate = fields.dosDate;
    entry.crc32 = fields.crc32;
    entry.compressedSize = fields.compressedSize;
    entry.uncompressedSize = fields.uncompressedSize;
    entry.externalAttributes = fields.externalAttributes;
    if (fields.hasMtime)
        entry.mtime = fields.mtime;
    entry.mtimeNanos = fields.mtimeNanos;
    entry.aes = fields.aes;
    entry.aesVersion = fields.aesVersion;
    entry.aesStrength = fields.aesStrength;
    entry.strongEncryption = fields.strongEncryption;
    return entry;
}

std::optional<Problem> CheckLinkTarget(std::string_view linkPath, const std::string& target,
                                       const std::function<LinkAt(const std::string&)>& linkAt) {
    if (target.empty())
        return Problem(ProblemKind::LinkTargetEmpty);
    for (unsigned char c : target)
        if (c < 0x20 || c == 0x7f)
            return Problem(ProblemKind::LinkTargetHasControl);
    const Problem outside = Problem(ProblemKind::LinkTargetOutside).Detail(target);
    if (target.front() == '/')
        return outside;
    std::vector<std::pair<std::string, bool>> stack; // path so far, reached through a link
    for (std::size_t slash = linkPath.find('/'); slash != std::string_view::npos;
         slash = linkPath.find('/', slash + 1))
        stack.emplace_back(std::string(linkPath.substr(0, slash)), false);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= target.size(); ++i) {
        if (i < target.size() && target[i] != '/')
            continue;
        const std::string component = target.substr(start, i - start);
        start = i + 1;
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
                               std::string archiveName, std::size_t maxImpliedFolders)
    : selected_(selection), destinationSize_(destinationSize), archiveName_(std::move(archiveName)),
      maxImpliedFolders_(maxImpliedFolders) {}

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

EntryFields* ExtractionPlan::Keep(const ZipEntry& entry) {
    entries_.emplace_back(entry);
    return &entries_.back();
}

void ExtractionPlan::Push(Item item, std::optional<Problem> problem) {
    items_.push_back(item);
    if (problem)
        Fail(items_.back(), std::move(*problem));
}

void ExtractionPlan::Add(const ZipDirectoryInfo& at, const ZipEntry& entry,
                         const std::optional<LocalHeader>& local) {
    if (entry.index == 0)
        spans_.reserve(std::size_t(at.entryCount));
    // An entry refused already takes no part in the overlaps: one whose data would run past the
    // archive would otherwise overlap every entry after it.
    if (PlanEntry(entry, local, at) && local && DataEnd(*local, entry) <= at.centralDirectoryStart)
        spans_.push_back({entry.localHeaderOffset, DataEnd(*local, entry), entry.index});
}

void ExtractionPlan::Finish(std::uint64_t entryCount) {
    byPath_.Release();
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
            if (auto reason = UnsupportedReason(EntryOf(item)))
                Fail(item, *reason);
        }
    }
}

// One entry of the directory, seen in order: refused, left out, or planned with the folders
// its name implies. False when it is refused.
bool ExtractionPlan::PlanEntry(const ZipEntry& entry, const std::optional<LocalHeader>& local,
                               const ZipDirectoryInfo& info) {
    EntryPath path = ParseEntryPath(entry);
    path.name = ReportedName(std::move(path.name));
    auto refuse = [&](Problem reason) {
        Item refused;
        refused.text = arena_.Add(path.name);
        refused.nameSize = std::uint32_t(path.name.size());
        Push(refused, std::move(reason));
        return false;
    };
    if (path.problem)
        return refuse(*path.problem);
    if (path.components.empty())
        return true;
    const std::string& first = path.components.front();
    if (selected_.Everything() ? IsMacMetadata(first) : !selected_.Contains(first))
        return true;
    const std::string joined = Join(path.components, path.components.size());
    // Each step is opened relative to its folder, but other programs need the full path. A
    // path too long is refused before the folders it implies are planned: it alone needs them.
    const std::size_t fullPath = destinationSize_ + 1 + joined.size();
    if (fullPath >= PATH_MAX)
        return refuse(Problem(ProblemKind::PathTooLong).Values(fullPath, PATH_MAX - 1));
    const Kind kind = IsSymlinkEntry(entry) ? Kind::Symlink
                      : path.isDirectory    ? Kind::Directory
                                            : Kind::File;
    std::optional<Problem> problem;
    auto fail = [&](Problem reason) {
        if (!problem)
            problem = std::move(reason);
    };

    // The entry's text begins with its path, and the folders its name implies are views into
    // that path, '/' after each: one copy of the name, not one for every prefix.
    const std::string_view name = path.name;
    const bool nameBeginsWithPath = name.substr(0, joined.size()) == joined;
    const char* text = nameBeginsWithPath ? arena_.Add(name) : arena_.Add(joined, name);

    // Folders above it, looked up from the deepest: the table holds only paths whose every
    // folder above is planned (an entry with a conflict stays out of it), so the walk ends
    // at the first path found, and costs one lookup a folder made, not one a level. A file
    // or link found there is a conflict; below it the folders missing are implied.
    missingFolders_.clear();
    for (std::size_t slash = joined.rfind('/'); slash != std::string::npos;
         slash = slash == 0 ? std::string::npos : joined.rfind('/', slash - 1)) {
        const std::string_view prefix(text, slash);
        const auto found = byPath_.Find(prefix);
        if (!found) {
            missingFolders_.push_back(slash);
            continue;
        }
        if (items_[*found].kind == Kind::Symlink)
            fail(Problem(ProblemKind::WritesThroughLink).Detail(std::string(prefix)));
        else if (items_[*found].kind == Kind::File)
            fail(Problem(ProblemKind::FileWhereFolderNeeded).Detail(std::string(prefix)));
        break;
    }
    if (!problem && missingFolders_.size() > maxImpliedFolders_ - impliedFolders_)
        throw JobFailure(Problem(ProblemKind::TooManyImpliedFolders)
                             .Subject(archiveName_)
                             .Values(0, maxImpliedFolders_));
    if (!problem)
        impliedFolders_ += missingFolders_.size();
    for (auto slash = missingFolders_.rbegin(); slash != missingFolders_.rend() && !problem;
         ++slash) {
        Item folder;
        folder.text = text;
        folder.pathSize = std::uint32_t(*slash);
        folder.nameSize = std::uint32_t(*slash + 1);
        folder.kind = Kind::Directory;
        Push(folder);
        byPath_.Add(items_.size() - 1);
    }
    if (!problem) {
        if (const auto found = byPath_.Find(joined)) {
            Item& earlier = items_[*found];
            if (earlier.kind == Kind::Directory && kind == Kind::Directory) {
                if (!earlier.entry)
                    earlier.entry = Keep(entry); // an explicit entry for an implied folder
                return true;
            }
            fail(Problem(ProblemKind::SameNameAsEarlier));
        }
    }

    Item item;
    item.entry = Keep(entry);
    item.kind = kind;
    item.text = text;
    if (!nameBeginsWithPath)
        item.nameOffset = std::uint32_t(joined.size());
    item.pathSize = std::uint32_t(joined.size());
    item.nameSize = std::uint32_t(name.size());
    // The data's checks wait for the overlaps, known once every entry has been seen.
    item.checkData = true;
    if (!local) {
        item.localProblem = kLocalMissing;
    } else {
        item.entry->dataOffset = local->dataOffset;
        if (!(local->flags & flag::kDataDescriptor) && local->crc32 != entry.crc32)
            item.localProblem = kLocalCrc;
        else if (DataEnd(*local, entry) > info.centralDirectoryStart)
            item.localProblem = kLocalBeyond;
    }
    const bool refused = problem || item.localProblem != kLocalFine;
    const bool conflict = problem.has_value();
    Push(item, std::move(problem));
    if (!conflict)
        byPath_.Add(items_.size() - 1);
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
