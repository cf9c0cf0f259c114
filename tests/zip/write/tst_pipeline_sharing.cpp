// Compression pipelines on a pool shared with other work, as two jobs at once run: a job whose
// writer takes nothing leaves its thread rather than wait for room, a job that could go on alone
// leaves it after a batch when other work waits, and a worker that left comes back as the writer
// frees room. The test's own tasks (gates) hold threads so that which task runs when is decided
// by the pool's queue alone.
#include "engine/files.h"
#include "engine/run_command.h"
#include "engine_run.h"
#include "plain_context.h"
#include "zip/worker_pool.h"
#include "zip/write/archive_writer.h"
#include "zip/write/compression_pipeline.h"
#include "zip/write/source_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <random>
#include <string>

using namespace zip;
using namespace zip::writer;

namespace {

// A task that holds the pool's thread from when it starts until it is let go.
class Gate {
public:
    explicit Gate(WorkerPool& pool) : group_(pool) {
        group_.Run([this] {
            started_.set_value();
            let_.get_future().wait();
        });
    }
    ~Gate() { LetGo(); } // then the group waits for the task, running it here if not started
    // Whether the task started within a long time: only a guard against a test that never
    // ends, the order being fixed by the pool's queue.
    bool Started() {
        return started_.get_future().wait_for(std::chrono::seconds(60)) ==
               std::future_status::ready;
    }
    void LetGo() {
        if (!letGo_) {
            letGo_ = true;
            let_.set_value();
        }
    }

private:
    std::promise<void> started_, let_;
    bool letGo_ = false;
    WorkerPool::Group group_;
};

// A folder of `files` files of `size` bytes each, and its plan.
struct Source {
    Source(const char* name, int files, std::size_t size, support::PlainContext& ctx) {
        const std::filesystem::path top = folder.Path() / name;
        std::filesystem::create_directory(top);
        std::mt19937_64 random(files);
        for (int i = 0; i < files; ++i) {
            std::string data(size, '\0');
            for (char& c : data)
                c = static_cast<char>('a' + random() % 16);
            // Appended, not "f" + ...: GCC 12 at -O3 warns falsely of an overlapping copy there.
            std::string fileName = "f";
            fileName += std::to_string(i);
            EXPECT_TRUE(enginetest::WriteFile(top / fileName, data));
        }
        plan = WalkSources(SourceItems{{top, name}}, {}, ctx);
    }
    enginetest::TempFolder folder;
    Plan plan;
};

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Whether unit k of the pipeline has been compressed, asked without waiting: a cancelled job's
// wait for a unit not yet done ends at once. Cancels the job.
bool Compressed(Pipeline& pipeline, support::PlainContext& ctx, std::size_t k) {
    ctx.RequestCancel();
    try {
        pipeline.Await(k);
        return true;
    } catch (const Cancelled&) {
        return false;
    }
}

// A job whose window is full and whose writer takes nothing leaves the thread it ran on: a task
// queued after it runs. The pool's other thread is held all along, so that the job has one.
TEST(PipelineSharing, AJobWaitingForItsWriterLeavesItsThread) {
    WorkerPool pool(2);
    support::PlainContext ctx;
    ctx.UsePool(pool);
    Source source("first", 40, kMiB, ctx);
    Gate held(pool);
    ASSERT_TRUE(held.Started());
    Pipeline pipeline(source.plan, ctx, 6, 1);
    // The window holds 32 units of 1 MiB: the 33rd waits for room, which nothing here frees.
    const std::size_t window = kBytesInFlight / kMiB;
    pipeline.Await(window - 1);
    Gate after(pool);
    ASSERT_TRUE(after.Started()) << "the job's worker kept the thread while it waited for room";
    for (std::size_t k = 0; k < 40; ++k)
        EXPECT_EQ(Compressed(pipeline, ctx, k), k < window) << "unit " << k;
}

// A job that could keep the thread to its end gives it up after a batch when another job's task
// waits: with the pool's one thread, the second job's unit is compressed before the first job's
// second one.
TEST(PipelineSharing, AJobThatCouldGoOnLeavesTheThreadToAnotherAfterABatch) {
    WorkerPool pool(1);
    support::PlainContext firstCtx, secondCtx;
    firstCtx.UsePool(pool);
    secondCtx.UsePool(pool);
    Source firstSource("first", 4, kMiB, firstCtx);
    Source secondSource("second", 1, 1000, secondCtx);
    Gate before(pool);
    ASSERT_TRUE(before.Started());
    Pipeline first(firstSource.plan, firstCtx, 6, 1);
    Pipeline second(secondSource.plan, secondCtx, 6, 1);
    Gate after(pool); // runs once the thread is done with what was queued before it
    before.LetGo();
    ASSERT_TRUE(after.Started());
    EXPECT_TRUE(Compressed(second, secondCtx, 0));
    // One batch is one file of 1 MiB.
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_EQ(Compressed(first, firstCtx, k), k == 0) << "unit " << k;
}

// With a writer that takes every unit, a job whose window was full ends.
TEST(PipelineSharing, AParkedWorkerComesBackAsTheWriterFreesRoom) {
    WorkerPool pool(1);
    support::PlainContext ctx;
    ctx.UsePool(pool);
    Source source("only", 48, kMiB, ctx);
    Pipeline pipeline(source.plan, ctx, 6, 1);
    for (std::size_t k = 0; k < 48; ++k) {
        const Unit& u = pipeline.Await(k);
        EXPECT_EQ(u.length, kMiB);
        EXPECT_FALSE(u.data.empty());
        pipeline.Release(k);
    }
    pipeline.Stop();
    EXPECT_EQ(ctx.BytesDone(), 48 * kMiB);
}

// Two archives written at once from one folder on a pool of fewer threads than they ask for,
// with files enough to fill both windows: both end, whole (every CRC checked by unzip).
TEST(PipelineSharing, TwoArchivesAtOnceOnOnePoolAreBothWhole) {
    PROJECT1_NEED_TOOLS("unzip");
    WorkerPool pool(3);
    support::PlainContext walkCtx;
    walkCtx.UsePool(pool);
    Source source("tree", 40, kMiB, walkCtx);
    const std::filesystem::path top = source.folder.Path() / "tree";
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(
            enginetest::WriteFile(top / ("small" + std::to_string(i)),
                                  std::string(std::size_t(100 + i * 7), char('a' + i % 26))));
    support::PlainContext ctx[2];
    std::future<void> writes[2];
    const std::filesystem::path archives[2] = {source.folder.Path() / "one.zip",
                                               source.folder.Path() / "two.zip"};
    for (int i = 0; i < 2; ++i) {
        ctx[i].UsePool(pool);
        writes[i] = std::async(std::launch::async, [&, i] {
            WriteArchive(archives[i], SourceItems{{top, "tree"}}, ctx[i]);
        });
    }
    for (auto& w : writes)
        w.get();
    for (const auto& archive : archives) {
        const enginetest::CommandResult test = support::RunTool("unzip", {"-tq", archive.string()});
        EXPECT_EQ(test.status, 0) << test.output;
        const enginetest::CommandResult list = support::RunTool("unzip", {"-Z1", archive.string()});
        EXPECT_EQ(std::count(list.output.begin(), list.output.end(), '\n'), 1 + 40 + 300);
    }
}

} // namespace
