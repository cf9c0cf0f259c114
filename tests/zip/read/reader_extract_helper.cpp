// Extracts one archive into a folder and exits: the child process that a test kills mid-way.
// Usage: reader_extract_helper ARCHIVE DESTINATION (prints what was refused, one line each)
#include "problem_text.h"
#include "reader_test_support.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    readertest::ScriptedContext ctx;
    return RunTool([&] {
        zip::ExtractArchive(argv[1], {}, argv[2], ctx);
        for (const QString& problem : ProblemTexts(ctx))
            std::printf("%s\n", problem.toUtf8().constData());
        return 0;
    });
}
