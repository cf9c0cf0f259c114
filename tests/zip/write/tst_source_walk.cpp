// The source walk's pure rules on in-memory tables (which name components can be stored, which
// of several entries of one name stays), the walk of a real folder large enough for its names to
// be looked up ahead, and of a real tree whose subfolders are walked on the pool.
#include "engine/files.h"
#include "engine_posix.h"
#include "plain_context.h"
#include "zip/write/source_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace zip;
using namespace zip::writer;

namespace {

// A plan of the given entry names, each entry marked by its place; its items are not read.
Plan PlanOf(const std::vector<std::string>& names) {
    Plan plan;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PlannedEntry e;
        e.nameOffset = plan.names.size();
        e.nameLength = static_cast<std::uint32_t>(names[i].size());
        e.ino = i;
        plan.names.append(names[i]);
        plan.entries.push_back(e);
    }
    return plan;
}

// The walk's names and problems (file name and kind), in order.
std::vector<std::string> NamesOf(const Plan& plan) {
    std::vector<std::string> names;
    for (const PlannedEntry& e : plan.entries)
        names.emplace_back(plan.Name(e));
    return names;
}

std::vector<std::string> ProblemsOf(const zip::JobContext& ctx) {
    std::vector<std::string> problems;
    for (const Problem& p : ctx.Problems())
        problems.push_back(std::filesystem::path(p.subject).filename().string() + " " +
                           KindName(p.kind));
    return problems;
}

TEST(SourceWalk, NameComponents) {
    const int ok = -1;
    const int notUtf8 = int(ProblemKind::SourceNameNotUtf8);
    const int control = int(ProblemKind::SourceNameHasBackslashOrControl);
    const struct {
        const char* name;
        std::string component;
        int kind; // -1: stored as it stands
    } cases[] = {
        {"plain", "a.txt", ok},
        {"space and tilde", " ~x~ ", ok},
        {"two-byte UTF-8", "caf\xc3\xa9", ok},
        {"four-byte UTF-8", "\xf0\x9f\x93\x81", ok},
        {"backslash", "a\\b", control},
        {"unit separator", "a\x1f", control},
        {"delete", "\x7f", control},
        {"lone continuation byte", "a\x80", notUtf8},
        {"overlong slash", "\xc0\xaf", notUtf8},
        {"cut sequence", "\xe3\x81", notUtf8},
        {"not UTF-8 before a backslash", "\xff\\", notUtf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto problem = NameProblem(std::string_view(c.component));
        EXPECT_EQ(problem ? int(problem->kind) : -1, c.kind);
    }
}

TEST(SourceWalk, LaterEntriesOfOneNameStay) {
    using S = std::vector<std::string>;
    using K = std::vector<std::size_t>;
    const struct {
        const char* name;
        S items; // top-level names, in order
        S entries;
        K kept; // places in entries
    } cases[] = {
        {"distinct items", S{"a", "b"}, S{"a/", "a/x", "b"}, K{0, 1, 2}},
        {"a later file", S{"same", "other", "same"}, S{"same", "other", "same"}, K{1, 2}},
        {"three of one name", S{"t", "t", "t"}, S{"t", "t", "t"}, K{2}},
        {"two folders of one name", S{"d", "d"}, S{"d/", "d/x", "d/y", "d/", "d/y", "d/z"},
         K{1, 3, 4, 5}},
        {"names sharing a beginning", S{"n", "n"}, S{"n/", "n/a", "n/ab", "n/", "n/a/"},
         K{1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceItems sources;
        for (const std::string& name : c.items)
            sources.Add(SourceItem{std::string("/nowhere/").append(name), name});
        Plan plan = PlanOf(c.entries);
        DropReplacedEntries(plan, sources);
        std::vector<std::size_t> places;
        for (const PlannedEntry& e : plan.entries)
            places.push_back(static_cast<std::size_t>(e.ino));
        EXPECT_EQ(places, c.kept);
    }
}

// Every kind of name in one large folder, more names than are looked up at once: files, a
// link to a file, a broken link, a FIFO and a folder, each found as it would be alone, in
// order.
TEST(SourceWalk, LargeFolderWalkedInOrder) {
    PROJECT1_POSIX_ONLY("links and a FIFO");
    const enginetest::TempFolder dir;
    const std::filesystem::path top = dir / "top";
    std::filesystem::create_directories(top / "sub");
    std::ofstream(top / "sub" / "x") << "x";
    std::vector<std::string> expected{"top/"};
    std::vector<std::uint64_t> sizes{0};
    for (int i = 0; i < 1100; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d", i);
        std::ofstream(top / name) << std::string(static_cast<std::size_t>(i), 'a');
        expected.push_back(std::string("top/") + name);
        sizes.push_back(static_cast<std::uint64_t>(i));
    }
    std::filesystem::create_symlink("f0007", top / "link");
    std::filesystem::create_symlink("nowhere", top / "broken");
    ASSERT_TRUE(support::MakeFifo(top / "fifo"));
    for (const auto& [name, size] : {std::pair<const char*, std::uint64_t>{"top/link", 7},
                                     {"top/sub/", 0},
                                     {"top/sub/x", 1}}) {
        expected.push_back(name);
        sizes.push_back(size);
    }

    support::PlainContext ctx;
    const Plan plan = WalkSources(SourceItems{{top, "top"}}, {}, ctx);
    std::vector<std::uint64_t> walkedSizes;
    for (const PlannedEntry& e : plan.entries)
        walkedSizes.push_back(e.size);
    ASSERT_EQ(NamesOf(plan), expected);
    ASSERT_EQ(walkedSizes, sizes);
    ASSERT_EQ(ProblemsOf(ctx),
              (std::vector<std::string>{"broken SourceLinkBroken", "fifo SourceSpecialFile"}));
}

// Folders of many subfolders, several levels deep, a chain deeper than folders are handed out,
// links to a folder and to an ancestor, and a folder whose name cannot be stored: however the
// folders were handed out, the walk is the one a folder at a time gives, in order. With every
// worker busy, the walk walks each folder itself rather than wait for one.
class TreeReadAhead : public ::testing::TestWithParam<bool> {};

TEST_P(TreeReadAhead, WalkedInOrder) {
    PROJECT1_POSIX_ONLY("links to folders and a name with a control character");
    const bool busyPool = GetParam();
    const enginetest::TempFolder dir;
    namespace fs = std::filesystem;
    const fs::path root = dir.Path();
    std::vector<std::string> expected{"top/"};
    const auto folder = [&](const std::string& name) {
        fs::create_directories(root / name);
        expected.push_back(name + "/");
    };
    const auto file = [&](const std::string& name) {
        std::ofstream(root / name) << name;
        expected.push_back(name);
    };
    fs::create_directories(root / "top");
    const std::string bad = std::string("b\x01") + "ad";
    fs::create_directories(root / "top" / bad / "lost");
    std::string chain = "top/chain";
    for (int depth = 0; depth < 24; ++depth, chain += "/c") {
        folder(chain);
        file(chain + "/f");
    }
    for (int d = 10; d < 22; ++d) {
        const std::string top = "top/d" + std::to_string(d);
        folder(top);
        for (int s = 0; s < 9; ++s) {
            const std::string sub = top + "/s" + std::to_string(s);
            folder(sub);
            for (int f = 0; f < s; ++f)
                file(sub + "/f" + std::to_string(f));
            if (s == 4) {
                folder(sub + "/empty");
                fs::create_directory_symlink("..", root / sub / "up");
            }
        }
    }
    // A link to a folder is walked as that folder, under the link's name.
    fs::create_directory_symlink("d13", root / "top" / "e-link");
    for (std::size_t i = 0, n = expected.size(); i < n; ++i)
        if (expected[i].rfind("top/d13/", 0) == 0)
            expected.push_back("top/e-link/" + expected[i].substr(8));
    std::sort(expected.begin(), expected.end());

    support::PlainContext ctx;
    std::atomic<bool> walked{false};
    WorkerPool::Group busy(ctx.Pool());
    for (unsigned i = 0; busyPool && i < ctx.Pool().Threads(); ++i)
        busy.Run([&] {
            while (!walked)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    const Plan plan = WalkSources(SourceItems{{root / "top", "top"}}, {}, ctx);
    walked = true;
    busy.Wait();
    ASSERT_EQ(NamesOf(plan), expected);
    std::vector<std::string> problems{bad + " SourceNameHasBackslashOrControl"};
    problems.insert(problems.end(), 13, "up SourceLinkLoop");
    ASSERT_EQ(ProblemsOf(ctx), problems);
}

INSTANTIATE_TEST_SUITE_P(SourceWalk, TreeReadAhead, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "EveryWorkerBusy" : "IdleWorkers";
                         });

} // namespace
