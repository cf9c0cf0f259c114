// The extra-field walker on the layouts a hostile record can have: each field yielded whole, and
// the list's end told apart from a short tail and from a field whose length runs past the end.
#include "zip/format/extra_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using zip::ExtraField;
using zip::ExtraFieldWalker;

namespace {

struct WalkCase {
    const char* name;
    std::string list;
    const char* fields; // id:length, in order
    ExtraFieldWalker::Ending ending;
    int cutId;
};

TEST(ExtraFields, Walk) {
    using E = ExtraFieldWalker::Ending;
    const auto b = [](const char* bytes, std::size_t n) { return std::string(bytes, n); };
    const WalkCase cases[] = {
        {"empty", std::string(), "", E::kWhole, 0},
        {"one empty field", b("\x01\x00\x00\x00", 4), "1:0", E::kWhole, 0},
        {"two fields", b("\x55\x54\x01\x00\x01\x01\x00\x02\x00\xaa\xbb", 11), "5455:1 1:2",
         E::kWhole, 0},
        {"one byte left", b("\x01\x00\x00\x00\x07", 5), "1:0", E::kShortTail, 0},
        {"three bytes left", b("\x07\x00\x00", 3), "", E::kShortTail, 0},
        {"length one past the end", b("\x0a\x00\x00\x00\x01\x00\x03\x00\xaa\xbb", 10), "a:0",
         E::kCutField, 1},
        {"largest length", b("\x75\x70\xff\xff\x00", 5), "", E::kCutField, 0x7075},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes(c.list.begin(), c.list.end());
        ExtraFieldWalker walker(bytes.data(), bytes.size());
        std::ostringstream seen;
        bool first = true;
        for (ExtraField field; walker.Next(field);) {
            // Every field lies inside the list, its header right before its data.
            EXPECT_GE(field.Whole().data(), bytes.data());
            EXPECT_LE(field.data.data() + field.data.size(), bytes.data() + bytes.size());
            seen << (first ? "" : " ") << std::hex << field.id << ':' << std::dec
                 << field.data.size();
            first = false;
        }
        EXPECT_EQ(seen.str(), c.fields);
        EXPECT_EQ(walker.ending(), c.ending);
        if (c.ending == ExtraFieldWalker::Ending::kCutField) {
            EXPECT_EQ(int(walker.CutId()), c.cutId);
        }
        ExtraField after;
        EXPECT_FALSE(walker.Next(after)); // the walk stays ended
    }
}

} // namespace
