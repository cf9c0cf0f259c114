// The one table of positions by key, on its own with hashes chosen to collide and to wrap around
// its end, and under NameList: every name found where it stands however the table grew, before
// and after the names are sorted.
#include "zip/key_table.h"
#include "zip/name_list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using zip::KeyTable;
using zip::NameList;

namespace {

// Keys by position, each added under the hash the case gives rather than its own.
struct Keys {
    std::vector<std::string> keys;
    std::string_view operator()(std::size_t position) const { return keys[position]; }
};

// A key added again under another position is still found at its first, also once the table has
// grown and placed its slots again: from a run that wraps past the last slot too, where placing
// them again from slot 0 would put the later position first.
TEST(KeyTable, FirstPositionOfAKeyStaysTheOneFoundAsTheTableGrows) {
    for (const std::uint32_t hash : {0u, 5u, 63u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(hash);
        KeyTable table;
        Keys keys;
        for (std::size_t i = 0; i < 300; ++i) {
            keys.keys.push_back(i % 3 == 0 ? "same" : "other" + std::to_string(i));
            table.Add(hash, i);
            ASSERT_EQ(table.Find("same", hash, keys), std::optional<std::size_t>(0)) << i;
            ASSERT_EQ(table.Find(keys.keys[i], hash, keys),
                      std::optional<std::size_t>(i % 3 == 0 ? 0 : i));
        }
        EXPECT_EQ(table.Find("missing", hash, keys), std::nullopt);
        EXPECT_EQ(table.Find("same", hash + 1, keys), std::nullopt);
    }
}

TEST(KeyTable, ResetAndReleaseForgetEveryPosition) {
    KeyTable table;
    Keys keys{{"a", "b"}};
    EXPECT_FALSE(table.HasSlots());
    EXPECT_EQ(table.Find("a", KeyTable::Hash("a"), keys), std::nullopt);
    table.Add(KeyTable::Hash("a"), 0);
    table.Add(KeyTable::Hash("b"), 1);
    EXPECT_EQ(table.Find("b", KeyTable::Hash("b"), keys), std::optional<std::size_t>(1));
    table.Reset(1000);
    EXPECT_TRUE(table.HasSlots());
    EXPECT_EQ(table.Find("b", KeyTable::Hash("b"), keys), std::nullopt);
    table.Add(KeyTable::Hash("b"), 1);
    EXPECT_EQ(table.Find("b", KeyTable::Hash("b"), keys), std::optional<std::size_t>(1));
    table.Release();
    EXPECT_FALSE(table.HasSlots());
    EXPECT_EQ(table.Find("b", KeyTable::Hash("b"), keys), std::nullopt);
}

std::string NameOf(std::size_t i) {
    return "name" + std::to_string(i * 7919 % 10007);
}

// Names added with and without the table, duplicates among them: each found at its first
// position, through the growth of the table, and again at its place once sorted.
TEST(NameList, EveryNameFoundAtItsFirstPositionBeforeAndAfterSorting) {
    NameList names;
    names.Add(NameOf(0));
    names.Add(NameOf(0)); // before the table: Find reads the names one by one
    EXPECT_EQ(names.Find(NameOf(0)), std::optional<std::size_t>(0));
    EXPECT_EQ(names.Find(NameOf(1)), std::nullopt);
    const std::size_t count = 5000;
    for (std::size_t i = 1; i < count; ++i) {
        const auto [position, added] = names.AddUnique(NameOf(i));
        ASSERT_TRUE(added);
        ASSERT_EQ(position, i + 1 + (i - 1) / 100);
        if (i % 100 == 0)
            names.Add(NameOf(i / 2)); // a duplicate taken in while the table is there
    }
    for (std::size_t i = 1; i < count; ++i) {
        const auto [position, added] = names.AddUnique(NameOf(i));
        ASSERT_FALSE(added) << i;
        ASSERT_EQ(position, i + 1 + (i - 1) / 100) << i;
        ASSERT_EQ(names[position], NameOf(i));
    }
    EXPECT_EQ(names.AddUnique(NameOf(0)), std::make_pair(std::size_t(0), false));

    names.Sort();
    for (std::size_t i = 0; i + 1 < names.Size(); ++i)
        ASSERT_LE(names[i], names[i + 1]);
    for (std::size_t i = 0; i < count; ++i) {
        const auto found = names.Find(NameOf(i));
        ASSERT_TRUE(found) << i;
        EXPECT_EQ(names[*found], NameOf(i));
        // The first of equal names, which stand together once sorted.
        EXPECT_TRUE(*found == 0 || names[*found - 1] != NameOf(i)) << i;
    }
    EXPECT_EQ(names.Find("name"), std::nullopt);
}

} // namespace
