// The source walk's pure rules on in-memory tables: which name components can be stored, and
// which of several entries of one name stays.
#include "zip/write/source_walk.h"

#include <QtTest>
#include <string>
#include <vector>

using namespace zip;
using namespace zip::writer;

Q_DECLARE_METATYPE(std::vector<std::string>)
Q_DECLARE_METATYPE(std::vector<std::size_t>)

namespace {

// A plan of the given entry names, each entry marked by its place; its items are not read.
Plan PlanOf(const std::vector<std::string>& names) {
    Plan plan;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PlannedEntry e;
        e.nameOffset = plan.names.size();
        e.nameLength = static_cast<std::uint32_t>(names[i].size());
        e.ino = i;
        plan.names.append(names[i]);
        plan.entries.push_back(e);
    }
    return plan;
}

} // namespace

class TestSourceWalk : public QObject {
    Q_OBJECT
private slots:
    void nameComponents_data() {
        QTest::addColumn<QByteArray>("component");
        QTest::addColumn<int>("kind"); // -1: stored as it stands
        const int ok = -1;
        const int notUtf8 = int(ProblemKind::SourceNameNotUtf8);
        const int control = int(ProblemKind::SourceNameHasBackslashOrControl);
        QTest::newRow("plain") << QByteArray("a.txt") << ok;
        QTest::newRow("space and tilde") << QByteArray(" ~x~ ") << ok;
        QTest::newRow("two-byte UTF-8") << QByteArray("caf\xc3\xa9") << ok;
        QTest::newRow("four-byte UTF-8") << QByteArray("\xf0\x9f\x93\x81") << ok;
        QTest::newRow("backslash") << QByteArray("a\\b") << control;
        QTest::newRow("unit separator") << QByteArray("a\x1f") << control;
        QTest::newRow("delete") << QByteArray("\x7f") << control;
        QTest::newRow("lone continuation byte") << QByteArray("a\x80") << notUtf8;
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << notUtf8;
        QTest::newRow("cut sequence") << QByteArray("\xe3\x81") << notUtf8;
        QTest::newRow("not UTF-8 before a backslash") << QByteArray("\xff\\") << notUtf8;
    }
    void nameComponents() {
        QFETCH(QByteArray, component);
        QFETCH(int, kind);
        const auto problem = NameProblem(std::string_view(component.constData(), component.size()));
        QCOMPARE(problem ? int(problem->kind) : -1, kind);
    }

    void laterEntriesOfOneNameStay_data() {
        QTest::addColumn<std::vector<std::string>>("items"); // top-level names, in order
        QTest::addColumn<std::vector<std::string>>("entries");
        QTest::addColumn<std::vector<std::size_t>>("kept"); // places in entries
        using S = std::vector<std::string>;
        using K = std::vector<std::size_t>;
        QTest::newRow("distinct items") << S{"a", "b"} << S{"a/", "a/x", "b"} << K{0, 1, 2};
        QTest::newRow("a later file")
            << S{"same", "other", "same"} << S{"same", "other", "same"} << K{1, 2};
        QTest::newRow("three of one name") << S{"t", "t", "t"} << S{"t", "t", "t"} << K{2};
        QTest::newRow("two folders of one name")
            << S{"d", "d"} << S{"d/", "d/x", "d/y", "d/", "d/y", "d/z"} << K{1, 3, 4, 5};
        QTest::newRow("names sharing a beginning")
            << S{"n", "n"} << S{"n/", "n/a", "n/ab", "n/", "n/a/"} << K{1, 2, 3, 4};
    }
    void laterEntriesOfOneNameStay() {
        QFETCH(std::vector<std::string>, items);
        QFETCH(std::vector<std::string>, entries);
        QFETCH(std::vector<std::size_t>, kept);
        SourceItems sources;
        for (const std::string& name : items)
            sources.Add(SourceItem{std::string("/nowhere/").append(name), name});
        Plan plan = PlanOf(entries);
        DropReplacedEntries(plan, sources);
        std::vector<std::size_t> places;
        for (const PlannedEntry& e : plan.entries)
            places.push_back(static_cast<std::size_t>(e.ino));
        QCOMPARE(places, kept);
    }
};

QTEST_GUILESS_MAIN(TestSourceWalk)
#include "tst_source_walk.moc"
