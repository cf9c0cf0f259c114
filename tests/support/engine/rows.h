#pragma once
// Names for the rows of a parameterised suite: the row's tag as it reads in the table, with
// what GoogleTest does not take in a name (anything but letters, digits, '_') made '_'.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace enginetest {

inline std::string RowName(std::string_view tag) {
    std::string name;
    for (char c : tag)
        name +=
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
    return name.empty() ? "_" : name;
}

// For INSTANTIATE_TEST_SUITE_P: rows that carry their tag in a member named tag.
struct TagName {
    template <class Row> std::string operator()(const testing::TestParamInfo<Row>& info) const {
        return RowName(info.param.tag);
    }
};

} // namespace enginetest
