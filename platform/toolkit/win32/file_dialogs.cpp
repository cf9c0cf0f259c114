#include "platform/toolkit/win32/file_dialogs.h"

#include "platform/automation/automation.h"
#include "platform/core/exceptions.h"
#include "platform/toolkit/folder_dialogs.h"
#include "platform/toolkit/open_dialog.h"
#include "platform/toolkit/win32/message_loop.h"

#include <shlobj.h>

#include <cstddef>
#include <memory>

namespace toolkit {

namespace win32 {

namespace {

// Releases an interface at the end of its scope.
template <class T> struct Released {
    T* p = nullptr;
    ~Released() {
        if (p)
            p->Release();
    }
    T* operator->() const { return p; }
};

[[noreturn]] void RaiseDialogError(HRESULT hr) {
    throw automation::EOleException(automation::DescribeResult(automation::HResult(hr)),
                                    automation::HResult(hr));
}

void Check(HRESULT hr) {
    if (FAILED(hr))
        RaiseDialogError(hr);
}

core::String FileSystemPath(IShellItem* item) {
    wchar_t* path = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path)
        return core::String();
    core::String result = FromWide(path);
    ::CoTaskMemFree(path);
    return result;
}

} // namespace

ItemDialogResult ShowItemDialog(HWND owner, const ItemDialogSettings& settings) {
    Released<IFileOpenDialog> dialog;
    Check(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IFileOpenDialog, reinterpret_cast<void**>(&dialog.p)));
    Check(dialog->SetOptions(settings.options));
    if (!settings.folder.isEmpty()) {
        Released<IShellItem> folder;
        // A folder that does not exist leaves the dialog where the system puts it.
        if (SUCCEEDED(::SHCreateItemFromParsingName(Wide(settings.folder), nullptr, IID_IShellItem,
                                                    reinterpret_cast<void**>(&folder.p))))
            dialog->SetFolder(folder.p);
    }
    if (!settings.fileTypes.empty()) {
        std::vector<COMDLG_FILTERSPEC> specs;
        for (const auto& [text, patterns] : settings.fileTypes)
            specs.push_back({Wide(text), Wide(patterns)});
        Check(dialog->SetFileTypes(UINT(specs.size()), specs.data()));
        Check(dialog->SetFileTypeIndex(settings.fileTypeIndex));
    }
    if (!settings.defaultExtension.isEmpty())
        Check(dialog->SetDefaultExtension(Wide(settings.defaultExtension)));
    if (!settings.fileName.isEmpty())
        Check(dialog->SetFileName(Wide(settings.fileName)));
    if (!settings.title.isEmpty())
        Check(dialog->SetTitle(Wide(settings.title)));

    ItemDialogResult result;
    const HRESULT shown = dialog->Show(owner);
    if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED))
        return result;
    Check(shown);
    if (settings.options & FOS_ALLOWMULTISELECT) {
        Released<IShellItemArray> items;
        Check(dialog->GetResults(&items.p));
        DWORD count = 0;
        Check(items->GetCount(&count));
        for (DWORD i = 0; i < count; ++i) {
            Released<IShellItem> item;
            if (SUCCEEDED(items->GetItemAt(i, &item.p)))
                if (core::String path = FileSystemPath(item.p); !path.isEmpty())
                    result.paths << path;
        }
    } else {
        Released<IShellItem> item;
        Check(dialog->GetResult(&item.p));
        if (core::String path = FileSystemPath(item.p); !path.isEmpty())
            result.paths << path;
    }
    dialog->GetFileTypeIndex(&result.fileTypeIndex);
    result.confirmed = !result.paths.isEmpty();
    return result;
}

} // namespace win32

namespace {

// An option of a dialog and the item dialog's flag for it.
template <class Option> struct OptionFlag {
    Option option;
    FILEOPENDIALOGOPTIONS flag;
};

// The flags of the options the set holds.
template <class Option, std::size_t N>
FILEOPENDIALOGOPTIONS FlagsOf(const OptionSet<Option>& options,
                              const OptionFlag<Option> (&pairs)[N]) {
    FILEOPENDIALOGOPTIONS flags = 0;
    for (const OptionFlag<Option>& p : pairs)
        if (options.Contains(p.option))
            flags |= p.flag;
    return flags;
}

// The item dialog's flag for each of the open dialog's options that has one (the others only
// shaped the classic dialog).
FILEOPENDIALOGOPTIONS ItemOptionsOf(const TOpenOptions& options) {
    static constexpr OptionFlag<TOpenOption> kPairs[] = {
        {TOpenOption::ofOverwritePrompt, FOS_OVERWRITEPROMPT},
        {TOpenOption::ofNoChangeDir, FOS_NOCHANGEDIR},
        {TOpenOption::ofAllowMultiSelect, FOS_ALLOWMULTISELECT},
        {TOpenOption::ofPathMustExist, FOS_PATHMUSTEXIST},
        {TOpenOption::ofFileMustExist, FOS_FILEMUSTEXIST},
        {TOpenOption::ofForceShowHidden, FOS_FORCESHOWHIDDEN},
    };
    return FlagsOf(options, kPairs);
}

FILEOPENDIALOGOPTIONS ItemOptionsOf(const TFileDialogOptions& options) {
    static constexpr OptionFlag<TFileDialogOption> kPairs[] = {
        {TFileDialogOption::fdoOverWritePrompt, FOS_OVERWRITEPROMPT},
        {TFileDialogOption::fdoNoChangeDir, FOS_NOCHANGEDIR},
        {TFileDialogOption::fdoPickFolders, FOS_PICKFOLDERS},
        {TFileDialogOption::fdoForceFileSystem, FOS_FORCEFILESYSTEM},
        {TFileDialogOption::fdoNoValidate, FOS_NOVALIDATE},
        {TFileDialogOption::fdoAllowMultiSelect, FOS_ALLOWMULTISELECT},
        {TFileDialogOption::fdoPathMustExist, FOS_PATHMUSTEXIST},
        {TFileDialogOption::fdoFileMustExist, FOS_FILEMUSTEXIST},
        {TFileDialogOption::fdoForceShowHidden, FOS_FORCESHOWHIDDEN},
    };
    return FlagsOf(options, kPairs);
}

} // namespace

TOpenDialog::TOpenDialog(TWinControl* owner) : owner_(owner) {}

bool TOpenDialog::Execute() {
    win32::ItemDialogSettings settings;
    settings.options = ItemOptionsOf(Options);
    settings.folder = InitialDir;
    for (const FilterEntry& entry : ParseFilter(Filter))
        settings.fileTypes.emplace_back(entry.text, entry.masks.join(core::String(";")));
    settings.fileTypeIndex = UINT(FilterIndex < 1 ? 1 : FilterIndex);
    settings.defaultExtension = DefaultExt;
    settings.fileName = FileName;
    settings.title = Title;
    const win32::ItemDialogResult result =
        win32::ShowItemDialog(owner_ ? owner_->Handle() : ::GetActiveWindow(), settings);
    if (!result.confirmed)
        return false;
    Files = result.paths;
    // A name typed without an extension gets the default one, as the classic dialog gives it,
    // where the system's item dialog handed the name back bare: only when nothing stands at the
    // bare name, so that a picked file without an extension stays as it is.
    if (!DefaultExt.isEmpty())
        for (core::String& path : Files) {
            const core::String name = path.mid(path.lastIndexOf(u'\\') + 1);
            if (!name.contains(u'.') &&
                ::GetFileAttributesW(win32::Wide(path)) == INVALID_FILE_ATTRIBUTES)
                path += core::String(".") + DefaultExt;
        }
    FileName = Files.at(0);
    if (!settings.fileTypes.empty())
        FilterIndex = int(result.fileTypeIndex);
    return true;
}

bool TFileOpenDialog::Execute() {
    win32::ItemDialogSettings settings;
    settings.options = ItemOptionsOf(Options);
    settings.folder = DefaultFolder;
    settings.title = Title;
    // No owner of its own: modal over the window the user works in.
    const win32::ItemDialogResult result = win32::ShowItemDialog(::GetActiveWindow(), settings);
    if (!result.confirmed)
        return false;
    FileName = result.paths.at(0);
    return true;
}

namespace {

struct BrowseStart {
    HWND owner;
    core::String directory;
};

int CALLBACK BrowseCallback(HWND window, UINT message, LPARAM /*lParam*/, LPARAM data) {
    if (message != BFFM_INITIALIZED)
        return 0;
    const auto* start = reinterpret_cast<const BrowseStart*>(data);
    // Centred on the monitor that holds the owner.
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (::GetMonitorInfoW(
            ::MonitorFromWindow(start->owner ? start->owner : window, MONITOR_DEFAULTTOPRIMARY),
            &monitor)) {
        RECT outer;
        ::GetWindowRect(window, &outer);
        const RECT& area = monitor.rcWork;
        const int x = area.left + ((area.right - area.left) - (outer.right - outer.left)) / 2;
        const int y = area.top + ((area.bottom - area.top) - (outer.bottom - outer.top)) / 2;
        ::SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    const DWORD attributes = ::GetFileAttributesW(win32::Wide(start->directory));
    if (!start->directory.isEmpty() && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY))
        ::SendMessageW(window, BFFM_SETSELECTIONW, TRUE,
                       reinterpret_cast<LPARAM>(win32::Wide(start->directory)));
    return 0;
}

} // namespace

bool SelectDirectory(const core::String& caption, const core::String& root, core::String& directory,
                     unsigned browseFlags, TWinControl* owner) {
    const HWND ownerWindow = owner ? owner->Handle() : ::GetActiveWindow();
    PIDLIST_ABSOLUTE rootList = nullptr;
    if (!root.isEmpty())
        ::SHParseDisplayName(win32::Wide(root), nullptr, &rootList, 0, nullptr);
    BrowseStart start{ownerWindow, directory};
    wchar_t displayName[MAX_PATH] = {};
    BROWSEINFOW info{};
    info.hwndOwner = ownerWindow;
    info.pidlRoot = rootList;
    info.pszDisplayName = displayName;
    info.lpszTitle = win32::Wide(caption);
    info.ulFlags = browseFlags;
    info.lpfn = BrowseCallback;
    info.lParam = reinterpret_cast<LPARAM>(&start);
    const PIDLIST_ABSOLUTE picked = ::SHBrowseForFolderW(&info);
    if (rootList)
        ::CoTaskMemFree(rootList);
    if (!picked)
        return false;
    std::wstring path(32768, L'\0');
    const bool got =
        ::SHGetPathFromIDListEx(picked, path.data(), DWORD(path.size()), GPFIDL_DEFAULT);
    ::CoTaskMemFree(picked);
    if (!got)
        return false;
    directory = win32::FromWide(path.c_str());
    return true;
}

} // namespace toolkit
