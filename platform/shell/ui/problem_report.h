#pragma once
// The report of the items a job left out, as a box shows it: grouped by reason, within the
// screen, names shortened to the room the box gives them; and the whole list for its details.
// The box's own measure of text is injected, so that the grouping is one piece of logic for both
// editions and a test can measure with a width of its own.

#include "platform/core/string.h"
#include "zip/problem.h"

#include <functional>
#include <vector>

namespace shell {

// The width in pixels of a text as a box draws it.
using TextWidth = std::function<int(const core::String&)>;

// text shortened in the middle to at most maxWidth pixels, with "…" for what is left out: a long
// path keeps its start and its file name. A text that fits is given back as it is.
core::String ElideMiddle(const core::String& text, const TextWidth& width, int maxWidth);

// The items a job left out, grouped by reason: one line for a reason one item has, a line with
// the count and the names under it for a reason many share. lines: what the box shows, a few
// within the screen, names elided in the middle to nameWidth pixels of width; details: all of
// them in full.
struct ProblemReport {
    core::String lines;
    core::String details;
};
ProblemReport GroupProblems(const std::vector<zip::Problem>& problems, const TextWidth& width,
                            int nameWidth);

} // namespace shell
