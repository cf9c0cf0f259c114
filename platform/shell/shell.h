#pragma once
// The shell's automation objects: the application object that yields folder objects for paths,
// folder objects (a directory, or a ZIP archive acting as a folder), their items, and CopyHere,
// which compresses what is copied into an archive's folder and extracts what is copied out of one.
//
// The interfaces report failures by result code, as automation objects do; the checked calls
// below raise them as errors, and raise the same way for an object that was never yielded.

#include "platform/automation/automation.h"

#include "platform/core/string.h"
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace shell {

using automation::ComPtr;
using automation::HResult;
using automation::Variant;

class FolderItem : public automation::AutomationObject {
public:
    virtual core::String Name() const = 0; // the name within its folder
    virtual core::String Path() const = 0; // full path; for an archive's entry: archive path/entry
    virtual bool IsFolder() const = 0;
};

class FolderItems : public automation::AutomationObject {
public:
    virtual int Count() const = 0;
    virtual ComPtr<FolderItem> Item(int index) const = 0;
};

class Folder : public automation::AutomationObject {
public:
    // The item of that name directly in the folder; a null item when there is none.
    virtual HResult ParseName(const core::String& name, ComPtr<FolderItem>& item) = 0;
    virtual HResult Items(ComPtr<FolderItems>& items) = 0;
    // items: a FolderItem or FolderItems object; options: the integer 0. Returns once the job
    // is queued; the shell finishes it by itself.
    virtual HResult CopyHere(const Variant& items, const Variant& options) = 0;
};

class IShellDispatch5 : public automation::AutomationObject {
public:
    // The folder object for a directory or a readable archive; a null folder (and kFalse) when
    // neither stands at the path.
    virtual HResult NameSpace(const Variant& dir, ComPtr<Folder>& folder) = 0;
};

// The 22 bytes of a ZIP archive without entries (its end record alone), which the shell's
// compressed folders take for an empty folder: what a command writes to start an archive.
std::span<const std::uint8_t> EmptyArchive();

// Makes the shell's application object; one per command. Injected where a test replaces it.
using ShellFactory = std::function<ComPtr<IShellDispatch5>()>;

// The real shell: the application object over this program's compressed-folder engine.
ComPtr<IShellDispatch5> CreateShellApplication();

// Prepares the process for the archive engine: sets TZ (to the system's zone file) so that time
// conversions on worker threads do not reread the zone. Call first in main(), before any thread
// starts; the shell also calls it itself before its first job. Idempotent.
void PrepareProcess();

// How a job that CopyHere queued has ended.
struct JobOutcome {
    enum class Result { Succeeded, Failed, Cancelled };
    core::String target; // the archive or folder written
    Result result = Result::Succeeded;
    core::String error;                 // for Failed: the reason shown to the user
    std::vector<core::String> problems; // items refused or skipped
    int requests = 0;                   // the CopyHere calls that this one job carried out
    std::uint64_t filesWritten = 0;     // by an extraction, also one that ended early
};

// Runs the calling GUI thread's event loop until every queued and running job has ended.
void WaitForAllJobs();
// The outcomes of the jobs that ended since the last call, oldest first.
std::vector<JobOutcome> TakeJobOutcomes();

// Checked calls, as a late-bound caller makes them.
ComPtr<Folder> NameSpace(const ComPtr<IShellDispatch5>& shell, const core::String& path);
ComPtr<FolderItem> ParseName(const ComPtr<Folder>& folder, const core::String& name);
ComPtr<FolderItems> Items(const ComPtr<Folder>& folder);
void CopyHere(const ComPtr<Folder>& folder, const Variant& items, std::int32_t options);

inline Variant AsVariant(const ComPtr<FolderItem>& item) {
    return ComPtr<automation::AutomationObject>(item.get());
}
inline Variant AsVariant(const ComPtr<FolderItems>& items) {
    return ComPtr<automation::AutomationObject>(items.get());
}

} // namespace shell
