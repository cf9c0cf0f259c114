#include "platform/shell/archive_reader.h"
#include "platform/shell/job_engine.h"
#include "platform/shell/shell.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

namespace fs = std::filesystem;
using automation::kAccessDenied;
using automation::kFail;
using automation::kFalse;
using automation::kInvalidArg;
using automation::kNotInitialized;
using automation::kOk;
using automation::kPointer;

void PrepareProcess() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!std::getenv("TZ"))
            ::setenv("TZ", ::access("/etc/localtime", R_OK) == 0 ? ":/etc/localtime" : "UTC0", 1);
        ::tzset();
    });
}

namespace {

fs::path ToPath(const QString& s) {
    return fs::path(s.toStdString());
}
QString Native(const fs::path& p) {
    return QString::fromStdString(p.string());
}

std::shared_ptr<const ArchiveIndex> IndexOf(const fs::path& path) {
    return OpenArchiveIndex(path);
}

class DirectoryItem : public FolderItem {
public:
    DirectoryItem(fs::path folder, std::string name, bool isFolder)
        : folder_(std::move(folder)), name_(std::move(name)), isFolder_(isFolder) {}
    QString Name() const override { return QString::fromStdString(name_); }
    QString Path() const override { return Native(SourcePath()); }
    bool IsFolder() const override { return isFolder_; }
    fs::path SourcePath() const { return folder_ / name_; }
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
    QString Name() const override { return QString::fromStdString(name_); }
    QString Path() const override { return Native(archive_ / name_); }
    bool IsFolder() const override { return isFolder_; }
    const fs::path& Archive() const { return archive_; }
    const std::string& EntryName() const { return name_; }

private:
    fs::path archive_;
    std::string name_;
    bool isFolder_;
};

class ItemList : public FolderItems {
public:
    // refusedFrom: the archive, when the list is empty because every entry of it was refused.
    explicit ItemList(std::vector<ComPtr<FolderItem>> items, fs::path refusedFrom = {})
        : items_(std::move(items)), refusedFrom_(std::move(refusedFrom)) {}
    int Count() const override { return static_cast<int>(items_.size()); }
    ComPtr<FolderItem> Item(int index) const override {
        if (index < 0 || index >= Count())
            return {};
        return items_[static_cast<std::size_t>(index)];
    }
    const fs::path& RefusedFrom() const { return refusedFrom_; }

private:
    std::vector<ComPtr<FolderItem>> items_;
    fs::path refusedFrom_;
};

bool IsPlainName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// The items CopyHere was given, or a description of why they are not usable.
HResult CollectItems(const Variant& items, const Variant& options,
                     std::vector<ComPtr<FolderItem>>& out, QString& why) {
    const auto* flags = std::get_if<std::int32_t>(&options);
    if (!flags && !std::holds_alternative<std::monostate>(options)) {
        why = QStringLiteral("CopyHere のオプションが正しくありません。");
        return kInvalidArg;
    }
    const auto* object = std::get_if<ComPtr<automation::AutomationObject>>(&items);
    if (!object) {
        why = QStringLiteral("コピーする項目が指定されていません。");
        return kInvalidArg;
    }
    if (!*object) {
        why = QStringLiteral("コピーする項目が見つかりません。");
        return kPointer;
    }
    if (auto* item = dynamic_cast<FolderItem*>(object->get())) {
        out.emplace_back(item);
        return kOk;
    }
    if (auto* list = dynamic_cast<FolderItems*>(object->get())) {
        for (int i = 0; i < list->Count(); ++i) {
            auto item = list->Item(i);
            if (!item) {
                why = QStringLiteral("コピーする項目が見つかりません。");
                return kPointer;
            }
            out.push_back(std::move(item));
        }
        return kOk;
    }
    why = QStringLiteral("コピーできる項目ではありません。");
    return kInvalidArg;
}

class DirectoryFolder : public Folder {
public:
    explicit DirectoryFolder(fs::path path) : path_(std::move(path)) {}

    HResult ParseName(const QString& name, ComPtr<FolderItem>& item) override {
        item.reset();
        if (!IsPlainName(name))
            return kFalse;
        const std::string raw = name.toStdString();
        struct stat st {};
        if (::lstat((path_ / raw).c_str(), &st) != 0)
            return kFalse;
        item = MakeItem(raw);
        return kOk;
    }

    HResult Items(ComPtr<FolderItems>& items) override {
        items.reset();
        DIR* dir = ::opendir(path_.c_str());
        if (!dir)
            return Fail(kAccessDenied, QStringLiteral("%1\n%2").arg(
                                           Native(path_), core::SystemErrorMessage(errno)));
        std::vector<std::string> names;
        while (dirent* d = ::readdir(dir)) {
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                names.emplace_back(d->d_name);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        std::vector<ComPtr<FolderItem>> list;
        for (const auto& n : names)
            list.push_back(MakeItem(n));
        items = automation::MakeObject<ItemList>(std::move(list));
        return kOk;
    }

    // Items of an archive copied here are extracted into this folder.
    HResult CopyHere(const Variant& items, const Variant& options) override {
        std::vector<ComPtr<FolderItem>> list;
        QString why;
        if (HResult hr = CollectItems(items, options, list, why); automation::Failed(hr))
            return Fail(hr, why);
        fs::path archive;
        if (list.empty()) {
            // Every entry of the archive was refused: the job runs all the same, and its report
            // says why nothing came out of it.
            const auto* listing = dynamic_cast<const ItemList*>(
                std::get<ComPtr<automation::AutomationObject>>(items).get());
            if (!listing || listing->RefusedFrom().empty())
                return kOk;
            archive = listing->RefusedFrom();
        }
        std::vector<std::string> names;
        for (const auto& item : list) {
            auto* entry = dynamic_cast<ArchiveItem*>(item.get());
            if (!entry)
                return Fail(kFail,
                            QStringLiteral("%1\nフォルダーからフォルダーへのコピーはできません。")
                                .arg(item->Path()));
            if (!archive.empty() && entry->Archive() != archive)
                return Fail(kInvalidArg,
                            QStringLiteral("異なる書庫の項目を一度にコピーすることはできません。"));
            archive = entry->Archive();
            names.push_back(entry->EntryName());
        }
        if (::access(path_.c_str(), W_OK) != 0)
            return Fail(kAccessDenied, QStringLiteral("%1\n%2").arg(
                                           Native(path_), core::SystemErrorMessage(errno)));
        try {
            JobEngine::Instance().EnqueueExtraction(path_, archive, std::move(names));
        } catch (const core::Exception& e) {
            return Fail(kAccessDenied, e.Message());
        }
        return kOk;
    }

private:
    ComPtr<FolderItem> MakeItem(const std::string& name) const {
        struct stat st {};
        const bool isFolder = ::stat((path_ / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        return automation::MakeObject<DirectoryItem>(path_, name, isFolder);
    }

    fs::path path_;
};

class ArchiveFolder : public Folder {
public:
    ArchiveFolder(fs::path path, std::shared_ptr<const ArchiveIndex> index)
        : path_(std::move(path)), index_(std::move(index)) {}

    HResult ParseName(const QString& name, ComPtr<FolderItem>& item) override {
        item.reset();
        const std::string raw = name.toStdString();
        for (const auto& top : index_->TopLevelItems()) {
            if (top.name == raw) {
                item = automation::MakeObject<ArchiveItem>(path_, top.name, top.isFolder);
                return kOk;
            }
        }
        return kFalse;
    }

    HResult Items(ComPtr<FolderItems>& items) override {
        std::vector<ComPtr<FolderItem>> list;
        for (const auto& top : index_->TopLevelItems())
            list.push_back(automation::MakeObject<ArchiveItem>(path_, top.name, top.isFolder));
        const bool allRefused = list.empty() && index_->RefusedEntries() > 0;
        items = automation::MakeObject<ItemList>(std::move(list), allRefused ? path_ : fs::path());
        return kOk;
    }

    // Files and folders copied here are compressed into the archive.
    HResult CopyHere(const Variant& items, const Variant& options) override {
        std::vector<ComPtr<FolderItem>> list;
        QString why;
        if (HResult hr = CollectItems(items, options, list, why); automation::Failed(hr))
            return Fail(hr, why);
        if (list.empty())
            return kOk;
        std::vector<SourceItem> sources;
        for (const auto& item : list) {
            auto* file = dynamic_cast<DirectoryItem*>(item.get());
            if (!file)
                return Fail(kFail,
                            QStringLiteral("%1\n書庫の項目を書庫へコピーすることはできません。")
                                .arg(item->Path()));
            struct stat st {};
            if (::lstat(file->SourcePath().c_str(), &st) != 0)
                return Fail(kFail, QStringLiteral("%1\n%2").arg(file->Path(),
                                                                core::SystemErrorMessage(errno)));
            sources.push_back({file->SourcePath(), file->RawName()});
        }
        const fs::path folder = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
        if (::access(path_.c_str(), W_OK) != 0 || ::access(folder.c_str(), W_OK) != 0)
            return Fail(kAccessDenied, QStringLiteral("%1\n%2").arg(
                                           Native(path_), core::SystemErrorMessage(errno)));
        try {
            JobEngine::Instance().EnqueueCompression(path_, std::move(sources));
        } catch (const core::Exception& e) {
            return Fail(kAccessDenied, e.Message());
        }
        return kOk;
    }

private:
    fs::path path_;
    std::shared_ptr<const ArchiveIndex> index_;
};

class ShellApplication : public IShellDispatch5 {
public:
    HResult NameSpace(const Variant& dir, ComPtr<Folder>& folder) override {
        folder.reset();
        if (!connected_) {
            // The job engine lives on the GUI thread of a running application.
            auto* app = QCoreApplication::instance();
            if (!app || QThread::currentThread() != app->thread())
                return Fail(kNotInitialized, QStringLiteral("シェルに接続できません（アプリケーショ"
                                                            "ンの GUI スレッドではありません）。"));
            JobEngine::Instance();
            connected_ = true;
        }
        const auto* text = std::get_if<QString>(&dir);
        if (!text)
            return Fail(kInvalidArg, QStringLiteral("NameSpace にはパスを渡してください。"));
        if (text->isEmpty())
            return kFalse;
        fs::path path = ToPath(*text);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return kFalse;
        if (S_ISDIR(st.st_mode)) {
            std::string s = path.string();
            while (s.size() > 1 && s.back() == '/')
                s.pop_back();
            folder = automation::MakeObject<DirectoryFolder>(fs::path(s));
            return kOk;
        }
        // 22 bytes: the end record alone, the smallest archive there is.
        if (!S_ISREG(st.st_mode) || st.st_size < 22)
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
