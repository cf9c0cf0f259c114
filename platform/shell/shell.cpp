#include "platform/shell/shell.h"

#include "zip/format/records.h"

namespace shell {

std::span<const std::uint8_t> EmptyArchive() {
    return zip::kEmptyArchive;
}

using automation::OleCheck;
using automation::Use;

ComPtr<Folder> NameSpace(const ComPtr<IShellDispatch5>& shell, const core::String& path) {
    ComPtr<Folder> folder;
    OleCheck(shell.get(), Use(shell, "IShellDispatch5").NameSpace(Variant(path), folder));
    return folder;
}

ComPtr<FolderItem> ParseName(const ComPtr<Folder>& folder, const core::String& name) {
    ComPtr<FolderItem> item;
    OleCheck(folder.get(), Use(folder, "Folder").ParseName(name, item));
    return item;
}

ComPtr<FolderItems> Items(const ComPtr<Folder>& folder) {
    ComPtr<FolderItems> items;
    OleCheck(folder.get(), Use(folder, "Folder").Items(items));
    return items;
}

void CopyHere(const ComPtr<Folder>& folder, const Variant& items, std::int32_t options) {
    OleCheck(folder.get(), Use(folder, "Folder").CopyHere(items, Variant(options)));
}

} // namespace shell
