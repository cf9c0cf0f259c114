// The archive engine as a process of its own, for the tests that kill it or run two at once and
// for tests/scale/run-scale, which times it and measures its memory:
//   job_tool compress THREADS ARCHIVE ITEM...   the writer alone (THREADS 0: every core)
//   job_tool list ARCHIVE                       prints the number of top-level items
//   job_tool extract ARCHIVE DESTINATION
//   job_tool extract-listed ARCHIVE DESTINATION   the same, the password questions answered from
//                                               tests/support/listed_passwords.h
//   job_tool shell-compress ARCHIVE FOLDER      the folder's items through the real shell, as the
//                                               folder command does; prints the job's error
#include "platform/shell/shell.h"
#include "problem_text.h"
#include "tests/support/listed_passwords.h"
#include "zip/read/archive_index.h"
#include "zip/read/extractor.h"
#include "zip/write/archive_writer.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class PlainContext : public zip::JobContext {
public:
    std::optional<std::string> AskPassword(const std::string&, bool) override {
        return std::nullopt;
    }
};

// Exit status 0: the job succeeded; 1: it failed (its error on stderr); 3: the shell refused the
// request at once (its error on stderr).
int ShellCompress(int argc, char** argv) {
    QApplication app(argc, argv);
    try {
        auto shellApplication = shell::CreateShellApplication();
        auto archive = shell::NameSpace(shellApplication, QString::fromLocal8Bit(argv[2]));
        auto source = shell::NameSpace(shellApplication, QString::fromLocal8Bit(argv[3]) + '/');
        std::printf("queued\n");
        std::fflush(stdout);
        shell::CopyHere(archive, shell::AsVariant(shell::Items(source)), 0);
    } catch (const core::Exception& e) {
        std::fprintf(stderr, "%s\n", e.Message().toUtf8().constData());
        return 3;
    }
    shell::WaitForAllJobs();
    int status = 0;
    for (const shell::JobOutcome& outcome : shell::TakeJobOutcomes()) {
        if (outcome.result != shell::JobOutcome::Result::Succeeded) {
            std::fprintf(stderr, "%s\n", outcome.error.toUtf8().constData());
            status = 1;
        }
    }
    return status;
}

int Run(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    PlainContext plain;
    ListedPasswordsContext listed;
    zip::JobContext& ctx =
        command == "extract-listed" ? static_cast<zip::JobContext&>(listed) : plain;
    if (command == "compress" && argc >= 5) {
        std::vector<zip::SourceItem> items;
        for (int i = 4; i < argc; ++i) {
            std::filesystem::path p(argv[i]);
            items.push_back({p, p.filename().string()});
        }
        zip::WriterOptions options;
        options.threads = unsigned(std::strtoul(argv[2], nullptr, 10));
        zip::WriteArchive(argv[3], items, ctx, options);
    } else if (command == "list" && argc == 3) {
        const auto index = zip::OpenArchiveIndex(argv[2]);
        if (!index) {
            std::fprintf(stderr, "not an archive\n");
            return 1;
        }
        std::printf("%zu\n", index->TopLevelItems().size());
    } else if ((command == "extract" || command == "extract-listed") && argc == 4) {
        zip::ExtractArchive(argv[2], {}, argv[3], ctx);
    } else if (command == "shell-compress" && argc == 4) {
        return ShellCompress(argc, argv);
    } else {
        std::fprintf(stderr,
                     "usage: %s compress THREADS ARCHIVE ITEM... | list ARCHIVE | "
                     "extract ARCHIVE DESTINATION | extract-listed ARCHIVE DESTINATION | "
                     "shell-compress ARCHIVE FOLDER\n",
                     argv[0]);
        return 2;
    }
    for (const QString& problem : ProblemTexts(ctx))
        std::fprintf(stderr, "%s\n", problem.toUtf8().constData());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    shell::PrepareProcess();
    return RunTool([&] { return Run(argc, argv); });
}
