// The system interface the engine stands on, on a real folder: what each call promises at its
// edges (the end of a file, a name that exists, a link where a folder was expected), so that the
// POSIX and the Windows side are held to the same.
#include "engine/posix_only.h"
#include "zip/os/os.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace zip;

namespace {

// Checks the system calls against a real folder, made empty for each test and opened once as the
// handle that names are resolved against. A test acts through that handle, then looks at the
// outcome from another side: the error number, the file's information, a listing, or the bytes
// read back by a standard stream. Setup has to open the folder before a test can use it, and
// teardown closes it before the tree is removed. Where systems or file systems differ, a test
// accepts each known answer or skips itself.
class Os : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("os-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The name comes from the seed and the test's name, so a later run can arrive at the same
        // one. Files left there would make CreateNew answer EEXIST.
        fs::remove_all(root_);
        fs::create_directories(root_);
        os::Result<os::Handle> folder = os::OpenFolder(os::HandleRef::Here(), root_.string());
        ASSERT_TRUE(folder) << folder.error;
        folder_ = std::move(folder.value);
    }
    void TearDown() override {
        // Closed first, since Windows may not let go of a folder that is still open.
        folder_.Reset();
        // Windows removes no read-only file.
        std::error_code ignored;
        // With the error code passed in, a root that can't be opened gives an empty loop instead
        // of an exception. The write right is added to the bits already there.
        for (const auto& entry : fs::recursive_directory_iterator(root_, ignored))
            fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, ignored);
        fs::remove_all(root_);
    }
    // Reads by way of the standard library, so a fault in the os calls can't hide itself. Binary
    // mode keeps line ends as stored; a file that can't be opened reads as empty.
    std::string Contents(const std::string& name) {
        std::ifstream in(root_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root_;
    os::Handle folder_;
};

TEST_F(Os, FilesAreWrittenAndReadAtOffsets) {
    os::Result<os::Handle> file = os::CreateNew(folder_.Ref(), "f");
    ASSERT_TRUE(file) << file.error;
    const os::HandleRef f = file.value.Ref();
    // The second half goes in first: the offset given decides where bytes land, not the order of
    // the calls.
    ASSERT_EQ(os::WriteAt(f, 4, "4567", 4).value, 4u);
    ASSERT_EQ(os::WriteAt(f, 0, "0123", 4).value, 4u);
    char buffer[8] = {};
    // Eight bytes are asked for from offset 2 of an eight-byte file, so 8 - 2 = 6 arrive: a short
    // count, not an error.
    EXPECT_EQ(os::ReadAt(f, 2, buffer, 8).value, 6u);
    EXPECT_EQ(std::string(buffer, 6), "234567");
    EXPECT_EQ(os::ReadAt(f, 8, buffer, 8).value, 0u); // the end
    ASSERT_EQ(os::Truncate(f, 3), 0);
    EXPECT_EQ(os::InfoOf(f).value.size, 3u);
    EXPECT_EQ(os::InfoOf(f).value.type, os::Type::File);
    EXPECT_EQ(file.value.Close(), 0);
    EXPECT_EQ(Contents("f"), "012");
    // Bytes written go in as they are: no line ends are changed.
    os::Result<os::Handle> binary = os::CreateNew(folder_.Ref(), "b");
    ASSERT_EQ(os::WriteAt(binary.value.Ref(), 0, "a\nb\r\n", 5).value, 5u);
    binary.value.Reset();
    EXPECT_EQ(Contents("b"), "a\nb\r\n");
}

TEST_F(Os, NewNamesNeverReplaceAndRenamesDo) {
    ASSERT_TRUE(os::CreateNew(folder_.Ref(), "a"));
    EXPECT_EQ(os::CreateNew(folder_.Ref(), "a").error, EEXIST);
    ASSERT_EQ(os::MakeFolder(folder_.Ref(), "d"), 0);
    EXPECT_EQ(os::MakeFolder(folder_.Ref(), "d"), EEXIST);
    ASSERT_TRUE(os::CreateNew(folder_.Ref(), "b"));
    // The rename takes the place of the existing "a", which leaves one file where there were two.
    EXPECT_EQ(os::Rename(folder_.Ref(), "b", folder_.Ref(), "a"), 0);
    EXPECT_EQ(os::InfoAt(folder_.Ref(), "b", os::Follow::No).error, ENOENT);
    EXPECT_EQ(os::RemoveFile(folder_.Ref(), "a"), 0);
    EXPECT_EQ(os::RemoveFile(folder_.Ref(), "a"), ENOENT);
    EXPECT_EQ(os::OpenFolder(folder_.Ref(), "missing").error, ENOENT);
    os::Result<std::vector<os::ListedName>> listed = os::List(folder_.Ref());
    ASSERT_TRUE(listed);
    // Both files are gone by now, so a count of one also shows that "." and ".." are not listed.
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0].name, "d");
    // Some file systems give no type along with a name, so Unknown is a valid answer too.
    EXPECT_TRUE(listed.value[0].type == os::Type::Folder ||
                listed.value[0].type == os::Type::Unknown);
}

TEST_F(Os, IdentityTellsFilesApart) {
    ASSERT_TRUE(os::CreateNew(folder_.Ref(), "x"));
    ASSERT_TRUE(os::CreateNew(folder_.Ref(), "y"));
    const os::Result<os::Handle> x = os::OpenForReading(folder_.Ref(), "x");
    ASSERT_TRUE(x);
    const os::FileId viaHandle = os::InfoOf(x.value.Ref()).value.id;
    EXPECT_EQ(viaHandle, os::InfoAt(folder_.Ref(), "x", os::Follow::No).value.id);
    EXPECT_FALSE(viaHandle == os::InfoAt(folder_.Ref(), "y", os::Follow::No).value.id);
    // The handle opened here is a temporary that lives to the end of the whole expression, long
    // enough for its information to be read.
    EXPECT_EQ(os::InfoOf(os::OpenFolder(folder_.Ref(), ".").value.Ref()).value.id,
              os::InfoOf(folder_.Ref()).value.id);
}

TEST_F(Os, TimesModesLocksAndSpace) {
    os::Result<os::Handle> file = os::CreateNew(folder_.Ref(), "t");
    ASSERT_TRUE(file);
    // A whole second, so file systems with coarse timestamps can hold it exactly.
    const os::Time when{1'000'000'000, 0}; // 2001
    ASSERT_EQ(os::SetTimes(file.value.Ref(), when), 0);
    EXPECT_EQ(os::InfoOf(file.value.Ref()).value.modified.seconds, when.seconds);
    ASSERT_EQ(os::SetMode(file.value.Ref(), 0444), 0);
    EXPECT_EQ(os::InfoAt(folder_.Ref(), "t", os::Follow::No).value.mode & 0222, 0u);
    ASSERT_EQ(os::TryLockExclusive(file.value.Ref()), 0);
    const os::Result<os::Handle> again = os::OpenForReading(folder_.Ref(), "t");
    ASSERT_TRUE(again);
    // The lock belongs to the opened handle, not to the process: a second opening is refused even
    // here, while the first is still held.
    EXPECT_EQ(os::TryLockExclusive(again.value.Ref()), EWOULDBLOCK);
    const os::Result<std::uint64_t> free = os::FreeSpace(folder_.Ref());
    ASSERT_TRUE(free);
    EXPECT_GT(free.value, 0u);
}

TEST_F(Os, UnnamedFilesTakeTheirNameOnlyWhenComplete) {
    os::Result<os::Handle> file = os::CreateUnnamed(folder_.Ref());
    // These errors mean that unnamed files aren't supported here; another one fails the assertion
    // below.
    if (file.error == EOPNOTSUPP || file.error == EISDIR || file.error == EINVAL)
        GTEST_SKIP() << "this file system makes no unnamed files";
    ASSERT_TRUE(file) << file.error;
    ASSERT_EQ(os::WriteAt(file.value.Ref(), 0, "done", 4).value, 4u);
    // Has to come before "taken" is made, which would itself be listed.
    EXPECT_TRUE(os::List(folder_.Ref()).value.empty());
    ASSERT_TRUE(os::CreateNew(folder_.Ref(), "taken"));
    EXPECT_EQ(os::LinkUnnamed(file.value.Ref(), folder_.Ref(), "taken"), EEXIST);
    // The refused link has not used the file up: the same handle can still be given a free name.
    ASSERT_EQ(os::LinkUnnamed(file.value.Ref(), folder_.Ref(), "named"), 0);
    file.value.Reset();
    EXPECT_EQ(Contents("named"), "done");
}

// An extraction makes each file unnamed with the mode it keeps, read-only too, and writes it
// through the handle it was made with.
TEST_F(Os, UnnamedFilesAreMadeWithTheirModeAndStayWritableThroughTheirHandle) {
    PROJECT1_POSIX_ONLY("Unix modes");
#ifndef _WIN32
    // Fixes the mask whatever the environment sets. 0444 has none of the bits in 022, so the mode
    // arrives unchanged.
    enginetest::ScopedUmask umask(022);
    os::Result<os::Handle> file = os::CreateUnnamed(folder_.Ref(), 0444);
    if (file.error == EOPNOTSUPP || file.error == EISDIR || file.error == EINVAL)
        GTEST_SKIP() << "this file system makes no unnamed files";
    ASSERT_TRUE(file) << file.error;
    // Rights are checked when a file is opened, so the handle it was made with can still write.
    ASSERT_EQ(os::WriteAt(file.value.Ref(), 0, "read-only", 9).value, 9u);
    ASSERT_EQ(os::LinkUnnamed(file.value.Ref(), folder_.Ref(), "kept"), 0);
    EXPECT_EQ(file.value.Close(), 0);
    EXPECT_EQ(os::InfoAt(folder_.Ref(), "kept", os::Follow::No).value.mode & 07777, 0444u);
    EXPECT_EQ(Contents("kept"), "read-only");
#endif
}

// What bounds the handles a job keeps open: the process's own limit, whatever it is set to.
TEST_F(Os, HandlesAllowedFollowTheProcesssLimit) {
    EXPECT_GE(os::HandlesAllowed(), 64u);
#ifndef _WIN32
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Copying keeps the hard limit as it is, so the soft one can be raised again afterwards
    // without privilege.
    struct rlimit lower = before;
    // Never above the current limit: 1024 becomes 321, while 256 stays 256.
    lower.rlim_cur = std::min<rlim_t>(before.rlim_cur, 321);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
    const std::uint64_t allowed = os::HandlesAllowed();
    // Put back before the result is checked, because the limit holds for the whole process and the
    // tests after this one.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(allowed, std::uint64_t(lower.rlim_cur));
#endif
}

TEST_F(Os, LinksAreNotFollowedUnlessAsked) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need a privilege on Windows and are a stub under Wine";
#endif
    ASSERT_EQ(os::MakeFolder(folder_.Ref(), "real"), 0);
    // The target is relative, so it is looked up in the folder where the link stands.
    ASSERT_EQ(os::MakeLink("real", folder_.Ref(), "link"), 0);
    EXPECT_EQ(os::InfoAt(folder_.Ref(), "link", os::Follow::No).value.type, os::Type::Link);
    EXPECT_EQ(os::InfoAt(folder_.Ref(), "link", os::Follow::Yes).value.type, os::Type::Folder);
    const int error = os::OpenFolder(folder_.Ref(), "link").error;
    // Systems differ on whether the link itself or its not being a folder is reported.
    EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << error;
    EXPECT_TRUE(os::OpenFolder(folder_.Ref(), "link", os::Follow::Yes));
    EXPECT_EQ(os::ReadLink(folder_.Ref(), "link").value, "real");
    ASSERT_TRUE(os::CreateNew(folder_.Ref(), "real-file"));
    ASSERT_EQ(os::MakeLink("real-file", folder_.Ref(), "file-link"), 0);
    EXPECT_EQ(os::OpenForReading(folder_.Ref(), "file-link").error, ELOOP);
    // The link occupies the name, so creation fails instead of reaching the file behind it.
    EXPECT_EQ(os::CreateNew(folder_.Ref(), "file-link").error, EEXIST);
}

} // namespace
