// The big corpus archives: a 5 GB entry (ZIP64 sizes) and 111,100 entries (ZIP64 count).
#include "reader_test_support.h"

#include <QTest>

class ReaderCorpusBig : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { readertest::PinTimeZoneToUtc(); }
    void archive_data() { readertest::AddCorpusRows(true); }
    void archive() {
        if (!readertest::CorpusPresent())
            QSKIP(readertest::kCorpusAbsent);
        QFETCH(QString, json);
        readertest::CheckCorpusCase(json);
    }
};

QTEST_GUILESS_MAIN(ReaderCorpusBig)
#include "tst_reader_corpus_big.moc"
