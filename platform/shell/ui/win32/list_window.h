#pragma once
// A window that shows a long list to read, select and copy (the whole list of a job's report, too
// long for a box): a read-only text that scrolls, and OK. It holds the program open while it is
// up, as a window does. GUI thread only.

#include "platform/core/string.h"

namespace shell::win32 {

void ShowListWindow(const core::String& title, const core::String& list);

} // namespace shell::win32
