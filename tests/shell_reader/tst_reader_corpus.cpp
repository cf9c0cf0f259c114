// Every archive of the shared corpus against its expected outcome and tree.
#include "reader_test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>
#include <ctime>

class ReaderCorpus : public QObject {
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
        for (const QString& json : readertest::CorpusCases(false))
            QTest::newRow(qPrintable(QFileInfo(json).completeBaseName())) << json;
    }
    void archive() {
        if (!QFileInfo(readertest::CorpusDir() + "/expected").isDir())
            QSKIP("the corpus folder is absent (PROJECT1_CORPUS_DIR)");
        QFETCH(QString, json);
        readertest::CheckCorpusCase(json);
    }
};

QTEST_GUILESS_MAIN(ReaderCorpus)
#include "tst_reader_corpus.moc"
