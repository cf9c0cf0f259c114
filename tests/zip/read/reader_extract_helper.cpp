// Extracts one archive into a folder and exits: the child process that a test kills mid-way.
// Usage: reader_extract_helper ARCHIVE DESTINATION (prints what was refused, one line each)
#include "problem_text.h"
#include "reader_test_support.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    readertest::ScriptedContext ctx;
    try {
        zip::ExtractArchive(argv[1], {}, argv[2], ctx);
    } catch (const zip::JobFailure& e) {
        std::fprintf(stderr, "%s\n", ProblemText(e.problem()).toUtf8().constData());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    for (const QString& problem : ProblemTexts(ctx))
        std::printf("%s\n", problem.toUtf8().constData());
    return 0;
}
