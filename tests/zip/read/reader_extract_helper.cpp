// Extracts one archive into a folder and exits: the child process that a test kills mid-way.
// Usage: reader_extract_helper ARCHIVE DESTINATION (prints what was refused, one line each)
#include "engine/files.h"
#include "engine/problem_lines.h"
#include "reader_test_support.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    readertest::ScriptedContext ctx;
    try {
        zip::ExtractArchive(enginetest::FromUtf8(argv[1]), {}, enginetest::FromUtf8(argv[2]), ctx);
        for (const std::string& line : enginetest::KindLines(ctx.Problems()))
            std::printf("%s\n", line.c_str());
        return 0;
    } catch (const zip::JobFailure& e) {
        std::fprintf(stderr, "%s\n", enginetest::KindLine(e.problem()).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
}
