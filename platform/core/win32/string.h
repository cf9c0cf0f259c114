#pragma once
// The Win32 edition's text types: UTF-16 text in a std::u16string, with the members of Qt's
// QString that code shared by both editions uses (platform/core/string.h lists them), so that
// such code reads the same on both. Sizes and positions are signed (std::ptrdiff_t), -1 meaning
// "not found" or "to the end", as Qt's are.
//
// toUtf8() gives a ByteArray: a std::string with QByteArray's constData(). The class builds as
// plain C++ too (for its suite on any system); only toLower/toUpper ask Windows, and elsewhere
// map ASCII, Latin-1 and the full-width Latin letters alone.

#include <compare>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace core {

// UTF-8 bytes, as toUtf8 gives them.
class ByteArray : public std::string {
public:
    using std::string::string;
    ByteArray(std::string s) : std::string(std::move(s)) {}
    const char* constData() const noexcept { return data(); }
};

class String {
public:
    using size_type = std::ptrdiff_t;

    String() = default;
    // UTF-8 text, as Qt reads a literal; a byte that begins no valid sequence becomes U+FFFD.
    String(const char* utf8); // NOLINT: implicit, as QString's is
    String(const char16_t* utf16);
    String(const char16_t* utf16, size_type size);
    String(std::u16string utf16) : units_(std::move(utf16)) {}
    String(std::u16string_view utf16) : units_(utf16) {}
    explicit String(char16_t c) : units_(1, c) {}

    static String fromUtf8(std::string_view utf8);
    static String fromUtf8(const char* utf8, size_type size = -1);
    static String fromStdString(const std::string& utf8) { return fromUtf8(utf8); }
    static String fromUtf16(const char16_t* utf16, size_type size = -1);

    bool isEmpty() const noexcept { return units_.empty(); }
    size_type size() const noexcept { return size_type(units_.size()); }
    size_type length() const noexcept { return size(); }
    char16_t at(size_type i) const { return units_.at(std::size_t(i)); }
    char16_t operator[](size_type i) const { return units_[std::size_t(i)]; }
    char16_t& operator[](size_type i) { return units_[std::size_t(i)]; }

    friend bool operator==(const String&, const String&) = default;
    friend std::strong_ordering operator<=>(const String& a, const String& b) {
        return a.units_ <=> b.units_;
    }
    // Against a UTF-8 literal, as QString compares with one.
    friend bool operator==(const String& a, const char* b) { return a == String(b); }

    String& operator+=(const String& s) {
        units_ += s.units_;
        return *this;
    }
    String& operator+=(char16_t c) {
        units_ += c;
        return *this;
    }
    friend String operator+(String a, const String& b) { return a += b; }
    friend String operator+(String a, char16_t b) { return a += b; }
    friend String operator+(const char* a, const String& b) { return String(a) += b; }
    friend String operator+(char16_t a, const String& b) { return String(a) += b; }

    // The first n units; the whole text when n < 0 or n >= size().
    String left(size_type n) const;
    // The n units from position; with n < 0, or when fewer are left, all from position. A
    // negative position counts the units before the start as taken (Qt's rule); past the end:
    // empty.
    String mid(size_type position, size_type n = -1) const;
    // The last n units; the whole text when n < 0 or n >= size().
    String right(size_type n) const;
    // All but the last n units (0 <= n <= size()).
    String chopped(size_type n) const;

    // Position of the first occurrence at or after from (negative: counted from the end), or -1.
    size_type indexOf(const String& s, size_type from = 0) const;
    size_type indexOf(char16_t c, size_type from = 0) const;
    // Position of the last occurrence that starts at or before from (-1: the end), or -1.
    size_type lastIndexOf(const String& s, size_type from = -1) const;
    size_type lastIndexOf(char16_t c, size_type from = -1) const;
    bool contains(const String& s) const { return indexOf(s) >= 0; }
    bool contains(char16_t c) const { return indexOf(c) >= 0; }
    bool startsWith(const String& s) const;
    bool startsWith(char16_t c) const { return !isEmpty() && units_.front() == c; }
    bool endsWith(const String& s) const;
    bool endsWith(char16_t c) const { return !isEmpty() && units_.back() == c; }

    // The system's case mapping, one UTF-16 unit at a time; units without case stay.
    String toLower() const;
    String toUpper() const;

    // The text with its lowest-numbered place marker (%1 .. %99, ASCII digits, an "L" after
    // the "%" allowed) replaced, at every occurrence, by a; a positive fieldWidth pads a on the
    // left to that width with fill, a negative one on the right. Without a marker the text
    // comes back unchanged.
    String arg(const String& a, int fieldWidth = 0, char16_t fill = u' ') const;
    String arg(const char* a, int fieldWidth = 0, char16_t fill = u' ') const {
        return arg(String(a), fieldWidth, fill);
    }
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char16_t> &&
             !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>) String
        arg(T a, int fieldWidth = 0, int base = 10, char16_t fill = u' ')
    const { return arg(number(a, base), fieldWidth, fill); }
    // Several texts at once: the lowest-numbered marker takes the first, the next lowest the
    // second, and so on; a text put in is never searched for markers again.
    template <class... A>
    requires(sizeof...(A) >= 2 &&
             ((std::convertible_to<const A&, String> && !std::is_arithmetic_v<A>)&&...)) String
        arg(const A&... a)
    const { return MultiArg({String(a)...}); }

    static String number(long long n, int base = 10);
    static String number(unsigned long long n, int base = 10);
    static String number(int n, int base = 10) { return number((long long)n, base); }
    static String number(long n, int base = 10) { return number((long long)n, base); }
    static String number(unsigned n, int base = 10) { return number((unsigned long long)n, base); }
    static String number(unsigned long n, int base = 10) {
        return number((unsigned long long)n, base);
    }
    // format 'f', 'e' or 'g' with precision, as printf's.
    static String number(double n, char format = 'g', int precision = 6);

    // UTF-8; an unpaired surrogate becomes U+FFFD.
    ByteArray toUtf8() const;
    std::string toStdString() const { return toUtf8(); }
    const char16_t* utf16() const noexcept { return units_.c_str(); }
    const std::u16string& toStdU16String() const noexcept { return units_; }

private:
    String MultiArg(std::initializer_list<String> args) const;

    std::u16string units_;
};

class StringList {
public:
    using size_type = std::ptrdiff_t;
    using const_iterator = std::vector<String>::const_iterator;
    using iterator = std::vector<String>::iterator;

    StringList() = default;
    StringList(std::initializer_list<String> items) : items_(items) {}

    size_type size() const noexcept { return size_type(items_.size()); }
    size_type count() const noexcept { return size(); }
    bool isEmpty() const noexcept { return items_.empty(); }
    const String& at(size_type i) const { return items_.at(std::size_t(i)); }
    const String& operator[](size_type i) const { return items_[std::size_t(i)]; }
    String& operator[](size_type i) { return items_[std::size_t(i)]; }
    void append(const String& s) { items_.push_back(s); }
    StringList& operator<<(const String& s) {
        items_.push_back(s);
        return *this;
    }
    void clear() noexcept { items_.clear(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }
    iterator begin() noexcept { return items_.begin(); }
    iterator end() noexcept { return items_.end(); }
    String join(const String& separator) const;
    friend bool operator==(const StringList&, const StringList&) = default;

private:
    std::vector<String> items_;
};

} // namespace core
