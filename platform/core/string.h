#pragma once
// The toolkit's text types: UTF-16 text (String) and a list of texts (StringList), the types of
// every text the window, the dialogs, the boxes and the shell's objects take and give.
//
// On the Qt edition they are Qt's own. On the Win32 edition they are a class of ours with the
// same members, the subset the program uses (see platform/core/win32/string.h); code shared by
// both editions uses only that subset:
//   construction from a UTF-8 literal or std::string (fromUtf8/fromStdString), from UTF-16;
//   isEmpty, size, at, operator[], ==, !=, <, +, +=, left, mid, right, chopped,
//   indexOf, lastIndexOf, contains, startsWith, endsWith, toLower, toUpper,
//   arg (%1 .. %9, String and integer arguments), number, toUtf8 (a byte string), toStdString,
//   utf16 (the UTF-16 units); StringList: size, at, operator[], append, <<, begin, end, isEmpty,
//   join.
// Literals in shared code are written String("...") (the source is UTF-8).

#if defined(PROJECT1_TOOLKIT_QT)
#include <QString>
#include <QStringList>
namespace core {
using String = QString;
using StringList = QStringList;
} // namespace core
#else
#include "platform/core/win32/string.h"
#endif
