// The files a Mac's Finder adds to an archive: __MACOSX at the top, .DS_Store and "._" AppleDouble
// files at every level. They are neither items of the archive nor extracted, whether the whole
// archive is extracted or one item; files and folders that only look alike stay.
#include "engine/files.h"
#include "engine/run_command.h"
#include "reader_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using enginetest::FromUtf8;
using readertest::ReadTree;
using readertest::ScriptedContext;

namespace {

// An archive that zip made of a folder a Mac had written to.
class FinderFiles : public testing::Test {
protected:
    void SetUp() override {
        PROJECT1_NEED_TOOLS("zip");
        const fs::path src = work_.Path() / "src";
        for (const char* name :
             {// The Finder's.
              ".DS_Store", "._top.txt", "dir/.DS_Store", "dir/._x.txt", "dir/sub/.DS_Store",
              "dir/sub/._写真.jpg", "__MACOSX/dir/._x.txt", "__MACOSX/._top.txt", "only/.DS_Store",
              // The user's.
              "top.txt", "dir/x.txt", "dir/sub/写真.jpg", "dir/._", "dir/a._b", "dir/.DS_Store.txt",
              "dir/._folder/inside.txt"}) {
            const fs::path file = src / FromUtf8(name);
            fs::create_directories(file.parent_path());
            ASSERT_TRUE(enginetest::WriteFile(file, name));
        }
        archive_ = work_.Path() / "mac.zip";
        ASSERT_EQ(enginetest::RunCommand({"sh", "-c",
                                          "cd \"$0\" && zip -qr \"$1\" .DS_Store ._top.txt top.txt "
                                          "dir __MACOSX only",
                                          src.string(), archive_.string()}),
                  0);
    }

    std::set<std::string> Extracted(const zip::TopLevelSelection& selection, const char* name) {
        const fs::path dest = work_.Path() / name;
        fs::create_directories(dest);
        ScriptedContext ctx;
        zip::ExtractArchive(archive_, selection, dest, ctx);
        EXPECT_TRUE(ctx.Problems().empty());
        std::set<std::string> files;
        for (const auto& [path, node] : ReadTree(dest))
            if (node.type == 'f')
                files.insert(path);
        return files;
    }

    enginetest::TempFolder work_;
    fs::path archive_;
};

const std::set<std::string> kUsersFiles{
    "dir/._",   "dir/.DS_Store.txt", "dir/._folder/inside.txt",
    "dir/a._b", "dir/sub/写真.jpg",  "dir/x.txt",
};

TEST_F(FinderFiles, NotItemsOfTheArchive) {
    const auto index = zip::OpenArchiveIndex(archive_);
    ASSERT_TRUE(index);
    std::map<std::string, bool> items;
    for (const auto& item : index->TopLevelItems())
        items[item.name] = item.isFolder;
    // zip names the folder "only" itself: it stays, without the Finder's file it held.
    const std::map<std::string, bool> expected{{"dir", true}, {"only", true}, {"top.txt", false}};
    EXPECT_EQ(items, expected);
}

TEST_F(FinderFiles, LeftOutOfTheWholeArchive) {
    std::set<std::string> expected = kUsersFiles;
    expected.insert("top.txt");
    EXPECT_EQ(Extracted({}, "all"), expected);
}

TEST_F(FinderFiles, LeftOutOfAChosenFolder) {
    EXPECT_EQ(Extracted({"dir"}, "chosen"), kUsersFiles);
}

} // namespace
