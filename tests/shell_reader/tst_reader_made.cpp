#include <QTest>
class M : public QObject {
    Q_OBJECT
};
QTEST_GUILESS_MAIN(M)
#include "tst_reader_made.moc"
