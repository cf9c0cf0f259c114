// What the extraction plan keeps of each entry is the entry's whole record, as the directory gave
// it, with where its data begins: every field reaches the decoders and the placement, whichever
// kind the entry is, whatever is refused, and a folder's entry given after the folder was implied.
#include "zip/format/directory.h"
#include "zip/format/records.h"
#include "zip/read/extraction_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

using namespace zip;
using namespace zip::reader;

namespace {

// Compared byte for byte, so that a field added to the record is compared too: a record with
// padding would need its fields compared one by one instead.
static_assert(std::has_unique_object_representations_v<EntryRecord>);

bool SameRecord(const EntryRecord& a, const EntryRecord& b) {
    return std::memcmp(&a, &b, sizeof(EntryRecord)) == 0;
}

// An entry whose every field differs from its default and from the other entries'.
ZipEntry Entry(const std::string& name, std::uint32_t index, std::uint32_t unixMode) {
    ZipEntry entry;
    entry.rawName = name;
    entry.index = index;
    entry.compressedSize = 100 + index;
    entry.uncompressedSize = 200 + index;
    entry.localHeaderOffset = 1000 * (index + 1);
    entry.mtime = 1'700'000'000 + index;
    entry.hasMtime = true;
    entry.mtimeNanos = 500 + index;
    entry.crc32 = 0x12340000u + index;
    entry.externalAttributes = unixMode << 16 | 0x20;
    entry.versionMadeBy = (3 << 8) | 63;
    entry.flags = flag::kUtf8 | flag::kEncrypted;
    entry.method = method::kDeflate;
    entry.dosTime = std::uint16_t(0x6000 + index);
    entry.dosDate = std::uint16_t(0x5800 + index);
    entry.aes = true;
    entry.aesVersion = 2;
    entry.aesStrength = 3;
    return entry;
}

TEST(PlanRecord, EveryItemOfAnEntryHoldsItsWholeRecordAndDataOffset) {
    std::vector<ZipEntry> entries = {
        Entry("top/file.txt", 0, 0100644), // implies top/
        Entry("top/", 1, 0040755),         // the implied folder's own entry
        Entry("link", 2, 0120777),
        Entry("top/file.txt", 3, 0100644), // refused: the same name as entry 0
        Entry("folder/", 4, 0040700),
        Entry("strong.bin", 5, 0100600), // refused for its encryption
    };
    entries[5].strongEncryption = true;
    TopLevelSelection everything;
    ExtractionPlan plan(everything, 10, "test.zip");
    ZipDirectoryInfo info;
    info.centralDirectoryStart = 1'000'000;
    info.fileSize = info.centralDirectoryStart + 1000;
    info.entryCount = entries.size();
    std::map<std::uint32_t, std::uint64_t> dataOffsets;
    for (const ZipEntry& entry : entries) {
        LocalHeader local;
        local.flags = entry.flags;
        local.method = entry.method;
        local.crc32 = entry.crc32;
        local.dataOffset = entry.localHeaderOffset + 30 + entry.rawName.size() + entry.index;
        dataOffsets[entry.index] = local.dataOffset;
        plan.Add(info, entry, local);
    }
    plan.Finish(entries.size());

    std::vector<std::string> items; // "name index [problem]"
    for (const Item& item : plan.Items()) {
        SCOPED_TRACE(std::string(item.Name()));
        ASSERT_NE(item.entry, nullptr);
        const ZipEntry& entry = entries.at(item.entry->index);
        EXPECT_TRUE(SameRecord(*item.entry, entry));
        // A folder's entry that came after the folder was implied has no data to read.
        EXPECT_EQ(item.entry->dataOffset, entry.index == 1 ? 0 : dataOffsets.at(entry.index));
        items.push_back(
            std::string(item.Name()) + ' ' + std::to_string(entry.index) +
            (item.hasProblem ? std::string(" ") + KindName(plan.ProblemOf(item).kind) : ""));
    }
    const std::vector<std::string> expected = {
        "top/ 1",    "top/file.txt 0",
        "link 2",    "top/file.txt 3 SameNameAsEarlier",
        "folder/ 4", "strong.bin 5 StrongEncryption",
    };
    EXPECT_EQ(items, expected);
}

} // namespace
