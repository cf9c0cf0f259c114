#include "platform/toolkit/form_description.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>

namespace toolkit {

namespace {

[[noreturn]] void Refuse(int line, const std::string& why) {
    throw std::invalid_argument("line " + std::to_string(line) + ": " + why);
}

bool IsIdentifierStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool IsIdentifierChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// An identifier at the front of s, taken off it; dotted when dots are allowed (Font.Name).
std::optional<std::string> TakeIdentifier(std::string_view& s, bool dotted) {
    if (s.empty() || !IsIdentifierStart(s.front()))
        return std::nullopt;
    std::size_t n = 1;
    while (n < s.size() && (IsIdentifierChar(s[n]) || (dotted && s[n] == '.' && n + 1 < s.size() &&
                                                       IsIdentifierStart(s[n + 1]))))
        ++n;
    std::string name(s.substr(0, n));
    s.remove_prefix(n);
    return name;
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Text: 'quoted' pieces (two quotes for one) and #nnnn character codes (UTF-16 units; a
// surrogate pair as two codes), joined without space, as UTF-8.
std::string ParseText(std::string_view value, int line) {
    std::string out;
    char32_t high = 0; // a high surrogate waiting for its low one, or 0
    while (!value.empty()) {
        if (value.front() == '\'') {
            if (high)
                Refuse(line, "a surrogate code without its pair");
            value.remove_prefix(1);
            for (;;) {
                if (value.empty())
                    Refuse(line, "text without its closing quote");
                const char c = value.front();
                value.remove_prefix(1);
                if (c == '\'') {
                    if (!value.empty() && value.front() == '\'') {
                        out += '\'';
                        value.remove_prefix(1);
                        continue;
                    }
                    break;
                }
                out += c;
            }
        } else if (value.front() == '#') {
            value.remove_prefix(1);
            std::size_t digits = 0;
            while (digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits])))
                ++digits;
            unsigned code = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + digits, code);
            if (digits == 0 || error != std::errc() || code > 0xFFFF)
                Refuse(line, "a character code that is not a number from 0 to 65535");
            (void)end;
            value.remove_prefix(digits);
            if (code >= 0xD800 && code <= 0xDBFF) {
                if (high)
                    Refuse(line, "a surrogate code without its pair");
                high = code;
            } else if (code >= 0xDC00 && code <= 0xDFFF) {
                if (!high)
                    Refuse(line, "a surrogate code without its pair");
                AppendUtf8(out, 0x10000 + ((high - 0xD800) << 10) + (code - 0xDC00));
                high = 0;
            } else {
                if (high)
                    Refuse(line, "a surrogate code without its pair");
                AppendUtf8(out, code);
            }
        } else {
            Refuse(line, "text continues with something that is neither quoted nor a #code");
        }
    }
    if (high)
        Refuse(line, "a surrogate code without its pair");
    return out;
}

bool IsInteger(std::string_view value) {
    if (!value.empty() && (value.front() == '-' || value.front() == '+'))
        value.remove_prefix(1);
    if (value.empty())
        return false;
    for (char c : value)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// A value as stored: an integer or identifier as written, text unquoted, a set as "[a,b]".
std::string ParseValue(std::string_view value, int line) {
    if (value.empty())
        Refuse(line, "a property without a value");
    if (value.front() == '\'' || value.front() == '#')
        return ParseText(value, line);
    if (value.front() == '[') {
        if (value.back() != ']')
            Refuse(line, "a set without its closing bracket");
        std::string_view inner = Trim(value.substr(1, value.size() - 2));
        std::string set = "[";
        bool first = true;
        while (!inner.empty()) {
            const std::optional<std::string> element = TakeIdentifier(inner, false);
            if (!element)
                Refuse(line, "a set element that is not a name");
            set += (first ? "" : ",") + *element;
            first = false;
            inner = Trim(inner);
            if (inner.empty())
                break;
            if (inner.front() != ',')
                Refuse(line, "set elements not separated by commas");
            inner = Trim(inner.substr(1));
            if (inner.empty())
                Refuse(line, "a set ending in a comma");
        }
        return set + "]";
    }
    if (IsInteger(value)) {
        int parsed = 0;
        const char* begin = value.data() + (value.front() == '+' ? 1 : 0);
        const auto [end, error] = std::from_chars(begin, value.data() + value.size(), parsed);
        if (error != std::errc() || end != value.data() + value.size())
            Refuse(line, "an integer out of range");
        return std::string(value);
    }
    std::string_view rest = value;
    const std::optional<std::string> identifier = TakeIdentifier(rest, true);
    if (!identifier || !rest.empty())
        Refuse(line, "a value that is neither an integer, text, a name nor a set");
    return *identifier;
}

} // namespace

int ObjectDescription::Integer(const std::string& property, int fallback) const {
    const auto it = properties.find(property);
    if (it == properties.end())
        return fallback;
    int value = 0;
    const std::string& text = it->second;
    const char* begin = text.data() + (!text.empty() && text.front() == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument(name + "." + property + " is not an integer: " + text);
    return value;
}

core::String ObjectDescription::Text(const std::string& property,
                                     const core::String& fallback) const {
    const auto it = properties.find(property);
    return it == properties.end() ? fallback : core::String::fromStdString(it->second);
}

const ObjectDescription* ObjectDescription::Child(const std::string& childName) const {
    for (const ObjectDescription& child : children)
        if (child.name == childName)
            return &child;
    return nullptr;
}

ObjectDescription ParseFormDescription(const std::string& text) {
    std::optional<ObjectDescription> root;
    std::vector<ObjectDescription> open; // the objects begun and not yet ended, innermost last
    int line = 0;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t newline = text.find('\n', from);
        const std::size_t to = newline == std::string::npos ? text.size() : newline;
        std::string_view current = Trim(std::string_view(text).substr(from, to - from));
        from = to + 1;
        ++line;
        if (current.empty())
            continue;
        if (root)
            Refuse(line, "text after the last end");
        std::string_view rest = current;
        const std::optional<std::string> word = TakeIdentifier(rest, true);
        if (!word)
            Refuse(line, "neither an object, a property nor an end");
        if (*word == "object") {
            rest = Trim(rest);
            const std::optional<std::string> name = TakeIdentifier(rest, false);
            rest = Trim(rest);
            if (!name || rest.empty() || rest.front() != ':')
                Refuse(line, "an object without its name and class (object Name: TClass)");
            rest = Trim(rest.substr(1));
            const std::optional<std::string> className = TakeIdentifier(rest, false);
            if (!className || !Trim(rest).empty())
                Refuse(line, "an object without its class (object Name: TClass)");
            if (!open.empty() && open.back().Child(*name))
                Refuse(line, "a second object named " + *name);
            ObjectDescription object;
            object.name = *name;
            object.className = *className;
            open.push_back(std::move(object));
            continue;
        }
        if (*word == "end" && Trim(rest).empty()) {
            if (open.empty())
                Refuse(line, "an end without its object");
            ObjectDescription done = std::move(open.back());
            open.pop_back();
            if (open.empty())
                root = std::move(done);
            else
                open.back().children.push_back(std::move(done));
            continue;
        }
        rest = Trim(rest);
        if (rest.empty() || rest.front() != '=')
            Refuse(line, "neither an object, a property nor an end");
        if (open.empty())
            Refuse(line, "a property outside every object");
        std::string value = ParseValue(Trim(rest.substr(1)), line);
        if (!open.back().properties.emplace(*word, std::move(value)).second)
            Refuse(line, "the property " + *word + " a second time");
    }
    if (!open.empty())
        Refuse(line, "the object " + open.back().name + " without its end");
    if (!root)
        Refuse(line, "no object");
    return *std::move(root);
}

} // namespace toolkit
