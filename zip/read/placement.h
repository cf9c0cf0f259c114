#pragma once
// Where an extraction's files, folders and links go in the destination: folders opened step by
// step without following a link, files written unnamed and linked in once complete (or under a
// temporary name and renamed where the file system cannot), modes and times restored, folders
// finished after everything inside them.

#include "zip/io/file_descriptor.h"
#include "zip/problem.h"
#include "zip/read/extraction_plan.h"

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace zip::reader {

// The umask of the process, read without changing it.
mode_t ProcessUmask();

// The permission bits to restore, less the user's umask as for any file made here: what a Unix
// archive says, never setuid, setgid or sticky; for other hosts the usual defaults, read-only
// when the DOS attribute says so. Whatever the archive says, the owner can read a file and
// open a folder: an extracted file nobody can read is of no use.
mode_t ModeFor(const EntryFields* entry, Kind kind, mode_t umaskBits);

// The entry's modification time as access and modification times; false when it has none.
bool TimesFor(const EntryFields* entry, timespec times[2]);

// The folder at path (components joined by '/') below root, each step opened without
// following a link; made when missing and create is set.
FileDescriptor OpenFolder(int rootFd, std::string_view path, bool create);

// The folders along one path below root, kept open, so that the next folder asked for is reached
// from the deepest of them on its path instead of from the top: a chain of folders thousands deep
// costs one step a folder, opened parents first or children first. The paths are views that
// must outlive the chain.
class FolderChain {
public:
    explicit FolderChain(int rootFd) : root_(rootFd) {}

    // The folder at path, made when missing and create is set; -1 when it cannot be opened.
    // Valid until the next call.
    int Open(std::string_view path, bool create);

private:
    static constexpr std::size_t kHeld = 64;
    struct Held {
        std::string_view path;
        FileDescriptor fd;
    };
    static bool Within(std::string_view path, std::string_view folder) {
        return path.substr(0, folder.size()) == folder &&
               (path.size() == folder.size() || path[folder.size()] == '/');
    }

    int root_;
    std::deque<Held> held_;
};

// A name for a file or link being made, hidden and unlikely to clash.
std::string TemporaryName();

// The folder of the last item one worker placed, kept open for the next item in it.
struct FolderCache {
    std::string path;
    FileDescriptor fd;
    bool valid = false;
};

// A file being written in its folder: unnamed until it is placed, or under a temporary name.
struct NewFile {
    int folder = -1;
    FileDescriptor fd;
    std::string temporary; // empty for an unnamed file

    // Closes the file; a temporary name is removed.
    void Discard();
};

class Placement {
public:
    Placement(int rootFd, mode_t umaskBits) : rootFd_(rootFd), umask_(umaskBits) {}

    // The folder above item, opened through cache; throws JobFailure when it cannot be opened.
    int ParentFolder(const Item& item, FolderCache& cache) const;
    // A new file for item in folder; throws JobFailure when none can be made.
    NewFile Create(int folder, const Item& item);
    // Sets the file's mode and time once its contents are written, and closes what a late write
    // error shows on; throws JobFailure for such an error.
    void Complete(NewFile& file, const Item& item) const;
    // Gives the complete file its name; the reason when it cannot.
    std::optional<Problem> Place(NewFile& file, const Item& item);
    // Makes the link item in folder, pointing to target; the reason when it cannot.
    std::optional<Problem> MakeLink(int folder, const Item& item, const std::string& target) const;
    // Sets the folders' modes and times, each after everything below it.
    void FinishFolders(const std::vector<Item*>& folders) const;

private:
    std::optional<Problem> PlaceUnnamed(int folder, FileDescriptor& file, const Item& item);
    static std::optional<Problem> Rename(int folder, const std::string& temporary,
                                         const Item& item);

    int rootFd_;
    mode_t umask_;
    std::atomic<bool> unnamedFiles_{true};
};

// The links already standing in the destination, judged by their own targets; each is read
// once.
class StandingLinks {
public:
    explicit StandingLinks(int rootFd) : rootFd_(rootFd) {}
    // What stands at path (relative to the destination, every folder above it a real one).
    LinkAt At(const std::string& path) { return At(path, 0); }

private:
    LinkAt At(const std::string& path, int depth);

    int rootFd_;
    std::unordered_map<std::string, LinkAt> known_;
};

} // namespace zip::reader
