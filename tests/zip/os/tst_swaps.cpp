// What someone who can write beside the job swaps in while it runs: the destination of an
// extraction replaced by a link after the job took it, and a folder of a compression replaced by
// a link to a folder above it after the walk looked it up. Neither may lead the job elsewhere.
// The swaps are made at fixed points of the job: before it starts, and from the job's own report
// of an item that comes just before the folder.
#include "engine/files.h"
#include "engine/posix_only.h"
#include "engine/run_command.h"
#include "plain_context.h"
#include "zip/read/extractor.h"
#include "zip/write/source_walk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace zip;

namespace {

struct TempDir {
    enginetest::TempFolder folder;
    const fs::path& path = folder.Path();
};

void WriteFile(const fs::path& p, const std::string& contents) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
}

// A small archive of two files and a folder, made by Info-ZIP.
fs::path MakeArchive(const fs::path& dir) {
    WriteFile(dir / "src" / "a.txt", "alpha\n");
    WriteFile(dir / "src" / "sub" / "b.txt", "beta\n");
    const fs::path archive = dir / "in.zip";
    EXPECT_EQ(enginetest::RunShell("cd '" + enginetest::Utf8(dir / "src") + "' && zip -qr '" +
                                   enginetest::Utf8(archive) + "' ."),
              0);
    return archive;
}

TEST(Swaps, DestinationReplacedByALinkAfterItWasTakenEndsTheJob) {
    PROJECT1_NEED_TOOLS("zip");
    PROJECT1_POSIX_ONLY("symbolic links");
    TempDir tmp;
    const fs::path archive = MakeArchive(tmp.path);
    const fs::path dest = tmp.path / "dest";
    const fs::path outside = tmp.path / "outside";
    fs::create_directory(dest);
    fs::create_directory(outside);
    os::Result<os::Handle> held = os::OpenFolder(os::HandleRef::Here(), dest.string());
    ASSERT_TRUE(held);
    fs::rename(dest, tmp.path / "moved");
    fs::create_directory_symlink(outside, dest);

    support::PlainContext ctx;
    try {
        ExtractArchive(archive, {}, dest, ctx, held.value.Ref());
        FAIL() << "extracted through the link";
    } catch (const JobFailure& failure) {
        EXPECT_EQ(failure.problem().kind, ProblemKind::DestinationChanged);
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_empty(tmp.path / "moved"));
}

TEST(Swaps, ExtractionWritesIntoTheFolderItHolds) {
    PROJECT1_NEED_TOOLS("zip");
    TempDir tmp;
    const fs::path archive = MakeArchive(tmp.path);
    const fs::path dest = tmp.path / "dest";
    fs::create_directory(dest);
    os::Result<os::Handle> held = os::OpenFolder(os::HandleRef::Here(), dest.string());
    ASSERT_TRUE(held);
    support::PlainContext ctx;
    ExtractArchive(archive, {}, dest, ctx, held.value.Ref());
    std::ifstream in(dest / "sub" / "b.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "beta\n");
}

// Swaps the folder for a link to the top of the walk when the walk reports the FIFO listed just
// before it: by then the folder's listing has been looked up (and judged a folder).
class SwappingContext : public support::PlainContext {
public:
    SwappingContext(fs::path folder, fs::path target)
        : folder_(std::move(folder)), target_(std::move(target)) {}
    void Report(Problem problem) override {
        if (problem.kind == ProblemKind::SourceSpecialFile && !swapped_) {
            swapped_ = true;
            fs::rename(folder_, folder_.string() + "-moved");
            fs::create_directory_symlink(target_, folder_);
        }
        PlainContext::Report(std::move(problem));
    }
    bool swapped_ = false;

private:
    fs::path folder_, target_;
};

TEST(Swaps, FolderReplacedByALinkToAnAncestorAfterItsLookupIsNotWalked) {
    PROJECT1_POSIX_ONLY("symbolic links and FIFOs");
    TempDir tmp;
    const fs::path top = tmp.path / "top";
    const fs::path folder = top / "p" / "a1";
    WriteFile(folder / "inner.txt", "inner\n");
#ifndef _WIN32
    ASSERT_TRUE(enginetest::MakeFifo(enginetest::Utf8(top / "p" / "a0")));
#endif
    // Enough names for the listing to be looked up ahead of the walk, on the pool.
    for (int i = 0; i < 80; ++i) {
        // Built by appending: GCC 12 at -O3 takes "z" + ... for an overlapping copy (-Wrestrict).
        std::string name = "z";
        name += std::to_string(i);
        WriteFile(top / "p" / name, "z");
    }

    SwappingContext ctx(folder, top);
    // Every worker held, so that the walk reads each folder itself: the lookups of a window are
    // then made by the walk's thread too, before the swap, and nothing is handed out.
    WorkerPool pool(2);
    ctx.UsePool(pool);
    std::atomic<bool> walked{false};
    WorkerPool::Group busy(pool);
    for (unsigned i = 0; i < pool.Threads(); ++i)
        busy.Run([&] { walked.wait(false); });
    const writer::Plan plan = writer::WalkSources(SourceItems{{top, "top"}}, {}, ctx);
    walked = true;
    walked.notify_all();
    busy.Wait();

    ASSERT_TRUE(ctx.swapped_);
    for (const writer::PlannedEntry& e : plan.entries)
        EXPECT_NE(plan.Name(e).rfind("top/p/a1/", 0), 0u) << plan.Name(e);
    EXPECT_EQ(plan.entries.size(), 1u + 1u + 80u); // top/, top/p/, the files
    bool changed = false;
    for (const Problem& p : ctx.Problems())
        changed |= p.kind == ProblemKind::SourceChanged && p.subject == folder.string();
    EXPECT_TRUE(changed);
}

} // namespace
