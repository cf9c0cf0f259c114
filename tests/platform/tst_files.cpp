// The window's file steps on real folders: what stands at a path (links neither followed nor
// missed), folders made along a path with the rights any program's new folder gets, and the
// small file written only under the path lock, its failures giving the system's reason alone.

#include "engine/files.h"
#include "engine/posix_only.h"
#include "platform/core/exceptions.h"
#include "platform/filesystem/files.h"
#include "platform/filesystem/path_lock.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using enginetest::ReadFile;
using enginetest::TempFolder;
using enginetest::WriteFile;

namespace {

// Goes through UTF-8 instead of path.string(), whose encoding on Windows depends on the system, so
// a name such as "解凍フォルダ" arrives whole. A u8string holds char8_t, hence the copy unit by unit
// into a std::string.
core::String PathOf(const fs::path& path) {
    const std::u8string utf8 = path.u8string();
    return core::String::fromStdString(std::string(utf8.begin(), utf8.end()));
}

#ifndef _WIN32
// Reads the mode of the entry itself, without following a link. A failed lookup gives 0xFFFF,
// which no masked mode can equal (07777 is 0x0FFF), so a missing folder fails the comparison
// instead of passing by chance.
unsigned ModeOf(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    return error ? 0xFFFFu : unsigned(status.permissions()) & 07777u;
}
#endif

} // namespace

TEST(Files, WhatStandsAtAPath) {
    PROJECT1_POSIX_ONLY("links an ordinary user may make");
    const TempFolder temp;
    fs::create_directory(temp / "folder");
    ASSERT_TRUE(WriteFile(temp / "file", "f"));
    fs::create_symlink(temp / "folder", temp / "folder-link");
    fs::create_symlink(temp / "nowhere", temp / "dangling");
    // A link to a folder counts as a folder. A dangling link is something but no folder, and a
    // path leading through a plain file is nothing, although its first part exists.
    const struct {
        const char* name;
        bool directory;
        bool something;
    } cases[] = {
        {"folder", true, true},       {"folder/", true, true},         {"folder-link", true, true},
        {"file", false, true},        {"dangling", false, true},       {"missing", false, false},
        {"file/below", false, false}, {"missing/below", false, false},
    };
    for (const auto& c : cases) {
        const core::String path = PathOf(temp / c.name);
        EXPECT_EQ(filesystem::DirectoryExists(path), c.directory) << c.name;
        EXPECT_EQ(filesystem::SomethingAt(path), c.something) << c.name;
    }
}

TEST(Files, PathDelimiterIsTheSystems) {
#ifdef _WIN32
    EXPECT_EQ(filesystem::PathDelimiter(), core::String("\\"));
#else
    EXPECT_EQ(filesystem::PathDelimiter(), core::String("/"));
#endif
}

TEST(Files, ForceDirectoriesMakesEveryMissingFolderOpenAsAnyNewFolder) {
#ifdef _WIN32
    PROJECT1_POSIX_ONLY("the umask");
#else
    // Fixes what a new folder gets: 0777 less 022 is 0755. Without it the expected modes would
    // vary with the account running the test.
    const enginetest::ScopedUmask umask(022);
    const TempFolder temp;
    fs::create_directory(temp / "kept");
    // 0700 differs from the 0755 of a new folder, so a call that reset the rights of a standing
    // folder would show.
    fs::permissions(temp / "kept", fs::perms(0700));
    const fs::path deep = temp / "kept/a/b の解凍フォルダ";
    // Two levels are missing here, and the path ends in a delimiter, which must not get in the
    // way.
    EXPECT_TRUE(filesystem::ForceDirectories(PathOf(deep) + filesystem::PathDelimiter()));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(ModeOf(temp / "kept/a"), 0755u);
    EXPECT_EQ(ModeOf(deep), 0755u);
    EXPECT_EQ(ModeOf(temp / "kept"), 0700u);                 // what stood there keeps its rights
    EXPECT_TRUE(filesystem::ForceDirectories(PathOf(deep))); // standing already

    // A file in the way: nothing made, the file left as it was.
    ASSERT_TRUE(WriteFile(temp / "in the way", "mine"));
    EXPECT_FALSE(filesystem::ForceDirectories(PathOf(temp / "in the way")));
    EXPECT_FALSE(filesystem::ForceDirectories(PathOf(temp / "in the way/below")));
    EXPECT_EQ(ReadFile(temp / "in the way"), "mine");
#endif
}

TEST(Files, WriteLockedFileWritesWholeOrSaysWhyInTheSystemsWords) {
    const TempFolder temp;
    const std::array<std::uint8_t, 4> content{'P', 'K', 5, 6};
    const std::string written(content.begin(), content.end());

    filesystem::WriteLockedFile(PathOf(temp / "new.zip"), content);
    EXPECT_EQ(ReadFile(temp / "new.zip"), written);
    // Far longer than the four bytes written next, so a write that did not cut the old file would
    // leave a tail of x.
    ASSERT_TRUE(WriteFile(temp / "long.zip", std::string(100000, 'x')));
    filesystem::WriteLockedFile(PathOf(temp / "long.zip"), content);
    EXPECT_EQ(ReadFile(temp / "long.zip"), written);

    fs::create_directory(temp / "folder.zip");
    ASSERT_TRUE(WriteFile(temp / "held.zip", "a job's"));
    // Must outlive the loop below: held.zip is refused only while this lock is held.
    const auto lock = filesystem::PathLock::TryLock(temp / "held.zip");
    ASSERT_TRUE(lock && *lock);
    const struct {
        const char* name;
        int error;
    } refused[] = {{"missing/new.zip", ENOENT}, {"folder.zip", EISDIR}, {"held.zip", EBUSY}};
    for (const auto& r : refused) {
        try {
            filesystem::WriteLockedFile(PathOf(temp / r.name), content);
            // Reached only when the write did not throw; without it such a case would pass unseen.
            ADD_FAILURE() << r.name << ": no error";
        } catch (const core::EInOutError& e) {
            EXPECT_EQ(e.ErrorCode(), r.error) << r.name;
            // Compared whole, so a path or prefix added to the reason fails. A held lock has its
            // own wording; the other two use the system's text for the code.
            EXPECT_EQ(e.Message(), r.error == EBUSY
                                       ? core::String::fromUtf8(filesystem::BusyReason())
                                       : core::SystemErrorMessage(r.error))
                << r.name;
        }
    }
    // The refusal has to come before the file is opened for writing, or the held content would
    // already be cut.
    EXPECT_EQ(ReadFile(temp / "held.zip"), "a job's");
    EXPECT_FALSE(fs::exists(temp / "missing"));
}
