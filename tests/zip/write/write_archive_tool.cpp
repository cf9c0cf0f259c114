// Writes an archive from the command line: write_archive_tool ARCHIVE ITEM...
// Used by the tests as a separate process (to kill it mid-write) and to time the writer.
#include "plain_context.h"
#include "platform/shell/shell.h"
#include "problem_text.h"
#include "zip/write/archive_writer.h"

#include <cstdio>

namespace {
using support::PlainContext;
} // namespace

int main(int argc, char** argv) {
    shell::PrepareProcess();
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE ITEM...\n", argv[0]);
        return 2;
    }
    std::vector<zip::SourceItem> items;
    for (int i = 2; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        items.push_back({p, p.filename().string()});
    }
    PlainContext ctx;
    return RunTool([&] {
        zip::WriteArchive(argv[1], items, ctx);
        for (const QString& p : ProblemTexts(ctx))
            std::fprintf(stderr, "%s\n", p.toUtf8().constData());
        return 0;
    });
}
