#pragma once
// Problems as the engine reports them, for the engine's suites that check what was refused and
// why: one line per problem, "subject: KindName", the subject's control characters as \xNN so
// that a line prints whole, and a job's problems compare as a list that a failure shows plainly.
// The arguments a test is about are checked field by field.

#include "zip/problem.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace enginetest {

inline std::string Printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
            out += buffer;
        } else {
            out += char(c);
        }
    }
    return out;
}

// The expected line: subject spelt as KindLine(problem) spells it.
inline std::string KindLine(std::string_view subject, zip::ProblemKind kind) {
    return std::string(subject) + ": " + zip::KindName(kind);
}

inline std::string KindLine(const zip::Problem& problem) {
    return KindLine(Printable(problem.subject), problem.kind);
}

inline std::vector<std::string> KindLines(const std::vector<zip::Problem>& problems) {
    std::vector<std::string> lines;
    for (const zip::Problem& problem : problems)
        lines.push_back(KindLine(problem));
    return lines;
}

// Lines joined with '\n', for a failure's message.
inline std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines)
        out += (out.empty() ? "" : "\n") + line;
    return out;
}

} // namespace enginetest
