#include "platform/filesystem/files.h"
#include "platform/shell/job_engine.h"
#include "platform/shell/shell.h"
#include "platform/shell/system.h"
#include "platform/shell/ui/messages.h"
#include "platform/toolkit/gui_thread.h"
#include "zip/format/dos_time.h"
#include "zip/os/os.h"
#include "zip/read/archive_index.h"

#include <algorithm>
#include <limits>

namespace shell {

namespace fs = std::filesystem;
using automation::kAccessDenied;
using automation::kFail;
using automation::kFalse;
using automation::kInvalidArg;
using automation::kNotInitialized;
using automation::kOk;
using automation::kPointer;
using core::String;
namespace os = zip::os;

void PrepareProcess() {
    zip::PrepareTimeZone();
}

namespace {

using filesystem::ToPath;
String Native(const fs::path& p) {
    return filesystem::PathString(p);
}
// What stands at a path; follow: what a link there leads to.
os::Result<os::Info> InfoAtPath(const fs::path& p, os::Follow follow) {
    return os::InfoAt(os::HandleRef::Here(), os::PathText(p), follow);
}

std::shared_ptr<const zip::ArchiveIndex> IndexOf(const fs::path& path) {
    return zip::OpenArchiveIndex(path);
}

class DirectoryItem : public FolderItem {
public:
    DirectoryItem(fs::path folder, std::string name, bool isFolder)
        : folder_(std::move(folder)), name_(std::move(name)), isFolder_(isFolder) {}
    String Name() const override { return String::fromStdString(name_); }
    String Path() const override { return Native(SourcePath()); }
    bool IsFolder() const override { return isFolder_; }
    // The name is UTF-8: through the system layer, never the narrow code page a path of text
    // would be read in on Windows.
    fs::path SourcePath() const { return folder_ / os::PathFromText(name_); }
    const std::string& RawName() const { return name_; }

private:
    fs::path folder_;
    std::string name_;
    bool isFolder_;
};

class ArchiveItem : public FolderItem {
public:
    ArchiveItem(fs::path archive, std::string name, bool isFolder)
        : archive_(std::move(archive)), name_(std::move(name)), isFolder_(isFolder) {}
    String Name() const override { return String::fromStdString(name_); }
    String Path() const override { return Native(archive_ / os::PathFromText(name_)); }
    bool IsFolder() const override { return isFolder_; }
    const fs::path& Archive() const { return archive_; }
    const std::string& EntryName() const { return name_; }

private:
    fs::path archive_;
    std::string name_;
    bool isFolder_;
};

// found: what stands at the item (not followed) when the caller has it. A link is a folder when
// what it leads to is one.
ComPtr<FolderItem> MakeDirectoryItem(const fs::path& folder, const std::string& name,
                                     const os::Info* found = nullptr) {
    const fs::path path = folder / os::PathFromText(name);
    bool isFolder = false;
    if (found && found->type != os::Type::Link) {
        isFolder = found->type == os::Type::Folder;
    } else {
        const auto info = InfoAtPath(path, os::Follow::Yes);
        isFolder = info && info.value.type == os::Type::Folder;
    }
    return automation::MakeObject<DirectoryItem>(folder, name, isFolder);
}

// Items() of a folder holds only the folder's listing; each item is made when it is asked for.
class DirectoryItems : public FolderItems {
public:
    DirectoryItems(fs::path folder, std::shared_ptr<const zip::SortedNames> names)
        : folder_(std::move(folder)), names_(std::move(names)) {}
    int Count() const override { return static_cast<int>(names_->Size()); }
    ComPtr<FolderItem> Item(int index) const override {
        if (index < 0 || index >= Count())
            return {};
        return MakeDirectoryItem(folder_, std::string(names_->Get()[std::size_t(index)]));
    }
    zip::SourceListing Listing() const { return {folder_, names_}; }

private:
    fs::path folder_;
    std::shared_ptr<const zip::SortedNames> names_;
};

// Items() of an archive holds only its index; each item is made when it is asked for.
class ArchiveItems : public FolderItems {
public:
    ArchiveItems(fs::path archive, std::shared_ptr<const zip::ArchiveIndex> index)
        : archive_(std::move(archive)), index_(std::move(index)) {}
    int Count() const override { return static_cast<int>(Top().size()); }
    ComPtr<FolderItem> Item(int index) const override {
        if (index < 0 || index >= Count())
            return {};
        const auto i = std::size_t(index);
        return automation::MakeObject<ArchiveItem>(archive_, std::string(Top().Names()[i]),
                                                   Top().IsFolder(i));
    }
    const fs::path& Archive() const { return archive_; }
    bool AllRefused() const { return Count() == 0 && index_->RefusedEntries() > 0; }
    // The names, sharing the index.
    std::shared_ptr<const zip::NameList> Names() const { return {index_, &Top().Names()}; }

private:
    const zip::ArchiveTopLevelItems& Top() const { return index_->TopLevelItems(); }

    fs::path archive_;
    std::shared_ptr<const zip::ArchiveIndex> index_;
};

// Count() is an int: a listing must fit in one.
bool FitsCount(std::size_t size) {
    return size <= std::size_t(std::numeric_limits<int>::max());
}

bool IsPlainName(const String& name) {
#ifdef _WIN32
    if (name.contains(String("\\")))
        return false;
#endif
    return !name.isEmpty() && name != String(".") && name != String("..") &&
           !name.contains(String("/")) && name.toStdString().find('\0') == std::string::npos;
}

// What CopyHere was given: items one by one, or the items of one folder's or archive's listing,
// taken whole without making an item of each (the listing lives as long as the call's argument).
struct CopiedItems {
    std::vector<ComPtr<FolderItem>> items;
    const DirectoryItems* folderListing = nullptr;
    const ArchiveItems* archiveListing = nullptr;

    bool Empty() const {
        if (folderListing)
            return folderListing->Count() == 0;
        if (archiveListing)
            return archiveListing->Count() == 0;
        return items.empty();
    }
    // The first item: the one a refusal names.
    ComPtr<FolderItem> First() const {
        if (folderListing)
            return folderListing->Item(0);
        if (archiveListing)
            return archiveListing->Item(0);
        return items.front();
    }
};

// The items CopyHere was given, or a description of why they are not usable.
HResult CollectItems(const Variant& items, const Variant& options, CopiedItems& out, String& why) {
    const auto* flags = std::get_if<std::int32_t>(&options);
    if (!flags && !std::holds_alternative<std::monostate>(options)) {
        why = messages::BadCopyOptions();
        return kInvalidArg;
    }
    const auto* object = std::get_if<ComPtr<automation::AutomationObject>>(&items);
    if (!object) {
        why = messages::NoItemsGiven();
        return kInvalidArg;
    }
    if (!*object) {
        why = messages::ItemsNotFound();
        return kPointer;
    }
    if (auto* item = dynamic_cast<FolderItem*>(object->get())) {
        out.items.emplace_back(item);
        return kOk;
    }
    out.folderListing = dynamic_cast<const DirectoryItems*>(object->get());
    out.archiveListing = dynamic_cast<const ArchiveItems*>(object->get());
    if (out.folderListing || out.archiveListing)
        return kOk;
    if (auto* list = dynamic_cast<FolderItems*>(object->get())) {
        for (int i = 0; i < list->Count(); ++i) {
            auto item = list->Item(i);
            if (!item) {
                why = messages::ItemsNotFound();
                return kPointer;
            }
            out.items.push_back(std::move(item));
        }
        return kOk;
    }
    why = messages::NotCopyable();
    return kInvalidArg;
}

class DirectoryFolder : public Folder {
public:
    explicit DirectoryFolder(fs::path path) : path_(std::move(path)) {}

    HResult ParseName(const String& name, ComPtr<FolderItem>& item) override {
        item.reset();
        if (!IsPlainName(name))
            return kFalse;
        const std::string raw = name.toStdString();
        const auto info = InfoAtPath(path_ / os::PathFromText(raw), os::Follow::No);
        if (!info)
            return kFalse;
        item = MakeDirectoryItem(path_, raw, &info.value);
        return kOk;
    }

    HResult Items(ComPtr<FolderItems>& items) override {
        items.reset();
        auto folder = os::OpenFolder(os::HandleRef::Here(), os::PathText(path_), os::Follow::Yes);
        os::Result<std::vector<os::ListedName>> listed;
        if (folder)
            listed = os::List(folder.value.Ref());
        if (const int error = folder ? listed.error : folder.error)
            return Fail(kAccessDenied,
                        messages::PathAndReason(Native(path_), messages::SystemError(error)));
        if (!FitsCount(listed.value.size()))
            return Fail(kFail, messages::TooManyItems(Native(path_)));
        zip::NameList names;
        for (const os::ListedName& entry : listed.value)
            names.Add(entry.name);
        // In byte order, sorted once the order is needed: a job sorts a million names off the
        // GUI thread.
        items = automation::MakeObject<DirectoryItems>(
            path_, std::make_shared<const zip::SortedNames>(std::move(names)));
        return kOk;
    }

    // Items of an archive copied here are extracted into this folder.
    HResult CopyHere(const Variant& items, const Variant& options) override {
        CopiedItems copied;
        String why;
        if (HResult hr = CollectItems(items, options, copied, why); automation::Failed(hr))
            return Fail(hr, why);
        // Every entry of an archive refused leaves its listing empty: the job runs all the same,
        // and its report says why nothing came out of it.
        const bool allRefused = copied.archiveListing && copied.archiveListing->AllRefused();
        if (copied.Empty() && !allRefused)
            return kOk;
        if (copied.folderListing)
            return Fail(kFail, messages::FolderToFolder(copied.First()->Path()));
        fs::path archive;
        zip::TopLevelSelection selection;
        if (copied.archiveListing) {
            archive = copied.archiveListing->Archive();
            selection.Add(copied.archiveListing->Names());
        }
        for (const auto& item : copied.items) {
            auto* entry = dynamic_cast<ArchiveItem*>(item.get());
            if (!entry)
                return Fail(kFail, messages::FolderToFolder(item->Path()));
            if (!archive.empty() && entry->Archive() != archive)
                return Fail(kInvalidArg, messages::ItemsOfSeveralArchives());
            archive = entry->Archive();
            selection.Add(entry->EntryName());
        }
        if (const int refusal = WriteRefusal(path_))
            return Fail(kAccessDenied,
                        messages::PathAndReason(Native(path_), messages::SystemError(refusal)));
        try {
            JobEngine::Instance().EnqueueExtraction(path_, archive, std::move(selection));
        } catch (const core::Exception& e) {
            return Fail(kAccessDenied, e.Message());
        }
        return kOk;
    }

private:
    fs::path path_;
};

class ArchiveFolder : public Folder {
public:
    ArchiveFolder(fs::path path, std::shared_ptr<const zip::ArchiveIndex> index)
        : path_(std::move(path)), index_(std::move(index)) {}

    HResult ParseName(const String& name, ComPtr<FolderItem>& item) override {
        item.reset();
        const zip::ArchiveTopLevelItems& top = index_->TopLevelItems();
        const auto found = top.Names().Find(name.toStdString());
        if (!found)
            return kFalse;
        item = automation::MakeObject<ArchiveItem>(path_, std::string(top.Names()[*found]),
                                                   top.IsFolder(*found));
        return kOk;
    }

    HResult Items(ComPtr<FolderItems>& items) override {
        items.reset();
        if (!FitsCount(index_->TopLevelItems().size()))
            return Fail(kFail, messages::TooManyItems(Native(path_)));
        items = automation::MakeObject<ArchiveItems>(path_, index_);
        return kOk;
    }

    // Files and folders copied here are compressed into the archive.
    HResult CopyHere(const Variant& items, const Variant& options) override {
        CopiedItems copied;
        String why;
        if (HResult hr = CollectItems(items, options, copied, why); automation::Failed(hr))
            return Fail(hr, why);
        if (copied.Empty())
            return kOk;
        if (copied.archiveListing)
            return Fail(kFail, messages::ArchiveToArchive(copied.First()->Path()));
        zip::SourceItems sources;
        if (copied.folderListing) {
            // The listing's items were there a moment ago, and the job finds any that went
            // since, naming it; a million of them are not looked up again here. The folder is.
            zip::SourceListing listing = copied.folderListing->Listing();
            if (const auto info = InfoAtPath(listing.folder, os::Follow::Yes); !info)
                return Fail(kFail, messages::PathAndReason(Native(listing.folder),
                                                           messages::SystemError(info.error)));
            sources.Add(std::move(listing));
        }
        for (const auto& item : copied.items) {
            auto* file = dynamic_cast<DirectoryItem*>(item.get());
            if (!file)
                return Fail(kFail, messages::ArchiveToArchive(item->Path()));
            if (const auto info = InfoAtPath(file->SourcePath(), os::Follow::No); !info)
                return Fail(kFail, messages::PathAndReason(file->Path(),
                                                           messages::SystemError(info.error)));
            sources.Add(zip::SourceItem{file->SourcePath(), file->RawName()});
        }
        const fs::path folder = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
        int refusal = WriteRefusal(path_);
        if (refusal == 0)
            refusal = WriteRefusal(folder);
        if (refusal)
            return Fail(kAccessDenied,
                        messages::PathAndReason(Native(path_), messages::SystemError(refusal)));
        try {
            JobEngine::Instance().EnqueueCompression(path_, std::move(sources));
        } catch (const core::Exception& e) {
            return Fail(kAccessDenied, e.Message());
        }
        return kOk;
    }

private:
    fs::path path_;
    std::shared_ptr<const zip::ArchiveIndex> index_;
};

// A folder's path as its items are named under it: "dir/" is "dir"; a root stays whole.
fs::path WithoutTrailingSeparators(const fs::path& path) {
    fs::path shorter = path;
    while (!shorter.has_filename() && shorter.has_relative_path())
        shorter = shorter.parent_path();
    return shorter;
}

class ShellApplication : public IShellDispatch5 {
public:
    HResult NameSpace(const Variant& dir, ComPtr<Folder>& folder) override {
        folder.reset();
        if (!connected_) {
            // The job engine lives on the GUI thread of a running application.
            if (!toolkit::OnGuiThread())
                return Fail(kNotInitialized, messages::NotOnGuiThread());
            JobEngine::Instance();
            connected_ = true;
        }
        const auto* text = std::get_if<String>(&dir);
        if (!text)
            return Fail(kInvalidArg, messages::NameSpaceNeedsPath());
        if (text->isEmpty())
            return kFalse;
        fs::path path = ToPath(*text);
        const auto info = InfoAtPath(path, os::Follow::Yes);
        if (!info)
            return kFalse;
        if (info.value.type == os::Type::Folder) {
            folder = automation::MakeObject<DirectoryFolder>(WithoutTrailingSeparators(path));
            return kOk;
        }
        // 22 bytes: the end record alone, the smallest archive there is.
        if (info.value.type != os::Type::File || info.value.size < 22)
            return kFalse;
        auto index = IndexOf(path);
        if (!index)
            return kFalse;
        folder = automation::MakeObject<ArchiveFolder>(path, std::move(index));
        return kOk;
    }

private:
    bool connected_ = false;
};

} // namespace

ComPtr<IShellDispatch5> CreateShellApplication() {
    return automation::MakeObject<ShellApplication>();
}

} // namespace shell
