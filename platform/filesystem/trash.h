#pragma once
// The desktop's trash: where an item of the user's goes when a command must clear it away, so
// that nothing of theirs is lost for good. On Linux the freedesktop.org trash (the one the file
// managers show); the Windows edition gives the same function over the Recycle Bin.

#include "platform/core/string.h"

namespace filesystem {

// Moves the file or folder at path (a link as the link itself) into the trash that can take it:
// the user's home trash ($XDG_DATA_HOME/Trash) when it lies on the item's file system, else that
// file system's own trash at its top ($topdir/.Trash/$uid where the administrator made a shared
// one, else $topdir/.Trash-$uid). The item keeps its name there where that is free, else gets a
// numbered one; its record names where it came from and when it went.
// Returns false, with the item left where it was, when nothing stands at the path, when a job
// holds it, or when no trash can take it (none can be made, or moving there fails): the caller
// then removes it for good, and that removal reports what stands in the way.
bool MoveToTrash(const core::String& path);

} // namespace filesystem
