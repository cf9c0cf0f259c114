#include "zip/problem.h"

#include <cstdio>

namespace zip {

std::string Printable(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

const char* KindName(ProblemKind kind) {
    switch (kind) {
#define ZIP_PROBLEM_KIND(name, group)                                                              \
    case ProblemKind::name:                                                                        \
        return #name;
        ZIP_PROBLEM_KINDS(ZIP_PROBLEM_KIND)
#undef ZIP_PROBLEM_KIND
    }
    return "?";
}

ProblemGroup GroupOf(ProblemKind kind) {
    switch (kind) {
#define ZIP_PROBLEM_KIND(name, group)                                                              \
    case ProblemKind::name:                                                                        \
        return ProblemGroup::group;
        ZIP_PROBLEM_KINDS(ZIP_PROBLEM_KIND)
#undef ZIP_PROBLEM_KIND
    }
    return ProblemGroup::JobEnded;
}

const char* JobFailure::what() const noexcept {
    return KindName(problem_.kind);
}

const char* EntryFailure::what() const noexcept {
    return KindName(problem_.kind);
}

const char* Cancelled::what() const noexcept {
    return "cancelled";
}

} // namespace zip
