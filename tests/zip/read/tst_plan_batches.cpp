// The plan of an archive of thousands of entries, whose names are decoded and checked a batch at
// a time on several workers and planned in order: a clash, a file where a folder is needed, a
// folder named after the files below it, and under Windows rules a name that differs only in
// case, each found across batches as it is within one; the same plan on the workers as on the
// calling thread alone.
#include "engine/files.h"
#include "engine/planned_archive.h"
#include "engine/run_command.h"
#include "zip/format/directory.h"
#include "zip/format/records.h"
#include "zip/io/exact_io.h"
#include "zip/read/extraction_plan.h"
#include "zip/worker_pool.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace fs = std::filesystem;
using namespace zip;
using namespace zip::reader;
using enginetest::TempFolder;

namespace {

// Python's zipfile writes the entries in this order: thousands of files of one folder, with the
// names that meet an earlier one far apart, several batches later.
constexpr const char* kMake = R"(python3 - "$1" <<'PY'
import sys, warnings, zipfile
warnings.simplefilter("ignore")  # the duplicate name is meant
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    z.writestr("x", "file")
    z.writestr("late/a", "below a folder named later")
    z.writestr("Case/A", "upper")
    for i in range(9000):
        z.writestr("big/f%05d" % i, "%d" % i)
        if i == 5000:
            z.writestr("big/f00010", "again")
        if i == 6000:
            z.writestr("x/y", "below a file")
        if i == 7000:
            z.writestr("big/f00020/z", "below a file too")
        if i == 8000:
            z.writestr("case/a", "lower")
    z.writestr("late/", "")
PY
)";

// Each entry's name with what became of it: "-" when planned, else its problem's kind.
std::map<std::string, std::string> Plan(const fs::path& archive, NameRules rules,
                                        WorkerPool* pool) {
    const auto planned =
        enginetest::PlanInMemory(enginetest::ReadFile(archive), rules, "batches.zip", pool);
    const ExtractionPlan& plan = planned->plan;
    std::map<std::string, std::string> out;
    for (const Item& item : plan.Items()) {
        const std::string name(item.Name());
        const std::string kind = item.hasProblem ? KindName(plan.ProblemOf(item).kind) : "-";
        // A name given twice: the first is kept, the second refused.
        out[out.count(name) ? name + " (again)" : name] = kind;
    }
    return out;
}

TEST(PlanBatches, ClashesAcrossBatchesAreFoundOnTheWorkersAsAlone) {
    PROJECT1_NEED_TOOLS("sh", "python3");
    TempFolder tmp;
    const fs::path archive = tmp.Path() / "batches.zip";
    ASSERT_EQ(enginetest::RunShell("set -- '" + enginetest::Utf8(archive) + "'\n" + kMake), 0);
    struct Row {
        NameRules rules;
        std::map<std::string, std::string> expected; // the names that are not simply planned
    };
    const Row rows[] = {
        {NameRules::Posix,
         {{"big/f00010 (again)", "SameNameAsEarlier"},
          {"x/y", "FileWhereFolderNeeded"},
          {"big/f00020/z", "FileWhereFolderNeeded"}}},
        {NameRules::Windows,
         {{"big/f00010 (again)", "SameNameAsEarlier"},
          {"x/y", "FileWhereFolderNeeded"},
          {"big/f00020/z", "FileWhereFolderNeeded"},
          {"case/a", "NameDiffersOnlyInCase"}}},
    };
    WorkerPool pool(4);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rules == NameRules::Posix ? "Posix rules" : "Windows rules");
        const auto alone = Plan(archive, row.rules, nullptr);
        const auto onWorkers = Plan(archive, row.rules, &pool);
        EXPECT_EQ(onWorkers, alone);
        std::map<std::string, std::string> refused;
        std::size_t planned = 0;
        for (const auto& [name, kind] : onWorkers) {
            if (kind != "-")
                refused[name] = kind;
            else
                planned += name.rfind("big/f", 0) == 0;
        }
        EXPECT_EQ(refused, row.expected);
        EXPECT_EQ(planned, 9000u);
        // The folder named after the file below it is one folder, planned once.
        EXPECT_EQ(onWorkers.count("late/"), 1u);
        EXPECT_EQ(onWorkers.count("late/ (again)"), 0u);
    }
}

} // namespace
