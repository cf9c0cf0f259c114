#pragma once
// The file system object: forced removal of a folder tree or of a file, as an automation object
// that reports failures by result code and describes them.

#include "platform/automation/automation.h"

#include "platform/core/string.h"
#include <functional>

namespace filesystem {

using automation::ComPtr;
using automation::HResult;

class IFileSystem3 : public automation::AutomationObject {
public:
    // Removes the folder at the path with everything in it. Nothing there, or something other
    // than a folder (a file, a link), is no error and is left alone.
    virtual HResult DeleteFolder(const core::String& folderSpec, bool force) = 0;
    // Removes the file (or link, or other non-folder) at the path. Nothing there, or a folder,
    // is no error and is left alone.
    virtual HResult DeleteFile(const core::String& fileSpec, bool force) = 0;
};

// The real object. Never follows a symbolic link: a link is removed as a link and its target is
// left alone. With force, items without write permission are removed too (a folder is given
// its owner's permissions back first). A path that a job holds locked (PathLock) is refused.
// Failures name the item and give the system's reason.
class FileSystemObject final : public IFileSystem3 {
public:
    HResult DeleteFolder(const core::String& folderSpec, bool force) override;
    HResult DeleteFile(const core::String& fileSpec, bool force) override;
};

// Makes a file system object; a null result means it cannot be made. Injected where a test
// replaces the object.
using FileSystemObjectFactory = std::function<ComPtr<IFileSystem3>()>;
ComPtr<IFileSystem3> CreateFileSystemObject();

} // namespace filesystem
