#pragma once
// Where an extraction's files, folders and links go in the destination: folders opened step by
// step without following a link, files written unnamed and linked in once complete (or under a
// temporary name and renamed where the file system cannot), modes and times restored, folders
// finished after everything inside them.

#include "zip/os/os.h"
#include "zip/problem.h"
#include "zip/read/extraction_plan.h"
#include "zip/worker_pool.h"

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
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

// The folders a job writes into, each opened once and its handle shared by every worker that
// writes there: one open a folder instead of one a file, and no fight over the process's table of
// handles. A folder is reached from the deepest open folder above it, each step from the one
// destination handle without following a link. At most capacity folders are kept open, the one
// asked for least recently let go first (a worker still writing in it keeps it open).
class OpenFolders {
public:
    struct Folder {
        std::shared_ptr<const os::Handle> held; // empty for the destination itself
        os::HandleRef ref;
    };

    OpenFolders(os::HandleRef root, std::size_t capacity) : root_(root), capacity_(capacity) {}

    // The folder at path (components joined by '/', empty for the destination), or why it cannot
    // be opened. Safe to call from several threads.
    os::Result<Folder> Open(std::string_view path);

private:
    struct Kept {
        std::shared_ptr<const os::Handle> folder;
        std::list<std::string>::iterator used; // in used_, most recent first
    };
    Folder Find(std::string_view path);
    Folder Keep(std::string_view path, os::Handle opened);

    os::HandleRef root_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::unordered_map<std::string_view, Kept> kept_; // keys are views of the strings in used_
    std::list<std::string> used_;
};

// How many folders one job keeps open: enough for the folders its workers are in and those above
// them, since the workers take the folders a few at a time; more would only grow the process's
// table of handles, and each growth holds up every thread opening a file meanwhile. Never more
// than a share of the handles the process may hold: other jobs and the program hold some too.
std::size_t FoldersKeptOpen();

// The folder of the last item one worker placed, kept for the next item in it.
struct FolderCache {
    std::string path;
    OpenFolders::Folder folder;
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

// The files of an extraction in the order its workers take them, in runs that a worker takes
// whole (run i: files[ends[i - 1], ends[i])).
struct FileRuns {
    std::vector<Item*> files;
    std::vector<std::size_t> ends;
};

// The big files first, biggest first and each a run of its own, so that no core is left with a
// long one at the end. The others in runs of a few files of one folder, so that a worker finds its
// folder open from the file before; and the runs of neighbouring folders in turn, so that workers
// placing files at once are in different folders (naming a file takes its folder's lock). The
// runs of a folder that holds a big share of them are spread over the whole job.
FileRuns RunsByFolder(std::vector<Item*> files, unsigned workers);

class Placement {
public:
    Placement(os::HandleRef root, std::uint32_t umaskBits,
              std::size_t foldersKeptOpen = FoldersKeptOpen())
        : root_(root), umask_(umaskBits), folders_(root, foldersKeptOpen) {}

    // The folder above item, through cache and the job's open folders; throws JobFailure when it
    // cannot be opened.
    os::HandleRef ParentFolder(const Item& item, FolderCache& cache);
    // Makes the folders at paths (components joined by '/') where missing, with every folder
    // above them, a level at a time as deep as the paths go: each level's folders spread over
    // the pool's workers, each made in its parent as the job's open folders reach it, so never
    // through a link. Something other than a folder standing at a folder, or at one above it when
    // its turn comes, blocks the folder and everything below it; the result holds, for each path
    // blocked, the outermost path blocked at (a view into paths). made: where the paths of the
    // folders made are added, parents first, also when the job stops midway. Throws JobFailure
    // for any other error, and what checkCancel throws. afterLevel: called with each level's
    // depth once it is made (a test's way in between two levels).
    std::vector<std::optional<std::string_view>>
    MakeFolders(const std::vector<std::string_view>& paths, WorkerPool& pool,
                const std::function<void()>& checkCancel, std::vector<std::string>& made,
                const std::function<void(std::size_t)>& afterLevel = {});
    // A new file for item in folder, with the mode it keeps; throws JobFailure when none can be
    // made.
    NewFile Create(os::HandleRef folder, const Item& item);
    // Sets the file's time once its contents are written (and its mode where the umask took
    // bits that it keeps); a file under a temporary name is closed, where a late write error
    // shows; throws JobFailure for such an error.
    void Complete(NewFile& file, const Item& item) const;
    // Gives the complete file its name; the reason when it cannot. An unnamed file is closed
    // once named (the name needs it open): a late write error that shows there takes the name
    // away again and throws JobFailure.
    std::optional<Problem> Place(NewFile& file, const Item& item);
    // Makes the link item in folder, pointing to target; the reason when it cannot.
    std::optional<Problem> MakeLink(os::HandleRef folder, const Item& item,
                                    const std::string& target) const;
    // Sets the folders' modes and times, each after everything below it.
    void FinishFolders(const std::vector<Item*>& folders) const;

private:
    // The folder at path through cache; the error when it cannot be opened.
    int Reach(std::string_view path, FolderCache& cache);
    std::optional<Problem> PlaceUnnamed(os::HandleRef folder, os::Handle& file, const Item& item);
    static std::optional<Problem> Rename(os::HandleRef folder, const std::string& temporary,
                                         const Item& item);

    os::HandleRef root_;
    std::uint32_t umask_;
    OpenFolders folders_;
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
