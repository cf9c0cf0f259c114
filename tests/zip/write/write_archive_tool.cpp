// Writes an archive from the command line: write_archive_tool ARCHIVE ITEM...
// Used by the tests as a separate process (to kill it mid-write, to run it as another user or in
// a mount namespace of its own) and to time the writer. The engine alone: each problem is printed
// on stderr as "subject: KindName", with " (error N)" when it carries an errno.
#include "engine/problem_lines.h"
#include "plain_context.h"
#include "zip/format/dos_time.h"
#include "zip/write/archive_writer.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

void Print(const zip::Problem& problem) {
    std::string line = enginetest::KindLine(problem);
    if (problem.error != 0)
        line += " (error " + std::to_string(problem.error) + ")";
    std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace

int main(int argc, char** argv) {
    zip::PrepareTimeZone();
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE ITEM...\n", argv[0]);
        return 2;
    }
    std::vector<zip::SourceItem> items;
    for (int i = 2; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        items.push_back({p, p.filename().string()});
    }
    support::PlainContext ctx;
    try {
        zip::WriteArchive(argv[1], items, ctx);
        for (const zip::Problem& problem : ctx.Problems())
            Print(problem);
        return 0;
    } catch (const zip::JobFailure& e) {
        Print(e.problem());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
}
