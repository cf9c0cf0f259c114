#pragma once
// The two text rules of the application object: the title taken from the executable's name, and
// the text the standard error report shows for an error.

#include "platform/core/exceptions.h"
#include "platform/core/string.h"

namespace toolkit {

// The executable's file name without its folder, cut at its first ".", every character after the
// first lower-cased. Only the first 255 characters of the full path are looked at.
core::String ApplicationTitle(const core::String& exeName);

// The innermost non-empty message of the error's chain, with "." appended when its last UTF-16
// unit lies above U+002E.
core::String ErrorReportText(const core::Exception& error);

} // namespace toolkit
