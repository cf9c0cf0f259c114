// The extra-field walker on the layouts a hostile record can have: each field yielded whole, and
// the list's end told apart from a short tail and from a field whose length runs past the end.
#include "zip/format/extra_fields.h"

#include <QtTest>
#include <cstdint>
#include <vector>

using zip::ExtraField;
using zip::ExtraFieldWalker;

Q_DECLARE_METATYPE(ExtraFieldWalker::Ending)

class TestExtraFields : public QObject {
    Q_OBJECT
private slots:
    void walk_data() {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QString>("fields"); // id:length, in order
        QTest::addColumn<ExtraFieldWalker::Ending>("ending");
        QTest::addColumn<int>("cutId");
        using E = ExtraFieldWalker::Ending;
        const auto b = [](const char* bytes, int n) { return QByteArray(bytes, n); };
        QTest::newRow("empty") << QByteArray() << "" << E::kWhole << 0;
        QTest::newRow("one empty field") << b("\x01\x00\x00\x00", 4) << "1:0" << E::kWhole << 0;
        QTest::newRow("two fields") << b("\x55\x54\x01\x00\x01\x01\x00\x02\x00\xaa\xbb", 11)
                                    << "5455:1 1:2" << E::kWhole << 0;
        QTest::newRow("one byte left")
            << b("\x01\x00\x00\x00\x07", 5) << "1:0" << E::kShortTail << 0;
        QTest::newRow("three bytes left") << b("\x07\x00\x00", 3) << "" << E::kShortTail << 0;
        QTest::newRow("length one past the end")
            << b("\x0a\x00\x00\x00\x01\x00\x03\x00\xaa\xbb", 10) << "a:0" << E::kCutField << 1;
        QTest::newRow("largest length")
            << b("\x75\x70\xff\xff\x00", 5) << "" << E::kCutField << 0x7075;
    }
    void walk() {
        QFETCH(QByteArray, list);
        QFETCH(QString, fields);
        QFETCH(ExtraFieldWalker::Ending, ending);
        QFETCH(int, cutId);
        const std::vector<std::uint8_t> bytes(list.begin(), list.end());
        ExtraFieldWalker walker(bytes.data(), bytes.size());
        QStringList seen;
        for (ExtraField field; walker.Next(field);) {
            // Every field lies inside the list, its header right before its data.
            QVERIFY(field.Whole().data() >= bytes.data());
            QVERIFY(field.data.data() + field.data.size() <= bytes.data() + bytes.size());
            seen << QStringLiteral("%1:%2").arg(field.id, 0, 16).arg(field.data.size());
        }
        QCOMPARE(seen.join(' '), fields);
        QCOMPARE(walker.ending(), ending);
        if (ending == ExtraFieldWalker::Ending::kCutField)
            QCOMPARE(int(walker.CutId()), cutId);
        ExtraField after;
        QVERIFY(!walker.Next(after)); // the walk stays ended
    }
};

QTEST_GUILESS_MAIN(TestExtraFields)
#include "tst_extra_fields.moc"
