// The two calls the platform's file steps stand on: the open-or-create that never cuts a file
// down (a job may still be writing it under its lock), and the rights of what stands at a name,
// given without opening it (a folder its owner may not read) and never through a link; and the
// lock on a folder that a job holds while it writes there.
#include "engine/files.h"
#include "engine/posix_only.h"
#include "zip/os/os.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace os = zip::os;
using enginetest::ReadFile;
using enginetest::TempFolder;
using enginetest::WriteFile;

namespace {

os::Handle OpenFolder(const TempFolder& temp) {
    os::Result<os::Handle> folder =
        os::OpenFolder(os::HandleRef::Here(), os::PathText(temp.Path()));
    EXPECT_TRUE(folder) << folder.error;
    return std::move(folder.value);
}

std::string Written(os::HandleRef file, std::uint64_t at, const std::string& data) {
    const os::Result<std::size_t> n = os::WriteAt(file, at, data.data(), data.size());
    return n ? std::string() : "write failed: " + std::to_string(n.error);
}

} // namespace

TEST(OsOpenOrCreate, MakesAMissingFileAndLeavesAnExistingOneWhole) {
    const TempFolder temp;
    const os::Handle folder = OpenFolder(temp);

    os::Result<os::Handle> made = os::OpenOrCreate(folder.Ref(), "new.zip");
    ASSERT_TRUE(made) << made.error;
    EXPECT_EQ(Written(made.value.Ref(), 0, "abc"), "");
    EXPECT_EQ(made.value.Close(), 0);
    EXPECT_EQ(ReadFile(temp / "new.zip"), "abc");

    // Opened again: the content is all still there until the caller cuts it; what it writes
    // lands where it says.
    ASSERT_TRUE(WriteFile(temp / "old.zip", "0123456789"));
    os::Result<os::Handle> opened = os::OpenOrCreate(folder.Ref(), "old.zip");
    ASSERT_TRUE(opened) << opened.error;
    const os::Result<os::Info> info = os::InfoOf(opened.value.Ref());
    ASSERT_TRUE(info);
    EXPECT_EQ(info.value.type, os::Type::File);
    EXPECT_EQ(info.value.size, 10u);
    EXPECT_EQ(Written(opened.value.Ref(), 2, "XY"), "");
    EXPECT_EQ(opened.value.Close(), 0);
    EXPECT_EQ(ReadFile(temp / "old.zip"), "01XY456789");
}

TEST(OsOpenOrCreate, RefusesAFolderAndAMissingParent) {
    const TempFolder temp;
    const os::Handle folder = OpenFolder(temp);
    ASSERT_EQ(os::MakeFolder(folder.Ref(), "TestA.ZIP"), 0);
    const os::Result<os::Handle> onFolder = os::OpenOrCreate(folder.Ref(), "TestA.ZIP");
    EXPECT_FALSE(onFolder);
    EXPECT_TRUE(onFolder.error == EISDIR || onFolder.error == EACCES) << onFolder.error;

    const os::Result<os::Handle> below =
        os::OpenOrCreate(os::HandleRef::Here(), os::PathText(temp / "TEMP/TestA.ZIP"));
    EXPECT_FALSE(below);
    EXPECT_EQ(below.error, ENOENT);
    EXPECT_FALSE(std::filesystem::exists(temp / "TEMP"));
}

TEST(OsOpenOrCreate, FollowsALinkAsAnOpenDoes) {
    PROJECT1_POSIX_ONLY("a link an ordinary user may make");
    const TempFolder temp;
    const os::Handle folder = OpenFolder(temp);
    ASSERT_TRUE(WriteFile(temp / "target.zip", "target"));
    ASSERT_EQ(os::MakeLink("target.zip", folder.Ref(), "link.zip"), 0);
    os::Result<os::Handle> opened = os::OpenOrCreate(folder.Ref(), "link.zip");
    ASSERT_TRUE(opened) << opened.error;
    EXPECT_EQ(Written(opened.value.Ref(), 0, "T"), "");
    EXPECT_EQ(opened.value.Close(), 0);
    EXPECT_EQ(ReadFile(temp / "target.zip"), "Target");
}

TEST(OsSetModeAt, GivesAnUnreadableFolderItsRightsBackAndNeverFollowsALink) {
    PROJECT1_POSIX_ONLY("permission bits");
    const TempFolder temp;
    const os::Handle folder = OpenFolder(temp);
    ASSERT_EQ(os::MakeFolder(folder.Ref(), "locked"), 0);
    ASSERT_EQ(os::SetModeAt(folder.Ref(), "locked", 0), 0);
    os::Result<os::Info> info = os::InfoAt(folder.Ref(), "locked", os::Follow::No);
    ASSERT_TRUE(info);
    EXPECT_EQ(info.value.mode & 07777, 0u);
    ASSERT_EQ(os::SetModeAt(folder.Ref(), "locked", 0755), 0);
    info = os::InfoAt(folder.Ref(), "locked", os::Follow::No);
    ASSERT_TRUE(info);
    EXPECT_EQ(info.value.mode & 07777, 0755u);
    EXPECT_TRUE(os::OpenFolder(folder.Ref(), "locked"));

    // Through a link: refused, and the target keeps its bits.
    ASSERT_EQ(os::MakeLink("locked", folder.Ref(), "link"), 0);
    EXPECT_NE(os::SetModeAt(folder.Ref(), "link", 0700), 0);
    info = os::InfoAt(folder.Ref(), "locked", os::Follow::No);
    ASSERT_TRUE(info);
    EXPECT_EQ(info.value.mode & 07777, 0755u);

    EXPECT_EQ(os::SetModeAt(folder.Ref(), "missing", 0700), ENOENT);
}

// What both systems keep of the bits: whether a file may be written (Windows' read-only
// attribute).
TEST(OsSetModeAt, TakesAFilesWriteRightAndGivesItBack) {
    const TempFolder temp;
    const os::Handle folder = OpenFolder(temp);
    ASSERT_TRUE(WriteFile(temp / "file", "f"));
    ASSERT_EQ(os::SetModeAt(folder.Ref(), "file", 0444), 0);
    os::Result<os::Info> info = os::InfoAt(folder.Ref(), "file", os::Follow::No);
    ASSERT_TRUE(info);
    EXPECT_EQ(info.value.mode & 0200, 0u);
    ASSERT_EQ(os::SetModeAt(folder.Ref(), "file", 0644), 0);
    info = os::InfoAt(folder.Ref(), "file", os::Follow::No);
    ASSERT_TRUE(info);
    EXPECT_NE(info.value.mode & 0200, 0u);
    EXPECT_EQ(os::SetModeAt(folder.Ref(), "missing", 0644), ENOENT);
}

// A folder's lock excludes every other locker of that folder, in this program too (a second
// handle to it, as a job and a removal have), and no other folder; it ends with its handles.
TEST(OsTryLockFolder, ExcludesOtherLockersOfThatFolderOnly) {
    const TempFolder temp;
    const os::Handle root = OpenFolder(temp);
    ASSERT_EQ(os::MakeFolder(root.Ref(), "target"), 0);
    ASSERT_EQ(os::MakeFolder(root.Ref(), "other"), 0);
    auto open = [&](const char* name) {
        os::Result<os::Handle> folder = os::OpenFolder(root.Ref(), name);
        EXPECT_TRUE(folder) << folder.error;
        return std::move(folder.value);
    };
    os::Handle first = open("target");
    os::Result<os::Handle> held = os::TryLockFolder(first.Ref());
    ASSERT_TRUE(held) << held.error;

    const os::Handle second = open("target");
    const os::Result<os::Handle> refused = os::TryLockFolder(second.Ref());
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error, EWOULDBLOCK);
    const os::Handle other = open("other");
    EXPECT_TRUE(os::TryLockFolder(other.Ref()));

    held.value.Reset();
    first.Reset();
    const os::Result<os::Handle> again = os::TryLockFolder(second.Ref());
    EXPECT_TRUE(again) << again.error;
}
