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

EntryFields* ExtractionPlan::Keep(const ZipEntry& entry) {
    entries_.emplace_back(entry);
    return &entries_.back();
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
    if (entry.index == 0)
        spans_.reserve(std::size_t(at.entryCount));
    // An entry refused already takes no part in the overlaps: one whose data would run past the
    // archive would otherwise overlap every entry after it.
    if (PlanEntry(entry, local, at) && local && DataEnd(*local, entry) <= at.centralDirectoryStart)
        spans_.push_back({entry.localHeaderOffset, DataEnd(*local, entry), entry.index});
}

void ExtractionPlan::Finish(std::uint64_t entryCount) {
    byPath_.Release();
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
            if (auto reason = UnsupportedReason(EntryOf(item)))
                Fail(item, *reason);
        }
    }
}

// One entry of the directory, seen in order: refused, left out, or planned with the folders
// its name implies. False when it is refused.
bool ExtractionPlan::PlanEntry(const ZipEntry& entry, const std::optional<LocalHeader>& local,
                               const ZipDirectoryInfo& info) {
    const bool windows = rules_ == NameRules::Windows;
    EntryPath path = ParseEntryPath(entry, rules_);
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
    if (IsMacMetadata(path) || (!selected_.Everything() && !selected_.Contains(first)))
        return true;
    std::string joined = Join(path.components, path.components.size());
    // Each step is opened relative to its folder, but other programs need the full path. A
    // path too long is refused before the folders it implies are planned: it alone needs them.
    // Windows takes long paths in the "\\?\" form, up to what its path strings hold.
    if (windows) {
        const std::size_t fullPath = SaturatingAdd(destinationSize_, 1 + Utf16Length(joined));
        if (fullPath > kWindowsMaxPath)
            return refuse(Problem(ProblemKind::PathTooLongUtf16).Values(fullPath, kWindowsMaxPath));
    } else {
        const std::size_t fullPath = destinationSize_ + 1 + joined.size();
        if (fullPath >= PATH_MAX)
            return refuse(Problem(ProblemKind::PathTooLong).Values(fullPath, PATH_MAX - 1));
    }
    const Kind kind = IsSymlinkEntry(entry) ? Kind::Symlink
                      : path.isDirectory    ? Kind::Directory
                                            : Kind::File;
    std::optional<Problem> problem;
    auto fail = [&](Problem reason) {
        if (!problem)
            problem = std::move(reason);
    };

    // The key the path is looked up by: the path, or under Windows rules its fold, whose n-th
    // '/' stands where the path's n-th does (folding makes and takes none).
    const std::string folded = windows ? FoldCase(joined) : std::string();
    const std::string_view key = windows ? std::string_view(folded) : std::string_view(joined);
    keySlashes_.clear();
    if (windows)
        for (std::size_t i = 0; i < folded.size(); ++i)
            if (folded[i] == '/')
                keySlashes_.push_back(i);

    // Folders above it, looked up from the deepest: the table holds only paths whose every
    // folder above is planned (an entry with a conflict stays out of it), so the walk ends
    // at the first path found, and costs one lookup a folder made, not one a level. A file
    // or link found there is a conflict; below it the folders missing are implied. A folder
    // found under another case lends the path its spelling, so that everything below it is
    // made in it and named as it is.
    std::string asNamed; // the path before it took another spelling
    missingFolders_.clear();
    std::size_t level = keySlashes_.size();
    for (std::size_t slash = joined.rfind('/'); slash != std::string::npos;
         slash = slash == 0 ? std::string::npos : joined.rfind('/', slash - 1)) {
        const std::size_t keySlash = windows ? keySlashes_[--level] : slash;
        const auto found = byPath_.Find(key.substr(0, keySlash));
        if (!found) {
            missingFolders_.emplace_back(slash, keySlash);
            continue;
        }
        const Item& above = items_[*found];
        if (above.kind == Kind::Symlink) {
            fail(Problem(ProblemKind::WritesThroughLink).Detail(std::string(above.Path())));
        } else if (above.kind == Kind::File) {
            fail(Problem(ProblemKind::FileWhereFolderNeeded).Detail(std::string(above.Path())));
        } else if (above.Path() != std::string_view(joined).substr(0, slash)) {
            asNamed = joined;
            joined.replace(0, slash, above.Path());
            for (auto& missing : missingFolders_)
                missing.first = missing.first - slash + above.Path().size();
        }
        break;
    }
    if (!problem && missingFolders_.size() > maxImpliedFolders_ - impliedFolders_)
        throw JobFailure(Problem(ProblemKind::TooManyImpliedFolders)
                             .Subject(archiveName_)
                             .Values(0, maxImpliedFolders_));
    if (!problem)
        impliedFolders_ += missingFolders_.size();

    // The entry's text begins with its path, and the folders its name implies are views into
    // that path, '/' after each: one copy of the name, not one for every prefix.
    const std::string_view name = path.name;
    const bool nameBeginsWithPath = name.substr(0, joined.size()) == joined;
    const char* text = nameBeginsWithPath ? arena_.Add(name) : arena_.Add(joined, name);
    // The key's text: the path's own where the fold leaves it as it is.
    std::string_view keyText;
    if (windows)
        keyText = folded == joined ? std::string_view(text, joined.size())
                                   : std::string_view(keyArena_.Add(folded), folded.size());

    for (auto missing = missingFolders_.rbegin(); missing != missingFolders_.rend() && !problem;
         ++missing) {
        Item folder;
        folder.text = text;
        folder.pathSize = std::uint32_t(missing->first);
        folder.nameSize = std::uint32_t(missing->first + 1);
        folder.kind = Kind::Directory;
        Push(folder, std::nullopt, keyText.substr(0, missing->second));
        byPath_.Add(items_.size() - 1);
    }
    if (!problem) {
        if (const auto found = byPath_.Find(key)) {
            Item& earlier = items_[*found];
            if (earlier.kind == Kind::Directory && kind == Kind::Directory) {
                if (!earlier.entry)
                    earlier.entry = Keep(entry); // an explicit entry for an implied folder
                return true;
            }
            if (earlier.Path() == (asNamed.empty() ? joined : asNamed))
                fail(Problem(ProblemKind::SameNameAsEarlier));
            else
                fail(Problem(ProblemKind::NameDiffersOnlyInCase)
                         .Detail(std::string(earlier.Path())));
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
    Push(item, std::move(problem), keyText);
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
