#pragma once
// Small checks on a tool's output for the engine suites: whether it holds a piece, its tail for a
// failure message, its lines.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace support {

inline bool Contains(std::string_view text, std::string_view piece) {
    return text.find(piece) != std::string_view::npos;
}

// How many times piece occurs in text, not overlapping.
inline std::size_t CountOf(std::string_view text, std::string_view piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); !piece.empty() && at != std::string_view::npos;
         at = text.find(piece, at + piece.size()))
        ++n;
    return n;
}

// The last n bytes, all of it when shorter: enough of a long output to see why it failed.
inline std::string Tail(std::string_view text, std::size_t n) {
    return std::string(text.substr(text.size() > n ? text.size() - n : 0));
}

inline std::string Trimmed(std::string_view text) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// The pieces between the separators, the empty one after a final separator included.
inline std::vector<std::string> Split(std::string_view text, char separator = '\n') {
    std::vector<std::string> pieces;
    for (;;) {
        const std::size_t at = text.find(separator);
        pieces.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return pieces;
        text.remove_prefix(at + 1);
    }
}

} // namespace support
