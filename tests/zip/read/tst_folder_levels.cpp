// The folders of an extraction made a level at a time by several workers: every folder above one
// asked for made too, parents before children; what already stands kept or, where it is not a
// folder, blocking the folder and all below it; and a folder swapped for a link or a file between
// two levels (the workers of the next level reaching it by name) never followed.
#include "engine/files.h"
#include "engine/posix_only.h"
#include "zip/read/placement.h"
#include "zip/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace zip;
using namespace zip::reader;
using enginetest::TempFolder;

namespace {

class FolderLevels : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(top_);
        fs::create_directories(outside_);
        os::Result<os::Handle> root = os::OpenFolder(os::HandleRef::Here(), top_.string());
        ASSERT_TRUE(root) << root.error;
        root_ = std::move(root.value);
    }

    struct Outcome {
        std::vector<std::string> made;
        std::map<std::string, std::string> blockedAt; // asked path -> where it is blocked
    };
    Outcome Make(const std::vector<std::string>& asked,
                 const std::function<void(std::size_t)>& afterLevel = {}) {
        Placement placement(root_.Ref(), 022);
        std::vector<std::string_view> paths(asked.begin(), asked.end());
        Outcome outcome;
        const auto blocked = placement.MakeFolders(
            paths, pool_, [] {}, outcome.made, afterLevel);
        EXPECT_EQ(blocked.size(), asked.size());
        for (std::size_t i = 0; i < blocked.size() && i < asked.size(); ++i)
            if (blocked[i])
                outcome.blockedAt[asked[i]] = std::string(*blocked[i]);
        return outcome;
    }
    // What stands at path is moved aside and a link to outside, or a file, takes its place.
    void SwapForALink(const std::string& path) {
        fs::rename(top_ / path, top_ / (path + "-moved"));
        fs::create_directory_symlink(outside_, top_ / path);
    }
    void SwapForAFile(const std::string& path) {
        fs::rename(top_ / path, top_ / (path + "-moved"));
        enginetest::WriteFile(top_ / path, "x");
    }
    // Each folder made comes after the folder above it, where that was made too.
    static void ExpectParentsFirst(const std::vector<std::string>& made) {
        std::set<std::string> seen;
        for (const std::string& path : made) {
            const std::size_t slash = path.rfind('/');
            if (slash != std::string::npos &&
                std::count(made.begin(), made.end(), path.substr(0, slash))) {
                EXPECT_TRUE(seen.count(path.substr(0, slash))) << path << " before its parent";
            }
            EXPECT_TRUE(seen.insert(path).second) << path << " made twice";
        }
    }

    TempFolder tmp_;
    const fs::path top_ = tmp_.Path() / "dest";
    const fs::path outside_ = tmp_.Path() / "outside";
    os::Handle root_;
    WorkerPool pool_{4};
};

TEST_F(FolderLevels, WhatStandsIsKeptOrBlocksAndASwapBetweenLevelsIsNeverFollowed) {
    PROJECT1_POSIX_ONLY("symbolic links");
    struct Case {
        const char* what;
        std::vector<std::string> standing; // folders already there; "file:" or "link:" first
        std::vector<std::string> asked;
        std::size_t swapAfter; // the depth after which swapped is swapped (npos: none)
        std::string swapped;
        bool swapForAFile;
        std::set<std::string> made;
        std::map<std::string, std::string> blockedAt;
    };
    constexpr std::size_t kNoSwap = std::size_t(-1);
    const std::vector<Case> cases = {
        {"the folders above those asked for are made too",
         {},
         {"a/b/c", "a", "x/y"},
         kNoSwap,
         "",
         false,
         {"a", "a/b", "a/b/c", "x", "x/y"},
         {}},
        {"a folder already there is kept and filled",
         {"a"},
         {"a", "a/b"},
         kNoSwap,
         "",
         false,
         {"a/b"},
         {}},
        {"a link standing where a folder goes blocks it and all below",
         {"link:a"},
         {"a", "a/b", "c"},
         kNoSwap,
         "",
         false,
         {"c"},
         {{"a", "a"}, {"a/b", "a"}}},
        {"a file standing below blocks only its own branch",
         {"a", "file:a/b"},
         {"a/b/c", "a/d"},
         kNoSwap,
         "",
         false,
         {"a/d"},
         {{"a/b/c", "a/b"}}},
        {"a top folder swapped for a link after its level",
         {},
         {"a/b/c", "a/d", "e"},
         0,
         "a",
         false,
         {"a", "e"},
         {{"a/b/c", "a"}, {"a/d", "a"}}},
        {"a folder one level down swapped for a link",
         {},
         {"a/b/c", "a/b/d", "a/e"},
         1,
         "a/b",
         false,
         {"a", "a/b", "a/e"},
         {{"a/b/c", "a/b"}, {"a/b/d", "a/b"}}},
        {"a folder swapped for a file after its level",
         {},
         {"a/b", "c/d"},
         0,
         "a",
         true,
         {"a", "c", "c/d"},
         {{"a/b", "a"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(top_);
        fs::remove_all(outside_);
        SetUp();
        for (const std::string& standing : c.standing) {
            if (standing.rfind("link:", 0) == 0)
                fs::create_directory_symlink(outside_, top_ / standing.substr(5));
            else if (standing.rfind("file:", 0) == 0)
                enginetest::WriteFile(top_ / standing.substr(5), "x");
            else
                fs::create_directories(top_ / standing);
        }
        std::vector<std::size_t> levelsSeen;
        const Outcome outcome = Make(c.asked, [&](std::size_t depth) {
            levelsSeen.push_back(depth);
            if (depth != c.swapAfter)
                return;
            if (c.swapForAFile)
                SwapForAFile(c.swapped);
            else
                SwapForALink(c.swapped);
        });
        EXPECT_EQ(std::set<std::string>(outcome.made.begin(), outcome.made.end()), c.made);
        ExpectParentsFirst(outcome.made);
        EXPECT_EQ(outcome.blockedAt, c.blockedAt);
        for (std::size_t i = 0; i < levelsSeen.size(); ++i)
            EXPECT_EQ(levelsSeen[i], i);
        EXPECT_TRUE(fs::is_empty(outside_));
        if (!c.swapped.empty()) {
            EXPECT_TRUE(fs::is_empty(top_ / (c.swapped + "-moved")));
        }
    }
}

// A thousand folders three levels deep, each level shared by the workers: the swap of one folder
// of the middle level, while its neighbours are made by other workers, blocks its ten folders
// below and nothing else, and no folder is made through the link.
TEST_F(FolderLevels, ASwapAmongManyFoldersMadeAtOnceBlocksOnlyItsBranch) {
    PROJECT1_POSIX_ONLY("symbolic links");
    std::vector<std::string> asked;
    for (int s = 0; s < 10; ++s)
        for (int d = 0; d < 10; ++d)
            for (int e = 0; e < 10; ++e)
                asked.push_back(std::string("s")
                                    .append(std::to_string(s))
                                    .append("/d")
                                    .append(std::to_string(d))
                                    .append("/e")
                                    .append(std::to_string(e)));
    const Outcome outcome = Make(asked, [&](std::size_t depth) {
        if (depth == 1)
            SwapForALink("s3/d4");
    });
    EXPECT_EQ(outcome.made.size(), 10u + 100u + 990u);
    ExpectParentsFirst(outcome.made);
    std::map<std::string, std::string> expected;
    for (int e = 0; e < 10; ++e)
        expected[std::string("s3/d4/e").append(std::to_string(e))] = "s3/d4";
    EXPECT_EQ(outcome.blockedAt, expected);
    EXPECT_TRUE(fs::is_empty(outside_));
    EXPECT_TRUE(fs::is_empty(top_ / "s3/d4-moved"));
    EXPECT_TRUE(fs::is_directory(top_ / "s9/d9/e9"));
}

// A folder that cannot be made for another reason (here a name longer than the file system
// takes) ends the job, naming it; what was made before is still counted as made, so that the job
// can take it away again.
TEST_F(FolderLevels, AFolderThatCannotBeMadeEndsTheJobWithWhatWasMadeCounted) {
    Placement placement(root_.Ref(), 022);
    std::vector<std::string> made;
    const std::string tooLong = "a/" + std::string(300, 'x'), below = tooLong + "/c";
    const std::vector<std::string_view> paths = {"a", tooLong, below};
    try {
        placement.MakeFolders(
            paths, pool_, [] {}, made);
        ADD_FAILURE() << "a folder with a name of 300 bytes was made";
    } catch (const JobFailure& failure) {
        EXPECT_EQ(failure.problem().kind, ProblemKind::CannotMakeFolder);
        EXPECT_EQ(failure.problem().subject, tooLong);
        EXPECT_NE(failure.problem().error, 0);
    }
    EXPECT_EQ(made, std::vector<std::string>{"a"});
}

} // namespace
