#pragma once
// An archive in memory planned for extraction as the extractor plans it: its directory read, each
// entry's local header looked at, every entry added and the plan finished; on a pool's workers
// when one is given.

#include "zip/format/directory.h"
#include "zip/read/archive_index.h"
#include "zip/read/extraction_plan.h"
#include "zip/worker_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace enginetest {

struct PlannedArchive {
    zip::TopLevelSelection everything;
    zip::reader::ExtractionPlan plan;
    PlannedArchive(const std::string& name, zip::NameRules rules)
        : plan(everything, 10, name, zip::reader::kMaxImpliedFolders, rules) {}
};

inline std::unique_ptr<PlannedArchive> PlanInMemory(const std::string& bytes, zip::NameRules rules,
                                                    const std::string& name,
                                                    zip::WorkerPool* pool = nullptr) {
    const zip::ReadAt read = [&](std::uint64_t offset, void* buffer, std::size_t size) {
        if (offset > bytes.size() || size > bytes.size() - offset)
            return false;
        std::memcpy(buffer, bytes.data() + offset, size);
        return true;
    };
    auto planned = std::make_unique<PlannedArchive>(name, rules);
    zip::reader::ExtractionPlan& plan = planned->plan;
    if (pool)
        plan.PlanOn(*pool);
    const auto info = zip::VisitZipDirectory(
        read, bytes.size(), [&](const zip::ZipDirectoryInfo& at, const zip::ZipEntry& entry) {
            plan.Add(at, entry, zip::ReadLocalHeader(read, bytes.size(), entry));
        });
    EXPECT_TRUE(info);
    if (info)
        plan.Finish(info->entryCount);
    return planned;
}

} // namespace enginetest
