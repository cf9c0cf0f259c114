// The big corpus archives: a 5 GB entry (ZIP64 sizes) and 111,100 entries (ZIP64 count).
#include "engine/rows.h"
#include "reader_test_support.h"

#include <gtest/gtest.h>

namespace {

class ReaderCorpusBig : public testing::TestWithParam<readertest::CorpusRow> {
protected:
    static void SetUpTestSuite() { readertest::PinTimeZoneToUtc(); }
};

TEST_P(ReaderCorpusBig, Archive) {
    if (!readertest::CorpusPresent())
        GTEST_SKIP() << readertest::kCorpusAbsent;
    readertest::CheckCorpusCase(GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(Corpus, ReaderCorpusBig, testing::ValuesIn(readertest::CorpusRows(true)),
                         enginetest::TagName());

} // namespace
