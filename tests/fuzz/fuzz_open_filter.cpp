// Feeds arbitrary text to the open dialog's filter parser and to the typed-names splitter: the
// text is UTF-8 or, when the first byte is odd, UTF-16. Every entry must have at least one mask,
// no mask is empty or padded, and no typed name is empty.
#include "platform/toolkit/open_dialog.h"
#include "tests/fuzz/fuzz_check.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool utf16 = data[0] & 1;
    ++data;
    --size;
    QString text;
    if (utf16) {
        std::u16string units(size / 2, u'\0');
        std::memcpy(units.data(), data, units.size() * 2); // the input need not be aligned
        text = QString::fromStdU16String(units);
    } else {
        text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    }

    for (const toolkit::FilterEntry& entry : toolkit::ParseFilter(text)) {
        Check(!entry.masks.isEmpty());
        for (const QString& mask : entry.masks)
            Check(!mask.isEmpty() && mask == mask.trimmed() && !mask.contains(QLatin1Char(';')));
        Check(!entry.text.contains(QLatin1Char('|')));
    }
    for (const QString& name : toolkit::TypedNames(text)) {
        Check(!name.isEmpty());
        Check(!name.contains(QLatin1Char('"')));
    }
    return 0;
}
