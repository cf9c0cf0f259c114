// What an extraction that writes less than its archive holds leaves in the folder: the folders it
// made for entries it did not write go again (refused for want of a password, or the job
// cancelled at the question), while a folder the archive gives empty and one that stood there
// before stay; and the count of files it wrote, which the shell's boxes report.
#include "engine/files.h"
#include "engine/run_command.h"

#include "zip/read/extractor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using enginetest::TempFolder;

// Gives no password; cancels the job at the question when told to.
class NoAnswer : public zip::JobContext {
public:
    explicit NoAnswer(bool cancel) : cancel_(cancel) {}
    std::optional<std::string> AskPassword(const std::string&, bool) override {
        if (cancel_)
            RequestCancel();
        return std::nullopt;
    }

private:
    bool cancel_;
};

// Everything below folder, as paths with '/'.
std::set<std::string> Listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        names.insert(enginetest::Utf8(fs::relative(e.path(), folder)));
    return names;
}

class Leftovers : public ::testing::Test {
protected:
    void SetUp() override {
        PROJECT1_NEED_TOOLS("zip", "sh");
        // secret/a/b/one.txt and secret/a/two.txt under a password, open/three.txt without,
        // and the folder empty/ as the archive gives it.
        const std::string script = "cd '" + enginetest::Utf8(src_.Path()) +
                                   "' && mkdir -p secret/a/b open empty"
                                   " && echo one > secret/a/b/one.txt"
                                   " && echo two > secret/a/two.txt && echo three > open/three.txt"
                                   " && zip -qr -P pw locked.zip secret"
                                   " && zip -qr locked.zip open empty";
        ASSERT_EQ(enginetest::RunShell(script), 0);
        archive_ = src_ / "locked.zip";
    }

    TempFolder src_, out_;
    fs::path archive_;
};

TEST_F(Leftovers, FoldersOfEntriesRefusedForWantOfAPasswordGoAgain) {
    NoAnswer user(false);
    zip::ExtractArchive(archive_, {}, out_.Path(), user);
    EXPECT_EQ(Listing(out_.Path()), (std::set<std::string>{"empty", "open", "open/three.txt"}));
    std::set<std::string> refused;
    for (const zip::Problem& p : user.Problems()) {
        EXPECT_EQ(p.kind, zip::ProblemKind::NoPassword) << p.subject;
        refused.insert(p.subject);
    }
    EXPECT_EQ(refused, (std::set<std::string>{"secret/a/b/one.txt", "secret/a/two.txt"}));
    EXPECT_EQ(user.ItemsDone(), 1u);
    EXPECT_EQ(user.TotalItems(), 3u);
}

TEST_F(Leftovers, ACancelAtTheQuestionTakesTheFoldersItMadeOnly) {
    // A folder that stood there before is the user's, empty or not.
    fs::create_directories(out_ / "secret/a");
    NoAnswer user(true);
    EXPECT_THROW(zip::ExtractArchive(archive_, {}, out_.Path(), user), zip::Cancelled);
    const std::set<std::string> left = Listing(out_.Path());
    EXPECT_TRUE(left.count("secret/a"));
    EXPECT_FALSE(left.count("secret/a/b"));
    EXPECT_FALSE(left.count("open"));
    EXPECT_TRUE(left.count("empty")); // made as the archive says, before the question
    EXPECT_EQ(user.ItemsDone(), 0u);
}

} // namespace
