// The open dialog's texts, read the same way on both systems: the filter and the names typed in
// the file-name field.
#include "platform/toolkit/open_dialog.h"

#include <cstdint>

namespace toolkit {

namespace {

// Unicode's white space, as a file-name field or a filter pattern may carry it around a name.
bool IsSpace(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

core::String Trimmed(const core::String& text) {
    const auto* units = text.utf16();
    decltype(text.size()) begin = 0, end = text.size();
    while (begin < end && IsSpace(units[begin]))
        ++begin;
    while (end > begin && IsSpace(units[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// The pieces of text between the separators, empty ones too.
core::StringList Split(const core::String& text, const core::String& separator) {
    core::StringList pieces;
    decltype(text.size()) from = 0;
    for (;;) {
        const auto at = text.indexOf(separator, from);
        if (at < 0) {
            pieces.append(text.mid(from));
            return pieces;
        }
        pieces.append(text.mid(from, at - from));
        from = at + separator.size();
    }
}

} // namespace

std::vector<FilterEntry> ParseFilter(const core::String& filter) {
    std::vector<FilterEntry> entries;
    if (filter.isEmpty())
        return entries;
    const core::StringList parts = Split(filter, core::String("|"));
    for (decltype(parts.size()) i = 0; i + 1 < parts.size(); i += 2) {
        FilterEntry entry{parts[i], {}};
        for (const core::String& mask : Split(parts[i + 1], core::String(";"))) {
            const core::String trimmed = Trimmed(mask);
            if (!trimmed.isEmpty())
                entry.masks.append(trimmed);
        }
        if (entry.masks.isEmpty())
            entry.masks.append(core::String("*"));
        entries.push_back(std::move(entry));
    }
    // A text without its pattern lists everything under that text.
    if (parts.size() % 2 == 1 && !parts[parts.size() - 1].isEmpty())
        entries.push_back({parts[parts.size() - 1], {core::String("*")}});
    return entries;
}

core::StringList TypedNames(const core::String& text) {
    core::StringList names;
    if (!text.contains(core::String("\""))) {
        const core::String name = Trimmed(text);
        if (!name.isEmpty())
            names.append(name);
        return names;
    }
    // "a" "b" "c": every second piece is a name.
    const core::StringList pieces = Split(text, core::String("\""));
    for (decltype(pieces.size()) i = 1; i < pieces.size(); i += 2) {
        if (!pieces[i].isEmpty())
            names.append(pieces[i]);
    }
    return names;
}

} // namespace toolkit
