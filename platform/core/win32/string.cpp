#include "platform/core/win32/string.h"

#include "zip/format/entry_names.h"
#include "zip/os/text.h"

#include <algorithm>
#include <cstdio>
#include <map>

#ifdef _WIN32
#include <windows.h>
#endif

namespace core {

namespace {

std::u16string Utf16Of(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto [c, size] = zip::NextCodePoint(utf8, i);
        if (c >= 0x10000) {
            out += char16_t(0xd800 + ((c - 0x10000) >> 10));
            out += char16_t(0xdc00 + ((c - 0x10000) & 0x3ff));
        } else {
            out += char16_t(c);
        }
        i += size;
    }
    return out;
}

#ifndef _WIN32
// Where Windows' own mapping is missing (the suite's build on other systems): ASCII, Latin-1
// and the full-width Latin letters.
char16_t LowerUnit(char16_t c) {
    if ((c >= u'A' && c <= u'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7))
        return char16_t(c + 0x20);
    if (c >= 0xff21 && c <= 0xff3a)
        return char16_t(c + 0x20);
    return c;
}
char16_t UpperUnit(char16_t c) {
    if ((c >= u'a' && c <= u'z') || (c >= 0xe0 && c <= 0xfe && c != 0xf7))
        return char16_t(c - 0x20);
    if (c >= 0xff41 && c <= 0xff5a)
        return char16_t(c - 0x20);
    return c;
}
#endif

// One place marker found in a text: where it stands, how long it is, its number.
struct Marker {
    std::size_t position;
    std::size_t length;
    int number;
};

std::vector<Marker> FindMarkers(const std::u16string& text) {
    std::vector<Marker> markers;
    auto digit = [&](std::size_t i) {
        return i < text.size() && text[i] >= u'0' && text[i] <= u'9' ? int(text[i] - u'0') : -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'%')
            continue;
        std::size_t j = i + 1;
        if (j < text.size() && text[j] == u'L')
            ++j;
        int number = digit(j);
        if (number < 0)
            continue;
        ++j;
        if (const int second = digit(j); second >= 0) {
            number = number * 10 + second;
            ++j;
        }
        markers.push_back({i, j - i, number});
        i = j - 1;
    }
    return markers;
}

String Padded(const String& a, int fieldWidth, char16_t fill) {
    const auto width = std::size_t(fieldWidth < 0 ? -fieldWidth : fieldWidth);
    std::u16string units = a.toStdU16String();
    if (units.size() >= width)
        return a;
    const std::u16string padding(width - units.size(), fill);
    return String(fieldWidth < 0 ? units + padding : padding + units);
}

// The text with each marker whose number is in replacements replaced by its text.
String Replace(const std::u16string& text, const std::vector<Marker>& markers,
               const std::map<int, const String*>& replacements) {
    std::u16string out;
    std::size_t done = 0;
    for (const Marker& m : markers) {
        const auto found = replacements.find(m.number);
        if (found == replacements.end())
            continue;
        out.append(text, done, m.position - done);
        out += found->second->toStdU16String();
        done = m.position + m.length;
    }
    out.append(text, done);
    return String(std::move(out));
}

} // namespace

String::String(const char* utf8) : units_(utf8 ? Utf16Of(utf8) : std::u16string()) {}

String::String(const char16_t* utf16) : units_(utf16 ? utf16 : u"") {}

String::String(const char16_t* utf16, size_type size)
    : units_(size < 0 ? std::u16string(utf16) : std::u16string(utf16, std::size_t(size))) {}

String String::fromUtf8(std::string_view utf8) {
    return String(Utf16Of(utf8));
}

String String::fromUtf8(const char* utf8, size_type size) {
    if (!utf8)
        return String();
    return fromUtf8(size < 0 ? std::string_view(utf8) : std::string_view(utf8, std::size_t(size)));
}

String String::fromUtf16(const char16_t* utf16, size_type size) {
    if (!utf16)
        return String();
    return String(utf16, size);
}

String String::left(size_type n) const {
    if (n < 0 || n >= size())
        return *this;
    return String(units_.substr(0, std::size_t(n)));
}

String String::mid(size_type position, size_type n) const {
    const size_type total = size();
    if (position > total)
        return String();
    if (position < 0) {
        if (n < 0 || n + position >= total)
            return *this;
        if (n + position <= 0)
            return String();
        n += position;
        position = 0;
    } else if (n < 0 || n > total - position) {
        n = total - position;
    }
    return String(units_.substr(std::size_t(position), std::size_t(n)));
}

String String::right(size_type n) const {
    if (n < 0 || n >= size())
        return *this;
    return String(units_.substr(units_.size() - std::size_t(n)));
}

String String::chopped(size_type n) const {
    return left(std::max<size_type>(0, size() - std::max<size_type>(0, n)));
}

String::size_type String::indexOf(const String& s, size_type from) const {
    if (from < 0)
        from = std::max<size_type>(0, from + size());
    if (from > size())
        return -1;
    const auto found = units_.find(s.units_, std::size_t(from));
    return found == std::u16string::npos ? -1 : size_type(found);
}

String::size_type String::indexOf(char16_t c, size_type from) const {
    return indexOf(String(c), from);
}

String::size_type String::lastIndexOf(const String& s, size_type from) const {
    if (from < 0)
        from += size();
    if (from < 0)
        return -1;
    // The last start at which s fits whole.
    const size_type last = std::min(from, size() - s.size());
    if (last < 0)
        return -1;
    const auto found = units_.rfind(s.units_, std::size_t(last));
    return found == std::u16string::npos ? -1 : size_type(found);
}

String::size_type String::lastIndexOf(char16_t c, size_type from) const {
    return lastIndexOf(String(c), from);
}

bool String::startsWith(const String& s) const {
    return units_.starts_with(s.units_);
}

bool String::endsWith(const String& s) const {
    return units_.ends_with(s.units_);
}

String String::toLower() const {
    std::u16string units = units_;
#ifdef _WIN32
    if (!units.empty())
        ::CharLowerBuffW(reinterpret_cast<wchar_t*>(units.data()), DWORD(units.size()));
#else
    std::transform(units.begin(), units.end(), units.begin(), LowerUnit);
#endif
    return String(std::move(units));
}

String String::toUpper() const {
    std::u16string units = units_;
#ifdef _WIN32
    if (!units.empty())
        ::CharUpperBuffW(reinterpret_cast<wchar_t*>(units.data()), DWORD(units.size()));
#else
    std::transform(units.begin(), units.end(), units.begin(), UpperUnit);
#endif
    return String(std::move(units));
}

String String::arg(const String& a, int fieldWidth, char16_t fill) const {
    const std::vector<Marker> markers = FindMarkers(units_);
    if (markers.empty())
        return *this;
    const int lowest =
        std::min_element(markers.begin(), markers.end(), [](const Marker& x, const Marker& y) {
            return x.number < y.number;
        })->number;
    const String padded = Padded(a, fieldWidth, fill);
    return Replace(units_, markers, {{lowest, &padded}});
}

String String::MultiArg(std::initializer_list<String> args) const {
    const std::vector<Marker> markers = FindMarkers(units_);
    std::vector<int> numbers;
    for (const Marker& m : markers)
        numbers.push_back(m.number);
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::map<int, const String*> replacements;
    auto arg = args.begin();
    for (std::size_t i = 0; i < numbers.size() && arg != args.end(); ++i, ++arg)
        replacements.emplace(numbers[i], &*arg);
    return Replace(units_, markers, replacements);
}

String String::number(long long n, int base) {
    const bool negative = n < 0;
    // The magnitude without overflow for the most negative value.
    const unsigned long long magnitude =
        negative ? 0ull - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    const String digits = number(magnitude, base);
    return negative ? u'-' + digits : digits;
}

String String::number(unsigned long long n, int base) {
    if (base < 2 || base > 36)
        base = 10;
    std::u16string digits;
    do {
        const auto d = unsigned(n % unsigned(base));
        digits += char16_t(d < 10 ? u'0' + d : u'a' + d - 10);
        n /= unsigned(base);
    } while (n != 0);
    std::reverse(digits.begin(), digits.end());
    return String(std::move(digits));
}

String String::number(double n, char format, int precision) {
    const char pattern[] = {'%', '.', '*', format == 'f' || format == 'e' ? format : 'g', '\0'};
    char buffer[512];
    const int length = std::snprintf(buffer, sizeof buffer, pattern, precision, n);
    return fromUtf8(buffer, length < 0 ? 0 : std::min<size_type>(length, sizeof buffer - 1));
}

ByteArray String::toUtf8() const {
    return ByteArray(zip::os::Utf16ToUtf8(units_));
}

String StringList::join(const String& separator) const {
    String out;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i > 0)
            out += separator;
        out += items_[i];
    }
    return out;
}

} // namespace core
