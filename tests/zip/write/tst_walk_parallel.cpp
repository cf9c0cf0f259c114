// The source walk spread over the pool: whatever the number of threads and however the folders'
// parts are handed out, the plan and the problems are those of the walk on one thread, in its
// order; and an archive written from a tree walked that way lists its entries in that order for
// another tool.
#include "engine/files.h"
#include "engine/run_command.h"
#include "engine_posix.h"
#include "plain_context.h"
#include "zip/write/archive_writer.h"
#include "zip/write/source_walk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace zip;
using namespace zip::writer;
namespace fs = std::filesystem;

namespace {

std::string Numbered(const char* prefix, int i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%04d", prefix, i);
    return name;
}

// A tree with something for every rule in many folders: wide and deep folders, a listing cut
// into many parts with subfolders among its files and more names than are looked up ahead,
// FIFOs, broken links, links to files and folders, links that loop, names that cannot be stored
// and empty folders.
void MakeTree(const fs::path& top) {
    for (int d = 0; d < 40; ++d) {
        const fs::path folder = top / Numbered("d", d);
        for (int s = 0; s < 6; ++s) {
            const fs::path sub = folder / Numbered("s", s);
            fs::create_directories(sub);
            for (int f = 0; f < (d + s) % 7; ++f)
                std::ofstream(sub / Numbered("f", f)) << std::string(std::size_t(d * 10 + f), 'x');
            if ((d + s) % 5 == 0) {
                ASSERT_TRUE(support::MakeFifo(sub / "pipe"));
            }
            if ((d * 6 + s) % 7 == 0)
                fs::create_symlink("nowhere", sub / "broken");
            if ((d * 6 + s) % 11 == 0)
                fs::create_directory_symlink("..", sub / "up");
            if ((d * 6 + s) % 13 == 0)
                fs::create_directories(sub / (std::string("b\x01") + "ad") / "lost");
        }
        if (d % 9 == 0)
            fs::create_directory_symlink(Numbered("s", 2), folder / "t-link");
        if (d % 4 == 0)
            fs::create_directory(folder / "empty");
    }
    const fs::path flat = top / "flat";
    fs::create_directories(flat);
    for (int i = 0; i < 1300; ++i)
        std::ofstream(flat / Numbered("n", i)) << i;
    for (int g : {100, 700, 1200}) {
        const fs::path inner = flat / (Numbered("n", g) + "g") / "in";
        fs::create_directories(inner);
        std::ofstream(inner / "x") << g;
        ASSERT_TRUE(support::MakeFifo(flat / (Numbered("n", g) + "p")));
    }
    fs::create_symlink(Numbered("n", 5), flat / "to-file");
    fs::path chain = top / "chain";
    for (int depth = 0; depth < 30; ++depth, chain /= "c") {
        fs::create_directories(chain);
        std::ofstream(chain / "f") << depth;
        if (depth % 6 == 5) {
            ASSERT_TRUE(support::MakeFifo(chain / "pipe"));
        }
    }
}

struct Walked {
    std::vector<std::string> entries; // name, size and mode of each
    std::vector<std::string> problems;
};

Walked Walk(const SourceItems& items, unsigned threads) {
    support::PlainContext ctx;
    WorkerPool pool(threads);
    ctx.UsePool(pool);
    const Plan plan = WalkSources(items, {}, ctx);
    Walked walked;
    for (const PlannedEntry& e : plan.entries)
        walked.entries.push_back(std::string(plan.Name(e)) + " " + std::to_string(e.size) + " " +
                                 std::to_string(e.mode) + " " + plan.Source(e).source);
    for (const Problem& p : ctx.Problems())
        walked.problems.push_back(p.subject + " " + KindName(p.kind));
    return walked;
}

TEST(ParallelWalk, SameAsOnOneThreadInItsOrder) {
    PROJECT1_POSIX_ONLY("FIFOs, links to folders and a name with a control character");
    const enginetest::TempFolder dir;
    const fs::path top = dir / "top";
    MakeTree(top);
    // One item, and several whose entries lie below different paths, one of the same name as
    // another's entry: each entry is read from below its own item.
    // And a folder's listing taken whole, as the shell gives a folder's selected names.
    NameList listed;
    for (const char* name : {"d0002", "flat", "chain", "d0011"})
        listed.Add(name);
    SourceItems withListing{{top / "d0005", "d0002"}};
    withListing.Add(SourceListing{top, std::make_shared<const SortedNames>(std::move(listed))});
    const SourceItems items[] = {
        SourceItems{{top, "top"}},
        SourceItems{{top / "d0003", "a"}, {top / "flat", "b"}, {top, "c"}, {top / "d0007", "b"}},
        withListing,
    };
    for (const SourceItems& picked : items) {
        const Walked one = Walk(picked, 1);
        ASSERT_GT(one.entries.size(), 1300u);
        ASSERT_GT(one.problems.size(), 5u);
        for (const unsigned threads : {2u, 3u, 8u, 16u}) {
            SCOPED_TRACE(threads);
            // Several times each: parts are handed out as workers happen to idle.
            for (int round = 0; round < 3; ++round) {
                const Walked many = Walk(picked, threads);
                ASSERT_EQ(many.entries, one.entries);
                ASSERT_EQ(many.problems, one.problems);
            }
        }
    }
}

// The archive of a wide tree walked on every worker: another tool lists the entries in the walk's
// order (folders before what they hold, names sorted), and reads every file whole.
TEST(ParallelWalk, ArchiveListsEntriesInTheWalksOrder) {
    PROJECT1_POSIX_ONLY("unzip");
    PROJECT1_NEED_TOOLS("unzip");
    const enginetest::TempFolder dir;
    const fs::path top = dir / "tree";
    std::vector<std::string> expected{"tree/"};
    for (int d = 0; d < 30; ++d) {
        const std::string folder = "tree/" + Numbered("d", d) + "/";
        expected.push_back(folder);
        for (int s = 0; s < 5; ++s) {
            const std::string sub = folder + Numbered("s", s) + "/";
            fs::create_directories(dir / sub);
            expected.push_back(sub);
            for (int f = 0; f < 20; ++f) {
                const std::string file = sub + Numbered("f", f);
                std::ofstream(dir / file) << file << std::string(std::size_t(f * 100), 'a');
                expected.push_back(file);
            }
        }
    }
    const fs::path archive = dir / "a.zip";
    support::PlainContext ctx;
    WorkerPool pool(16);
    ctx.UsePool(pool);
    WriteArchive(archive, SourceItems{{top, "tree"}}, ctx);
    ASSERT_TRUE(ctx.Problems().empty());
    const enginetest::CommandResult listed =
        enginetest::RunCommandCapturing({"unzip", "-Z1", archive.string()});
    ASSERT_EQ(listed.status, 0);
    std::string lines;
    for (const std::string& name : expected)
        lines += name + "\n";
    ASSERT_EQ(listed.output, lines);
    ASSERT_EQ(enginetest::RunCommand({"unzip", "-tqq", archive.string()}), 0);
}

} // namespace
