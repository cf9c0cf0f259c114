#pragma once
// The source walk: the items of a write walked into a compact plan of the entries to write, with
// what cannot go in left out and named in the report; the rules a name must pass; and, of entries
// of the same name, the later one kept.

#include "zip/job_context.h"
#include "zip/os/os.h"
#include "zip/problem.h"
#include "zip/write/source_items.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zip::writer {

// An item that cannot go into the archive as it stands: left out and named with its reason in
// the end-of-job report; the rest of the job goes on.
void ReportSkipped(JobContext& ctx, std::string_view path, Problem problem);

// Why a name cannot be stored as it stands, if it cannot. A backslash separates folders for
// every tool that reads names from Windows ("..\x" climbs out of the folder there) and a
// control character is refused by extractors, ours too, or shown as something else: such an
// item is left out with a report rather than stored under a changed spelling, which could meet
// another file's name and no longer matches the file it stands for.
std::optional<Problem> NameProblem(std::string_view component);

using FileId = os::FileId;

// The index of dev in devices (the devices a walk met, few), added at the end when new.
inline std::uint32_t DeviceIndexIn(std::vector<std::uint64_t>& devices, std::uint64_t dev) {
    const auto it = std::find(devices.begin(), devices.end(), dev);
    if (it != devices.end())
        return static_cast<std::uint32_t>(it - devices.begin());
    devices.push_back(dev);
    return static_cast<std::uint32_t>(devices.size() - 1);
}

// One entry to write, kept small: a million of them are planned before the first is written. Its
// name lives in the plan's arena, and its source path is its item's path followed by the rest of
// its name. Size and times are what the walk saw: a file read is checked against them after its
// reads, so that one changed meanwhile is never archived as a mixture of its versions.
struct PlannedEntry {
    std::uint64_t nameOffset = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
    std::uint64_t ino = 0;
    std::uint32_t mtimeNsec = 0;
    std::uint32_t ctimeNsec = 0;
    std::uint32_t nameLength = 0;
    std::uint32_t mode = 0;
    std::uint32_t item = 0;
    std::uint32_t device = 0; // index into Plan::devices
    bool IsFolder() const { return (mode & 0170000) == 0040000; }
};

// A file as a worker reads it.
struct SourceFile {
    std::string source;
    FileId id;
    const PlannedEntry* walked = nullptr;
};

struct Plan {
    // An entry's source path is its item's path followed by the rest of its name. The items of a
    // folder's listing are one item: the folder's path with a separator, and their whole names.
    struct Item {
        std::string path;
        std::size_t nameLength = 0;
    };
    std::vector<Item> items;
    std::vector<PlannedEntry> entries;
    std::string names;
    std::vector<std::uint64_t> devices;

    std::string_view Name(const PlannedEntry& e) const {
        return std::string_view(names).substr(e.nameOffset, e.nameLength);
    }
    SourceFile Source(const PlannedEntry& e) const {
        const Item& item = items[e.item];
        std::string_view rest = Name(e).substr(item.nameLength);
        if (!rest.empty() && rest.back() == '/')
            rest.remove_suffix(1);
        std::string path;
        path.reserve(item.path.size() + rest.size());
        path.append(item.path).append(rest);
        return {std::move(path), {devices[e.device], e.ino}, &e};
    }
    std::uint32_t DeviceIndex(std::uint64_t dev) { return DeviceIndexIn(devices, dev); }
};

// Walks the items into a plan, leaving out with a report what cannot go in, and the files of
// excluded (the archive being written). Of entries of the same name, the later one stays.
Plan WalkSources(const SourceItems& items, std::set<FileId> excluded, JobContext& ctx);

// Of entries of the same name, the later one stays. Names can meet only where items share their
// top-level name, so the sort is done only then.
void DropReplacedEntries(Plan& plan, const SourceItems& items);

} // namespace zip::writer
