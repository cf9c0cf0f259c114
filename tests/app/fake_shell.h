#pragma once
// A stand-in for the shell that records every call with its arguments, one line a call, for the
// window's own logic (which calls, in which order, on which objects). Objects are named as they
// are made: F1, F2 ... for folders, I1 ... for items, L1 ... for item lists.
//   NameSpace <path> -> F1
//   ParseName F2 <name> -> I1
//   Items F2 -> L1
//   CopyHere F1 I1 0

#include "platform/shell/shell.h"

#include <QDir>
#include <QStringList>
#include <memory>
#include <set>

namespace fake {

using automation::ComPtr;
using automation::HResult;
using automation::Variant;

struct Log {
    QStringList calls;
    int folders = 0, items = 0, lists = 0;
    // NameSpace fails (an error code with a description) for these paths...
    std::set<QString> failingPaths;
    // ...and yields nothing (as for a path that is neither folder nor archive) for these.
    std::set<QString> missingPaths;
};

class Item : public shell::FolderItem {
public:
    Item(QString id, QString folder, QString name)
        : id_(std::move(id)), folder_(std::move(folder)), name_(std::move(name)) {}
    QString Name() const override { return name_; }
    QString Path() const override { return folder_ + QLatin1Char('/') + name_; }
    bool IsFolder() const override { return false; }
    const QString& Id() const { return id_; }

private:
    QString id_, folder_, name_;
};

class ItemList : public shell::FolderItems {
public:
    ItemList(QString id, std::vector<ComPtr<shell::FolderItem>> items)
        : id_(std::move(id)), items_(std::move(items)) {}
    int Count() const override { return static_cast<int>(items_.size()); }
    ComPtr<shell::FolderItem> Item(int index) const override {
        return index >= 0 && index < Count() ? items_[static_cast<std::size_t>(index)] : nullptr;
    }
    const QString& Id() const { return id_; }

private:
    QString id_;
    std::vector<ComPtr<shell::FolderItem>> items_;
};

class Folder : public shell::Folder {
public:
    Folder(std::shared_ptr<Log> log, QString id, QString path)
        : log_(std::move(log)), id_(std::move(id)), path_(std::move(path)) {}

    HResult ParseName(const QString& name, ComPtr<shell::FolderItem>& item) override {
        const QString id = QStringLiteral("I%1").arg(++log_->items);
        item = automation::MakeObject<fake::Item>(id, path_, name);
        log_->calls << QStringLiteral("ParseName %1 %2 -> %3").arg(id_, name, id);
        return automation::kOk;
    }
    // The names the real folder holds, when it is a folder on disk.
    HResult Items(ComPtr<shell::FolderItems>& items) override {
        std::vector<ComPtr<shell::FolderItem>> list;
        const QStringList names =
            QDir(path_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString& name : names)
            list.push_back(automation::MakeObject<fake::Item>(
                QStringLiteral("I%1").arg(++log_->items), path_, name));
        const QString id = QStringLiteral("L%1").arg(++log_->lists);
        items = automation::MakeObject<ItemList>(id, std::move(list));
        log_->calls << QStringLiteral("Items %1 -> %2").arg(id_, id);
        return automation::kOk;
    }
    HResult CopyHere(const Variant& items, const Variant& options) override {
        QString what = QStringLiteral("?");
        if (const auto* object = std::get_if<ComPtr<automation::AutomationObject>>(&items)) {
            if (const auto* item = dynamic_cast<const Item*>(object->get()))
                what = item->Id();
            else if (const auto* list = dynamic_cast<const ItemList*>(object->get()))
                what = list->Id();
        }
        const auto* flags = std::get_if<std::int32_t>(&options);
        log_->calls << QStringLiteral("CopyHere %1 %2 %3")
                           .arg(id_, what, flags ? QString::number(*flags) : QStringLiteral("?"));
        return automation::kOk;
    }

private:
    std::shared_ptr<Log> log_;
    QString id_, path_;
};

class Shell : public shell::IShellDispatch5 {
public:
    explicit Shell(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    HResult NameSpace(const Variant& dir, ComPtr<shell::Folder>& folder) override {
        const QString path = std::get<QString>(dir);
        if (log_->failingPaths.count(path)) {
            log_->calls << QStringLiteral("NameSpace %1 -> failed").arg(path);
            return Fail(automation::kFail, QStringLiteral("圧縮フォルダーを開けません。"));
        }
        if (log_->missingPaths.count(path)) {
            log_->calls << QStringLiteral("NameSpace %1 -> nothing").arg(path);
            return automation::kFalse;
        }
        const QString id = QStringLiteral("F%1").arg(++log_->folders);
        folder = automation::MakeObject<fake::Folder>(log_, id, path);
        log_->calls << QStringLiteral("NameSpace %1 -> %2").arg(path, id);
        return automation::kOk;
    }

private:
    std::shared_ptr<Log> log_;
};

// A factory for TForm1Services that records, in the same log, each application object it makes.
inline shell::ShellFactory Factory(const std::shared_ptr<Log>& log) {
    return [log] {
        log->calls << QStringLiteral("CreateShellApplication");
        return ComPtr<shell::IShellDispatch5>(automation::MakeObject<Shell>(log));
    };
}

} // namespace fake
