#pragma once
// Problems as the user reads them, for the suites and tools that show or compare report lines.

#include "platform/shell/ui/messages.h"
#include "zip/job_context.h"

#include <QString>
#include <cstdio>
#include <exception>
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

// Runs a test tool's work: its exit status, or 1 with what ended it on stderr, as the user reads
// it where the engine's problem says.
template <class Work> int RunTool(Work work) {
    try {
        return work();
    } catch (const zip::JobFailure& e) {
        std::fprintf(stderr, "%s\n", ProblemText(e.problem()).toUtf8().constData());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
}
