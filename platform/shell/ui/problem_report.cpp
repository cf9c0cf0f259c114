/*
 * Turns a list of problems into two texts, a short one for a box and a full one for its details.
 * GroupProblems gathers the problems by reason, then walks the groups once, writing each to the
 * details without limit and to the box lines only while there is room. ElideMiddle shortens names
 * for the box by asking the injected width function. The groups hold pointers into the caller's
 * vector, which must stay unchanged during the call.
 */
#include "platform/shell/ui/problem_report.h"

#include "platform/shell/ui/messages.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace shell {

using core::String;
using core::StringList;

namespace {

bool HighSurrogate(unsigned unit) {
    return unit >= 0xD800 && unit < 0xDC00;
}

} // namespace

String ElideMiddle(const String& text, const TextWidth& width, int maxWidth) {
    if (width(text) <= maxWidth)
        return text;
    // Where each character starts: a pair of surrogates is one character, never cut apart.
    const auto* units = text.utf16();
    const int size = int(text.size());
    std::vector<int> starts;
    for (int i = 0; i < size; ++i) {
        starts.push_back(i);
        // A high surrogate in the last unit has no partner and counts as a character by itself.
        if (HighSurrogate(unsigned(units[i])) && i + 1 < size)
            ++i;
    }
    const int characters = int(starts.size());
    const String ellipsis = String("…");
    // kept characters from each end, as many of them from the start as from the end.
    const auto shortened = [&](int kept) {
        const int left = kept < characters ? starts[std::size_t(kept)] : size;
        // None kept from the end: the end itself (there is no character at starts[characters]).
        const int right = kept > 0 ? starts[std::size_t(characters - kept)] : size;
        return text.left(left) + ellipsis + text.mid(std::max(left, right));
    };
    // The most characters that fit; a width grows with the characters kept.
    int fits = 0, tooMany = (characters + 1) / 2;
    // With 9 characters tooMany starts at 5, so at most 4 are kept from each end and at least one
    // is left out. Neither starting bound is measured: when nothing fits, the result is the
    // ellipsis alone, even if that is wider than maxWidth.
    while (tooMany - fits > 1) {
        const int kept = fits + (tooMany - fits) / 2;
        (width(shortened(kept)) <= maxWidth ? fits : tooMany) = kept;
    }
    return shortened(fits);
}

ProblemReport GroupProblems(const std::vector<zip::Problem>& problems, const TextWidth& width,
                            int nameWidth) {
    struct Group {
        String reason;
        std::vector<const zip::Problem*> members;
    };
    std::vector<Group> groups;
    std::unordered_map<std::string, std::size_t> byReason;
    for (const zip::Problem& p : problems) {
        String reason = messages::ProblemReason(p);
        // A known reason keeps its index; a new one gets the place its group is about to take.
        // Reasons A, B, A give A the first and third problem, then B the second.
        const auto [it, added] = byReason.emplace(reason.toStdString(), groups.size());
        if (added)
            groups.push_back({std::move(reason), {}});
        groups[it->second].members.push_back(&p);
    }
    const auto elided = [&](const String& name) { return ElideMiddle(name, width, nameWidth); };
    // The box stays within the screen: a few lines, a few names of each reason.
    constexpr std::size_t kLines = 20, kNamesOfAReason = 5;
    StringList lines, details;
    std::size_t used = 0, accounted = 0;
    const auto single = [&](const zip::Problem& p, bool elide) {
        if (!elide)
            return messages::Describe(p);
        // Only the subject is cut, in a copy, so the words around it stay whole and the line may
        // be wider than nameWidth.
        zip::Problem shown = p;
        shown.subject = elided(messages::ProblemSubject(p)).toStdString();
        return messages::Describe(shown);
    };
    for (const Group& g : groups) {
        const std::size_t count = g.members.size();
        if (count == 1) {
            details << single(*g.members[0], false);
            if (used < kLines) {
                lines << single(*g.members[0], true);
                ++used;
                ++accounted;
            }
            continue;
        }
        details << messages::ReasonGroup(g.reason, count);
        for (const zip::Problem* p : g.members)
            details << messages::GroupMember(messages::ProblemSubject(*p));
        // The details are already written, so a full box drops the group from its lines only.
        if (used >= kLines)
            continue;
        lines << messages::ReasonGroup(g.reason, count);
        ++used;
        // used already includes the heading. With 16 lines before it and 8 members, 3 names fit
        // and a line for the other 5 follows. One name is the least, so a group that starts on the
        // last free line brings used to 22.
        const std::size_t names = std::min(
            {count, kNamesOfAReason, std::max<std::size_t>(1, kLines - std::min(kLines, used))});
        for (std::size_t i = 0; i < names; ++i)
            lines << messages::GroupMember(elided(messages::ProblemSubject(*g.members[i])));
        used += names;
        if (names < count) {
            lines << messages::MoreInGroup(count - names);
            ++used;
        }
        // Members not named count too, since the line above gives their number.
        accounted += count;
    }
    if (accounted < problems.size())
        lines << messages::MoreItems(problems.size() - accounted);
    lines << String() << messages::WholeListInDetails();
    return {lines.join(String("\n")), details.join(String("\n"))};
}

} // namespace shell
