#include "platform/toolkit/work_folder.h"

namespace toolkit {

// Beside the program, always: the Windows edition is a portable folder the user unpacks where
// they can write. Never made here.
core::String WorkFolder(const core::String& exeName) {
    return exeName.left(exeName.lastIndexOf(u'\\') + 1) + core::String("TEMP\\");
}

} // namespace toolkit
