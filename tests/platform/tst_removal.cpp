// The file system object's forced removal written once for both systems, on real folders with
// the standard library alone, so that the same cases run on Windows: read-only items go with
// force and stay without it, a trailing delimiter changes nothing, and a folder or file a job
// holds locked is refused with the lock's reason. (The POSIX cases of links, unreadable folders
// and other users are tests/app/tst_file_helpers.)

#include "engine/files.h"
#include "platform/filesystem/file_system_object.h"
#include "platform/filesystem/files.h"
#include "platform/filesystem/path_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using enginetest::TempFolder;
using enginetest::WriteFile;

namespace {

core::String PathOf(const fs::path& path) {
    const std::u8string utf8 = fs::path(path).make_preferred().u8string();
    return core::String::fromStdString(std::string(utf8.begin(), utf8.end()));
}

std::string Description(const automation::ComPtr<filesystem::IFileSystem3>& fso) {
    return fso->ErrorDescription().toStdString();
}

} // namespace

TEST(Removal, ReadOnlyItemsGoWithForceOnly) {
    const TempFolder temp;
    fs::create_directories(temp / "tree/sub/deeper");
    ASSERT_TRUE(WriteFile(temp / "tree/a.txt", "a"));
    ASSERT_TRUE(WriteFile(temp / "tree/sub/deeper/b.txt", "b"));
    fs::permissions(temp / "tree/a.txt", fs::perms::owner_read | fs::perms::group_read);
    fs::permissions(temp / "tree/sub/deeper/b.txt", fs::perms::owner_read);
    ASSERT_TRUE(WriteFile(temp / "ro.zip", "r"));
    fs::permissions(temp / "ro.zip", fs::perms::owner_read);
    const auto fso = filesystem::CreateFileSystemObject();

    EXPECT_TRUE(automation::Failed(fso->DeleteFile(PathOf(temp / "ro.zip"), false)));
    EXPECT_TRUE(fs::exists(temp / "ro.zip"));
    EXPECT_TRUE(automation::Succeeded(fso->DeleteFile(PathOf(temp / "ro.zip"), true)))
        << Description(fso);
    EXPECT_FALSE(fs::exists(temp / "ro.zip"));

    EXPECT_TRUE(automation::Succeeded(
        fso->DeleteFolder(PathOf(temp / "tree") + filesystem::PathDelimiter(), true)))
        << Description(fso);
    EXPECT_FALSE(fs::exists(temp / "tree"));
    // Nothing there any more: no error either way.
    EXPECT_TRUE(automation::Succeeded(fso->DeleteFolder(PathOf(temp / "tree"), true)));
    EXPECT_TRUE(automation::Succeeded(fso->DeleteFile(PathOf(temp / "tree"), true)));
}

TEST(Removal, EachStepLeavesTheOtherKindAlone) {
    const TempFolder temp;
    fs::create_directory(temp / "folder");
    ASSERT_TRUE(WriteFile(temp / "file", "f"));
    const auto fso = filesystem::CreateFileSystemObject();
    EXPECT_TRUE(automation::Succeeded(fso->DeleteFolder(PathOf(temp / "file"), true)));
    EXPECT_TRUE(automation::Succeeded(fso->DeleteFile(PathOf(temp / "folder"), true)));
    EXPECT_TRUE(fs::exists(temp / "file"));
    EXPECT_TRUE(fs::is_directory(temp / "folder"));
}

TEST(Removal, WhatAJobHoldsIsRefusedWithTheLocksReason) {
    const TempFolder temp;
    fs::create_directories(temp / "x の解凍フォルダ/inner");
    ASSERT_TRUE(WriteFile(temp / "x の解凍フォルダ/inner/f.txt", "f"));
    ASSERT_TRUE(WriteFile(temp / "TestB.ZIP", "job"));
    const auto fso = filesystem::CreateFileSystemObject();
    const std::string busy = filesystem::BusyReason();
    for (const char* name : {"x の解凍フォルダ", "TestB.ZIP"}) {
        SCOPED_TRACE(name);
        const fs::path path = temp / name;
        const auto lock = filesystem::PathLock::TryLock(path);
        ASSERT_TRUE(lock && *lock);
        // Another locker of the same path, in this same program, is refused too.
        EXPECT_THROW(filesystem::PathLock::TryLock(path), core::EInOutError);
        const bool folder = fs::is_directory(path);
        const automation::HResult hr =
            folder ? fso->DeleteFolder(PathOf(path), true) : fso->DeleteFile(PathOf(path), true);
        EXPECT_TRUE(automation::Failed(hr));
        EXPECT_NE(Description(fso).find(busy), std::string::npos) << Description(fso);
        EXPECT_TRUE(fs::exists(path));
    }
    // Once the job is done.
    EXPECT_TRUE(automation::Succeeded(fso->DeleteFolder(PathOf(temp / "x の解凍フォルダ"), true)));
    EXPECT_FALSE(fs::exists(temp / "x の解凍フォルダ"));
}
