#pragma once
// Problems as the user reads them, for the suites and tools that show or compare report lines.

#include "platform/shell/ui/messages.h"
#include "zip/job_context.h"

#include <QString>
#include <vector>

inline QString ProblemText(const zip::Problem& problem) {
    return shell::messages::Describe(problem);
}

inline std::vector<QString> ProblemTexts(const zip::JobContext& ctx) {
    std::vector<QString> texts;
    for (const zip::Problem& problem : ctx.Problems())
        texts.push_back(ProblemText(problem));
    return texts;
}
