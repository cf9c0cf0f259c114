// How an extraction reaches the folders it writes into and shares them among its workers: each
// folder opened once, step by step from the destination's handle, never through a link, also
// when a folder let go is opened again after someone swapped a link in above it; the order the
// workers take the files in; and what the files are made with.
#include "engine/files.h"
#include "engine/posix_only.h"
#include "engine/run_command.h"
#include "plain_context.h"
#include "zip/read/extractor.h"
#include "zip/read/placement.h"
#include "zip/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using namespace zip;
using namespace zip::reader;
using enginetest::TempFolder;

namespace {

class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(top_ / "p" / "q");
        fs::create_directories(top_ / "p" / "r");
        os::Result<os::Handle> root = os::OpenFolder(os::HandleRef::Here(), top_.string());
        ASSERT_TRUE(root) << root.error;
        root_ = std::move(root.value);
    }
    // A file made through folder, to see where it lands.
    static void Mark(const OpenFolders::Folder& folder, const std::string& name) {
        ASSERT_TRUE(os::CreateNew(folder.ref, name));
    }
    // p swapped for a link to a folder outside that has the same folders inside.
    void SwapTopForALink() {
        fs::create_directories(outside_ / "q");
        fs::create_directories(outside_ / "r");
        fs::rename(top_ / "p", top_ / "p-moved");
        fs::create_directory_symlink(outside_, top_ / "p");
    }
    bool OutsideUntouched() const {
        return fs::is_empty(outside_ / "q") && fs::is_empty(outside_ / "r");
    }

    TempFolder tmp_;
    const fs::path top_ = tmp_.Path() / "dest";
    const fs::path outside_ = tmp_.Path() / "outside";
    os::Handle root_;
};

TEST_F(Folders, EachFolderIsOpenedOnceAndShared) {
    OpenFolders folders(root_.Ref(), 16);
    const auto first = folders.Open("p/q");
    const auto again = folders.Open("p/q");
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first.value.ref, again.value.ref);
    EXPECT_NE(folders.Open("p").value.ref, first.value.ref);
    EXPECT_EQ(folders.Open("").value.ref, root_.Ref());
    Mark(first.value, "made");
    EXPECT_TRUE(fs::exists(top_ / "p" / "q" / "made"));
    EXPECT_EQ(folders.Open("p/missing").error, ENOENT);
}

TEST_F(Folders, ALinkOnTheWayIsNeverFollowed) {
    PROJECT1_POSIX_ONLY("symbolic links");
    SwapTopForALink();
    OpenFolders folders(root_.Ref(), 16);
    const int error = folders.Open("p/q").error;
    EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << error;
    EXPECT_TRUE(OutsideUntouched());
}

// With room for one folder, opening p/q lets p go; a link swapped in for p afterwards is met
// when p/r is opened, from the top, and refused. The folder still held is the one opened
// before the swap, and so is one a worker still holds after the job's folders let it go.
TEST_F(Folders, AFolderLetGoIsOpenedAgainFromTheTopNeverThroughASwappedLink) {
    PROJECT1_POSIX_ONLY("symbolic links");
    OpenFolders folders(root_.Ref(), 1);
    const auto q = folders.Open("p/q");
    ASSERT_TRUE(q);
    SwapTopForALink();
    const int error = folders.Open("p/r").error;
    EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << error;
    const auto qAgain = folders.Open("p/q");
    ASSERT_TRUE(qAgain);
    Mark(qAgain.value, "kept");
    ASSERT_TRUE(folders.Open("")); // the destination is not kept: q stays
    EXPECT_EQ(folders.Open("p/q").value.ref, q.value.ref);
    fs::create_directory(top_ / "other");
    ASSERT_TRUE(folders.Open("other")); // q let go, still held here
    Mark(q.value, "held");
    EXPECT_TRUE(fs::exists(top_ / "p-moved" / "q" / "kept"));
    EXPECT_TRUE(fs::exists(top_ / "p-moved" / "q" / "held"));
    EXPECT_TRUE(OutsideUntouched());
}

// Files of an extraction, each with its folder and size.
class Runs : public ::testing::Test {
protected:
    void Add(const std::string& path, std::uint64_t size) {
        paths_.push_back(path);
        entries_.emplace_back().uncompressedSize = size;
    }
    std::vector<Item*> Items() {
        items_.assign(paths_.size(), Item());
        std::vector<Item*> out;
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            items_[i].text = paths_[i].c_str();
            items_[i].pathSize = std::uint32_t(paths_[i].size());
            items_[i].entry = &entries_[i];
            out.push_back(&items_[i]);
        }
        return out;
    }
    static std::vector<std::vector<const Item*>> Split(const FileRuns& runs) {
        std::vector<std::vector<const Item*>> out;
        for (std::size_t r = 0; r < runs.ends.size(); ++r)
            out.emplace_back(runs.files.begin() + std::ptrdiff_t(r ? runs.ends[r - 1] : 0),
                             runs.files.begin() + std::ptrdiff_t(runs.ends[r]));
        return out;
    }

    std::vector<std::string> paths_;
    std::deque<EntryFields> entries_;
    std::vector<Item> items_;
};

TEST_F(Runs, BigFilesFirstAloneTheRestByFolderNeighboursInTurn) {
    constexpr unsigned kWorkers = 4;
    // Twelve folders of 1 to 100 small files, and big files among them.
    for (int f = 0; f < 12; ++f)
        for (int i = 0; i < (f % 3 == 0 ? 100 : f + 1); ++i)
            // Appended, not "d" + ...: GCC 12 at -O3 warns falsely on a literal put before a
            // temporary string (GCC bug 105329).
            Add(std::string("d").append(std::to_string(f)).append("/f").append(std::to_string(i)),
                1000 + std::uint64_t(i));
    Add("d1/big", 5u << 20);
    Add("d7/bigger", 9u << 20);
    Add("d1/big-too", 5u << 20);
    const std::vector<Item*> items = Items();
    const FileRuns runs = RunsByFolder(items, kWorkers);
    const auto split = Split(runs);

    std::multiset<const Item*> once(runs.files.begin(), runs.files.end());
    EXPECT_EQ(once, std::multiset<const Item*>(items.begin(), items.end()));
    ASSERT_GE(split.size(), 3u);
    EXPECT_EQ(split[0], std::vector<const Item*>{items[items.size() - 2]});
    EXPECT_EQ(split[1], std::vector<const Item*>{items[items.size() - 3]});
    EXPECT_EQ(split[2], std::vector<const Item*>{items[items.size() - 1]});

    std::map<std::string_view, std::vector<const Item*>> byFolder;
    for (std::size_t r = 3; r < split.size(); ++r) {
        ASSERT_FALSE(split[r].empty());
        EXPECT_LE(split[r].size(), 32u);
        for (const Item* item : split[r]) {
            EXPECT_EQ(item->ParentPath(), split[r].front()->ParentPath());
            EXPECT_LT(item->entry->uncompressedSize, 1u << 20);
            byFolder[item->ParentPath()].push_back(item);
        }
    }
    // Each folder's files keep their order.
    for (const auto& [folder, inOrder] : byFolder)
        EXPECT_TRUE(std::is_sorted(inOrder.begin(), inOrder.end())) << folder;
    // Runs taken at once are in different folders while there are enough of them: the first
    // folder's hundred files do not hold four workers.
    std::set<std::string_view> firstTaken;
    for (std::size_t r = 3; r < 3 + kWorkers; ++r)
        firstTaken.insert(split[r].front()->ParentPath());
    EXPECT_EQ(firstTaken.size(), kWorkers);
}

// A folder that holds most of the files is not left to every worker at once at the end, where
// they would all queue on its lock: its runs are spread over the job.
TEST_F(Runs, AFolderOfMostFilesIsSpreadOverTheJob) {
    constexpr unsigned kWorkers = 4;
    for (int i = 0; i < 640; ++i)
        Add(std::string("big/f").append(std::to_string(i)), 100);
    for (int f = 0; f < 40; ++f)
        for (int i = 0; i < 2; ++i)
            Add(std::string("s").append(std::to_string(f)).append("/f").append(std::to_string(i)),
                100);
    const auto split = Split(RunsByFolder(Items(), kWorkers));
    ASSERT_EQ(split.size(), 20u + 40u);
    for (std::size_t end = kWorkers; end <= split.size(); end += kWorkers) {
        unsigned inBig = 0;
        for (std::size_t r = end - kWorkers; r < end; ++r)
            inBig += split[r].front()->ParentPath() == "big";
        EXPECT_LE(inBig, kWorkers / 2) << "runs " << end - kWorkers << " to " << end;
    }
}

// An archive of src's files, made by Info-ZIP in src.
fs::path Zip(const TempFolder& src, const std::string& options, const std::string& names) {
    const fs::path archive = src.Path() / "in.zip";
    EXPECT_EQ(enginetest::RunShell("cd '" + enginetest::Utf8(src.Path()) + "' && zip -q " +
                                   options + " '" + enginetest::Utf8(archive) + "' " + names),
              0);
    return archive;
}

// Files are made with their mode; where the umask takes the owner's own bits, which every file
// keeps, the mode is set again once written.
TEST(Placed, FilesKeepTheirModesAlsoWhereTheUmaskTakesTheOwnersBits) {
    PROJECT1_POSIX_ONLY("the umask and Unix modes");
    PROJECT1_NEED_TOOLS("zip", "sh");
#ifndef _WIN32
    TempFolder src, out;
    ASSERT_EQ(enginetest::RunShell("cd '" + enginetest::Utf8(src.Path()) +
                                   "' && echo a > a && echo b > b && chmod 644 a && chmod 444 b"),
              0);
    const fs::path archive = Zip(src, "", "a b");
    const std::map<unsigned, std::map<std::string, unsigned>> expected{
        {022, {{"a", 0644}, {"b", 0444}}},
        {0477, {{"a", 0600}, {"b", 0400}}},
    };
    for (const auto& [bits, modes] : expected) {
        const fs::path dest = out.Path() / std::to_string(bits);
        fs::create_directory(dest);
        support::PlainContext ctx;
        {
            enginetest::ScopedUmask umask(bits);
            ExtractArchive(archive, {}, dest, ctx);
        }
        for (const auto& [name, mode] : modes) {
            struct stat st {};
            ASSERT_EQ(::stat((dest / name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << bits << " " << name;
            EXPECT_EQ(enginetest::ReadFile(dest / name), name + "\n");
        }
    }
#endif
}

// Swaps the folder b for a link to outside when the job asks for the password, after it made
// its folders and before any file is written.
class SwapAtTheQuestion : public support::PlainContext {
public:
    SwapAtTheQuestion(fs::path folder, fs::path outside)
        : folder_(std::move(folder)), outside_(std::move(outside)) {}
    std::optional<std::string> AskPassword(const std::string&, bool) override {
        fs::rename(folder_, folder_.string() + "-moved");
        fs::create_directory_symlink(outside_, folder_);
        return "pw";
    }

private:
    fs::path folder_, outside_;
};

TEST(Placed, AFolderSwappedForALinkBeforeItsFilesAreWrittenIsNotFollowed) {
    PROJECT1_POSIX_ONLY("symbolic links");
    PROJECT1_NEED_TOOLS("zip", "sh");
    TempFolder src, out;
    ASSERT_EQ(enginetest::RunShell("cd '" + enginetest::Utf8(src.Path()) +
                                   "' && mkdir a b && echo secret > a/s && echo x > b/x"),
              0);
    const fs::path archive = Zip(src, "-P pw", "a/s b/x");
    const fs::path dest = out.Path() / "dest", outside = out.Path() / "outside";
    fs::create_directories(dest);
    fs::create_directories(outside);
    SwapAtTheQuestion ctx(dest / "b", outside);
    WorkerPool pool(2);
    ctx.UsePool(pool);
    try {
        ExtractArchive(archive, {}, dest, ctx);
        ADD_FAILURE() << "the job went on through the link";
    } catch (const JobFailure& failure) {
        EXPECT_EQ(failure.problem().kind, ProblemKind::CannotOpenFolder);
        EXPECT_EQ(failure.problem().subject, "b");
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_empty(dest / "b-moved"));
}

} // namespace
