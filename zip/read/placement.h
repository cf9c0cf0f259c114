#pragma once
// Where an extraction's files, folders and links go in the destination: folders opened step by
// step without following a link, files written unnamed and linked in once complete (or under a
// temporary name and renamed where the file system cannot), modes and times restored, folders
// finished after everything inside them.

#include "zip/os/os.h"
#include "zip/problem.h"
#include "zip/read/extraction_plan.h"

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zip::reader {

// The permission bits to restore, less the user's umask as for any file made here: what a Unix
// archive says, never setuid, setgid or sticky; for other hosts the usual defaults, read-only
// when the DOS attribute says so. Whatever the archive says, the owner can read a file and
// open a folder: an extracted file nobody can read is of no use.
std::uint32_t ModeFor(const EntryFields* entry, Kind kind, std::uint32_t umaskBits);

// The entry's modification time; nothing when it has none.
std::optional<os::Time> TimeFor(const EntryFields* entry);

// The folder at path (components joined by '/') below root, each step opened without
// following a link; made when missing and create is set.
os::Result<os::Handle> OpenFolder(os::HandleRef root, std::string_view path, bool create);

// The folders along one path below root, kept open, so that the next folder asked for is reached
// from the deepest of them on its path instead of from the top: a chain of folders thousands deep
// costs one step a folder, opened parents first or children first. The paths are views that
// must outlive the chain.
class FolderChain {
public:
    explicit FolderChain(os::HandleRef root) : root_(root) {}

    // The folder at path, made when missing and create is set, or why it cannot be opened.
    // Valid until the next call. made: where the paths of the folders this call made are added,
    // parents first.
    os::Result<os::HandleRef> Open(std::string_view path, bool create,
                                   std::vector<std::string>* made = nullptr);

private:
    static constexpr std::size_t kHeld = 64;
    struct Held {
        std::string_view path;
        os::Handle folder;
    };
    static bool Within(std::string_view path, std::string_view folder) {
        return path.substr(0, folder.size()) == folder &&
               (path.size() == folder.size() || path[folder.size()] == '/');
    }

    os::HandleRef root_;
    std::deque<Held> held_;
};

// A name for a file or link being made, hidden and unlikely to clash.
std::string TemporaryName();

// The folder of the last item one worker placed, kept open for the next item in it.
struct FolderCache {
    std::string path;
    os::Handle folder;
    bool valid = false;
};

// A file being written in its folder: unnamed until it is placed, or under a temporary name.
struct NewFile {
    os::HandleRef folder;
    os::Handle file;
    std::string temporary; // empty for an unnamed file

    // Closes the file; a temporary name is removed.
    void Discard();
};

class Placement {
public:
    Placement(os::HandleRef root, std::uint32_t umaskBits) : root_(root), umask_(umaskBits) {}

    // The folder above item, opened through cache; throws JobFailure when it cannot be opened.
    os::HandleRef ParentFolder(const Item& item, FolderCache& cache) const;
    // A new file for item in folder; throws JobFailure when none can be made.
    NewFile Create(os::HandleRef folder, const Item& item);
    // Sets the file's mode and time once its contents are written, and closes what a late write
    // error shows on; throws JobFailure for such an error.
    void Complete(NewFile& file, const Item& item) const;
    // Gives the complete file its name; the reason when it cannot.
    std::optional<Problem> Place(NewFile& file, const Item& item);
    // Makes the link item in folder, pointing to target; the reason when it cannot.
    std::optional<Problem> MakeLink(os::HandleRef folder, const Item& item,
                                    const std::string& target) const;
    // Sets the folders' modes and times, each after everything below it.
    void FinishFolders(const std::vector<Item*>& folders) const;

private:
    std::optional<Problem> PlaceUnnamed(os::HandleRef folder, const os::Handle& file,
                                        const Item& item);
    static std::optional<Problem> Rename(os::HandleRef folder, const std::string& temporary,
                                         const Item& item);

    os::HandleRef root_;
    std::uint32_t umask_;
    std::atomic<bool> unnamedFiles_{true};
};

// The links already standing in the destination, judged by their own targets; each is read
// once.
class StandingLinks {
public:
    explicit StandingLinks(os::HandleRef root) : root_(root) {}
    // What stands at path (relative to the destination, every folder above it a real one).
    LinkAt At(const std::string& path) { return At(path, 0); }

private:
    LinkAt At(const std::string& path, int depth);

    os::HandleRef root_;
    std::unordered_map<std::string, LinkAt> known_;
};

} // namespace zip::reader
