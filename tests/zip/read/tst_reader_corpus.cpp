// Every archive of the shared corpus against its expected outcome and tree.
#include "reader_test_support.h"

#include <QTest>

class ReaderCorpus : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { readertest::PinTimeZoneToUtc(); }
    void archive_data() { readertest::AddCorpusRows(false); }
    void archive() {
        if (!readertest::CorpusPresent())
            QSKIP(readertest::kCorpusAbsent);
        QFETCH(QString, json);
        readertest::CheckCorpusCase(json);
    }
};

QTEST_GUILESS_MAIN(ReaderCorpus)
#include "tst_reader_corpus.moc"
