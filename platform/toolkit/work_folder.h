#pragma once
// The work folder, where the compress commands write their archives.

#include "platform/core/string.h"

namespace toolkit {

// The application's id: the name of the user's own folders of this program.
inline constexpr char kApplicationId[] = "io.github.project1.Project1";

// The work folder of the program whose executable is exeName, ending in a delimiter. A copy run
// from a folder of its own keeps it beside the program ("TEMP", which is never made here: the
// commands report when it is missing); the Windows edition is always such a copy. An installed
// Linux copy, whose folder the user cannot write (/usr/bin), uses one of the user's own,
// $XDG_DATA_HOME/<application id>/TEMP (XDG_DATA_HOME defaults to ~/.local/share), made here
// when missing; a failure to make it is left to the command's own creation error, which names
// the path.
core::String WorkFolder(const core::String& exeName);

} // namespace toolkit
