// The big corpus archives: a 5 GB entry (ZIP64 sizes) and 111,100 entries (ZIP64 count).
#include "reader_test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>
#include <ctime>

class ReaderCorpusBig : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        qputenv("TZ", "UTC");
        tzset();
    }
    void archive_data() {
        QTest::addColumn<QString>("json");
        if (!QFileInfo(readertest::CorpusDir() + "/expected").isDir())
            return;
        for (const QString& json : readertest::CorpusCases(true))
            QTest::newRow(qPrintable(QFileInfo(json).completeBaseName())) << json;
    }
    void archive() {
        if (!QFileInfo(readertest::CorpusDir() + "/expected").isDir())
            QSKIP("the corpus folder is absent (PROJECT1_CORPUS_DIR)");
        QFETCH(QString, json);
        readertest::CheckCorpusCase(json);
    }
};

QTEST_GUILESS_MAIN(ReaderCorpusBig)
#include "tst_reader_corpus_big.moc"
