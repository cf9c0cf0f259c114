#include "zip/problem.h"

namespace zip {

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
