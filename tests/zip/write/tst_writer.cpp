// The writer in a process of its own (write_archive_tool), where the shell is not: a kernel file
// shorter than its size, items the writer may not read, and a disk that fills while it writes.
// What the shell's compressed folders do with the writer is tests/shell/tst_shell_write.
#include "engine/files.h"
#include "engine/run_command.h"
#include "engine_posix.h"
#include "engine_run.h"
#include "engine_text.h"
#include "zip/format/dos_time.h"
#include "zip/format/records.h"
#include "zip/problem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>

namespace fs = std::filesystem;
using enginetest::CommandResult;
using support::Contains;
using support::RunTool;

namespace {

void WriteFile(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(enginetest::WriteFile(p, data));
}

void WriteEmptyZip(const fs::path& p) {
    WriteFile(p, std::string_view(reinterpret_cast<const char*>(zip::kEmptyArchive.data()),
                                  zip::kEmptyArchive.size()));
}

std::string RandomBytes(std::size_t n) {
    std::mt19937 gen(42);
    std::string b(n, '\0');
    for (char& c : b)
        c = char(gen());
    return b;
}

// The writer's own program, which the build names in the environment.
std::string WriteTool() {
    const char* tool = std::getenv("PROJECT1_WRITE_TOOL");
    return tool ? tool : "";
}

// A problem as the tool prints it.
std::string ToolLine(const std::string& subject, zip::ProblemKind kind, int error = 0) {
    std::string line = subject + ": " + zip::KindName(kind);
    if (error != 0)
        line += " (error " + std::to_string(error) + ")";
    return line;
}

class Writer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        zip::PrepareTimeZone();
        tmp_ = std::make_unique<enginetest::TempFolder>();
    }
    static void TearDownTestSuite() { tmp_.reset(); }
    void SetUp() override { ASSERT_FALSE(WriteTool().empty()) << "PROJECT1_WRITE_TOOL is not set"; }

    static fs::path Dir(const char* name) {
        fs::path p = *tmp_ / name;
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }
    static inline std::unique_ptr<enginetest::TempFolder> tmp_;
};

TEST_F(Writer, KernelFileShorterThanItsSizeIsLeftOut) {
    fs::path kernelFile;
    for (const char* candidate :
         {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled",
          "/sys/power/state"}) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(candidate, ec);
        if (!ec && size > enginetest::ReadFile(candidate).size()) {
            kernelFile = candidate;
            break;
        }
    }
    if (kernelFile.empty())
        GTEST_SKIP() << "no file of /sys reads shorter than its size here";
    PROJECT1_NEED_TOOLS("unzip");
    const fs::path dir = Dir("sysfs");
    WriteFile(dir / "ok.txt", "ok");
    const fs::path archive = dir / "a.zip";
    WriteEmptyZip(archive);
    const CommandResult r =
        RunTool(WriteTool(), {archive.string(), kernelFile.string(), (dir / "ok.txt").string()});
    ASSERT_EQ(r.status, 0);
    ASSERT_TRUE(
        Contains(r.output, ToolLine(kernelFile.string(), zip::ProblemKind::SourceShortRead)))
        << r.output;
    ASSERT_EQ(RunTool("unzip", {"-Z1", archive.string()}).output, "ok.txt\n");
}

TEST_F(Writer, UnreadableItemsAreLeftOutWithAReport) {
    // Root reads everything: the writer runs as nobody in a process of its own.
    PROJECT1_POSIX_ONLY("another user to read as");
    if (!enginetest::HasTool("setpriv") || !support::RunningAsRoot())
        GTEST_SKIP() << "needs root and setpriv to read as another user";
    PROJECT1_NEED_TOOLS("unzip");
    const fs::path dir = Dir("unreadable");
    fs::permissions(dir, fs::perms::all);
    fs::permissions(dir.parent_path(), fs::perms::all);
    const fs::path src = dir / "src";
    WriteFile(src / "ok.txt", "ok");
    WriteFile(src / "sub" / "ok2.txt", "ok2");
    WriteFile(src / "秘密.txt", "secret");
    WriteFile(src / "空.txt", "");
    WriteFile(src / "閉じた" / "inner.txt", "inner");
    for (const char* name : {"秘密.txt", "空.txt", "閉じた"})
        fs::permissions(src / name, fs::perms::none);
    const fs::path archive = dir / "a.zip";
    WriteEmptyZip(archive);
    fs::permissions(archive, fs::perms::all);
    CommandResult r = RunTool("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                          WriteTool(), archive.string(), src.string()});
    fs::permissions(src / "閉じた", fs::perms::all); // for the temporary folder's removal
    ASSERT_EQ(r.status, 0);
    for (const char* name : {"秘密.txt", "空.txt", "閉じた"}) {
        ASSERT_TRUE(Contains(
            r.output, ToolLine((src / name).string(), zip::ProblemKind::SourceUnreadable, EACCES)))
            << r.output;
    }
    ASSERT_EQ(RunTool("unzip", {"-Z1", archive.string()}).output,
              "src/\nsrc/ok.txt\nsrc/sub/\nsrc/sub/ok2.txt\n");
    ASSERT_EQ(RunTool("unzip", {"-tq", archive.string()}).status, 0);
}

// Without /proc an unnamed file cannot be given a name: the new archive is named from the
// start, and removed by the job that fails.
class FullDisk : public Writer, public ::testing::WithParamInterface<bool> {};

TEST_P(FullDisk, FailsAndKeepsArchive) {
    const bool withoutProc = GetParam();
#ifdef __SANITIZE_ADDRESS__
    if (withoutProc)
        GTEST_SKIP() << "AddressSanitizer cannot run without /proc";
#endif
    // A 1 MiB file system of its own, in a mount namespace of the writer's process alone.
    PROJECT1_POSIX_ONLY("a mount namespace");
    if (!support::RunningAsRoot() || !enginetest::HasTool("unshare"))
        GTEST_SKIP() << "needs root and unshare to mount a small file system";
    // A container without the right to make one refuses even an empty namespace.
    const CommandResult probe = RunTool("unshare", {"-m", "true"});
    if (probe.status != 0)
        GTEST_SKIP() << "cannot make a mount namespace here: " << probe.output;
    PROJECT1_NEED_TOOLS("unzip");
    const fs::path dir = Dir("full");
    WriteFile(dir / "src" / "random.bin", RandomBytes(3 << 20));
    WriteFile(dir / "small.txt", "small");
    WriteEmptyZip(dir / "empty.zip");
    fs::create_directories(dir / "mnt");
    const char* script = R"(
mount -t tmpfs -o size=1m tmpfs "$1/mnt" || exit 77
if [ "$3" = 1 ]; then mount -t tmpfs tmpfs /proc || exit 77; fi
cp "$1/empty.zip" "$1/mnt/a.zip"
"$2" "$1/mnt/a.zip" "$1/small.txt"
echo "small=$?"
cp "$1/mnt/a.zip" "$1/before.zip"
"$2" "$1/mnt/a.zip" "$1/src"
echo "exit=$?"
cmp -s "$1/mnt/a.zip" "$1/before.zip" && echo unchanged
ls -A "$1/mnt"
)";
    const CommandResult r = RunTool("unshare", {"-m", "sh", "-c", script, "sh", dir.string(),
                                                WriteTool(), withoutProc ? "1" : "0"});
    if (r.status == 77)
        GTEST_SKIP() << "cannot mount here";
    ASSERT_TRUE(Contains(r.output, "small=0\n")) << r.output;
    ASSERT_TRUE(Contains(r.output, ToolLine((dir / "mnt" / "a.zip").string(),
                                            zip::ProblemKind::ArchiveFailed, ENOSPC)))
        << r.output;
    ASSERT_TRUE(Contains(r.output, "exit=1\nunchanged\na.zip\n")) << r.output; // no temporary left
    ASSERT_EQ(RunTool("unzip", {"-Z1", (dir / "before.zip").string()}).output, "small.txt\n");
}

INSTANTIATE_TEST_SUITE_P(Writer, FullDisk, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "NamedNewArchive" : "UnnamedNewArchive";
                         });

} // namespace
