// project1-zip: the ZIP engine from the command line, for tests, benchmarks and scripts. It makes
// the same engine calls as the shell's jobs, without a window: no progress, no question but the
// passwords given on the command line, every problem one line on stderr.
#include "zip/format/dos_time.h"
#include "zip/job_context.h"
#include "zip/os/os.h"
#include "zip/problem.h"
#include "zip/read/extractor.h"
#include "zip/write/archive_writer.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kDone = 0;       // nothing refused, skipped or failed
constexpr int kProblems = 1;   // the job failed, or refused or skipped something
constexpr int kUsageError = 2; // the command line is wrong; nothing was done

constexpr const char* kUsage =
    R"(usage: project1-zip compress ARCHIVE ITEM...
       project1-zip [--password P]... extract ARCHIVE DEST
       project1-zip --help

compress   writes the new archive ARCHIVE (refused when ARCHIVE exists) of the items:
             ITEM    a file or a folder, stored under its own name (a folder with all it holds)
             DIR/    a path ending in '/': the folder's contents, each of its items under its
                     own name at the top of the archive, as the folder command compresses
extract    extracts every item of ARCHIVE into DEST (made when missing; its parent must exist)
--password P  an answer to the archive's password questions, given in order, one a question;
           repeatable; without it no password is given
--         ends the options (for an ITEM whose name begins with '-')

Each problem the job reported, and the failure that ended it, is one line on stderr: the kind,
the subject, the detail, the system's error text, separated by tabs, empty fields at the end left
out (a control character in a field written \xNN).
Exit status: 0 done with no problem, 1 failed or something refused or skipped, 2 usage error.
)";

int Usage(const char* why) {
    std::fprintf(stderr, "project1-zip: %s\n%s", why, kUsage);
    return kUsageError;
}

// A name as the engine takes it: UTF-8 (the bytes themselves where the system's names are bytes).
std::string Utf8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// One field of a problem's line: an entry's name comes from the archive and may hold a tab or a
// line break, which would make a line of its own. A backslash stays as it is: Windows' paths are
// full of them.
std::string Escaped(std::string_view field) {
    return zip::Printable(field);
}

void PrintProblem(const zip::Problem& problem) {
    std::vector<std::string> fields{
        zip::KindName(problem.kind), Escaped(problem.subject), Escaped(problem.detail),
        problem.error ? std::generic_category().message(problem.error) : std::string()};
    while (fields.size() > 2 && fields.back().empty())
        fields.pop_back();
    std::string line;
    for (const std::string& field : fields)
        line += (line.empty() ? "" : "\t") + field;
    std::fprintf(stderr, "%s\n", line.c_str());
}

// The errno of a std::filesystem failure, for the same line as the engine's problems.
int ErrnoOf(const std::error_code& ec) {
    return ec.default_error_condition().value();
}

// Answers the password questions from the command line's list, in order, then gives none.
class CommandLineContext : public zip::JobContext {
public:
    explicit CommandLineContext(std::vector<std::string> passwords)
        : passwords_(std::move(passwords)) {}
    std::optional<std::string> AskPassword(const std::string&, bool) override {
        std::lock_guard lock(mutex_);
        if (next_ >= passwords_.size())
            return std::nullopt;
        return passwords_[next_++];
    }

private:
    std::mutex mutex_;
    std::vector<std::string> passwords_;
    std::size_t next_ = 0;
};

// The items of one write, as the shell's CopyHere gives them: a path as one item under its own
// name, a folder's listing ("DIR/") as each of its items under its own name. nullopt: a line was
// printed on why not.
std::optional<zip::SourceItems> CollectItems(const std::vector<fs::path>& paths) {
    zip::SourceItems items;
    for (const fs::path& path : paths) {
        std::error_code ec;
        if (!path.has_filename()) {
            zip::NameList names;
            fs::directory_iterator it(path, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec))
                names.Add(Utf8(it->path().filename()));
            if (ec) {
                PrintProblem(zip::Problem(zip::ProblemKind::SourceUnreadable)
                                 .Subject(Utf8(path))
                                 .Error(ErrnoOf(ec)));
                return std::nullopt;
            }
            items.Add(zip::SourceListing{
                path, std::make_shared<const zip::SortedNames>(std::move(names))});
            continue;
        }
        // Looked up before anything is written, as CopyHere does: a missing item is a mistake
        // of the caller's, not a file that went while the job ran.
        if (!fs::exists(fs::symlink_status(path, ec))) {
            PrintProblem(zip::Problem(zip::ProblemKind::SourceUnreadable)
                             .Subject(Utf8(path))
                             .Error(ec ? ErrnoOf(ec) : ENOENT));
            return std::nullopt;
        }
        items.Add(zip::SourceItem{path, Utf8(path.filename())});
    }
    return items;
}

// Runs the job; its problems, then the failure that ended it, one line each.
template <typename Job> int RunJob(CommandLineContext& ctx, Job job) {
    std::optional<zip::Problem> failure;
    std::optional<std::string> otherFailure; // out of memory, or a failure of the library
    try {
        job();
    } catch (const zip::JobFailure& e) {
        failure = e.problem();
    } catch (const std::exception& e) {
        otherFailure = e.what();
    }
    const std::vector<zip::Problem> problems = ctx.Problems();
    for (const zip::Problem& problem : problems)
        PrintProblem(problem);
    if (failure)
        PrintProblem(*failure);
    if (otherFailure)
        std::fprintf(stderr, "Failed\t%s\n", Escaped(*otherFailure).c_str());
    return problems.empty() && !failure && !otherFailure ? kDone : kProblems;
}

int Compress(const fs::path& archive, const std::vector<fs::path>& paths) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(archive, ec)))
        return Usage("ARCHIVE exists");
    for (const fs::path& path : paths) {
        const fs::path name = path.filename();
        if (path.has_filename() && (name == "." || name == ".."))
            return Usage("an ITEM ends in . or .., which name no item (DIR/ for its contents)");
    }
    std::optional<zip::SourceItems> items = CollectItems(paths);
    if (!items)
        return kProblems;
    CommandLineContext ctx({});
    return RunJob(ctx, [&] { zip::WriteArchive(archive, *items, ctx); });
}

int Extract(const fs::path& archive, const fs::path& destination,
            std::vector<std::string> passwords) {
    CommandLineContext ctx(std::move(passwords));
    std::error_code ec;
    fs::create_directory(destination, ec);
    if (ec) {
        PrintProblem(zip::Problem(zip::ProblemKind::CannotMakeFolder)
                         .Subject(Utf8(destination))
                         .Error(ErrnoOf(ec)));
        return kProblems;
    }
    return RunJob(ctx, [&] { zip::ExtractArchive(archive, {}, destination, ctx); });
}

int Run(const std::vector<std::string>& argv) {
    const int argc = static_cast<int>(argv.size());
    std::vector<std::string> passwords;
    std::vector<std::string> words;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (options && (arg == "--help" || arg == "-h")) {
            std::fputs(kUsage, stdout);
            return kDone;
        }
        if (options && arg == "--password") {
            if (i + 1 >= argc)
                return Usage("--password needs a value");
            passwords.push_back(argv[++i]);
        } else if (options && arg == "--") {
            options = false;
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            return Usage(("unknown option " + std::string(arg)).c_str());
        } else {
            words.emplace_back(arg);
        }
    }
    if (words.empty())
        return Usage("no command");
    const std::string& command = words[0];
    const std::vector<fs::path> args(words.begin() + 1, words.end());
    if (command == "compress") {
        if (args.size() < 2)
            return Usage("compress needs ARCHIVE and at least one ITEM");
        if (!passwords.empty())
            return Usage("compress writes no password");
        return Compress(args[0], {args.begin() + 1, args.end()});
    }
    if (command == "extract") {
        if (args.size() != 2)
            return Usage("extract needs ARCHIVE and DEST");
        return Extract(args[0], args[1], std::move(passwords));
    }
    return Usage(("unknown command " + command).c_str());
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread starts: the engine's time conversions need the time zone settled.
    zip::PrepareTimeZone();
    try {
        return Run(zip::os::Arguments(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed\t%s\n", Escaped(e.what()).c_str());
        return kProblems;
    }
}
