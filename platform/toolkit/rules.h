#pragma once
// The two text rules of the application object: the title taken from the executable's name, and
// the text the standard error report shows for an error.

#include "platform/core/exceptions.h"

#include <QString>

namespace toolkit {

// The executable's file name without its folder, cut at its first ".", every character after the
// first lower-cased. Only the first 255 characters of the full path are looked at.
QString ApplicationTitle(const QString& exeName);

// The innermost non-empty message of the error's chain, with "." appended when its last UTF-16
// unit lies above U+002E.
QString ErrorReportText(const core::Exception& error);

} // namespace toolkit
