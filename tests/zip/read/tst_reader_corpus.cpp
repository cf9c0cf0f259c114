// Every archive of the shared corpus against its expected outcome and tree.
#include "engine/rows.h"
#include "reader_test_support.h"

#include <gtest/gtest.h>

namespace {

class ReaderCorpus : public testing::TestWithParam<readertest::CorpusRow> {
protected:
    static void SetUpTestSuite() { readertest::PinTimeZoneToUtc(); }
};

TEST_P(ReaderCorpus, Archive) {
    if (!readertest::CorpusPresent())
        GTEST_SKIP() << readertest::kCorpusAbsent;
    readertest::CheckCorpusCase(GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(Corpus, ReaderCorpus, testing::ValuesIn(readertest::CorpusRows(false)),
                         enginetest::TagName());

} // namespace
