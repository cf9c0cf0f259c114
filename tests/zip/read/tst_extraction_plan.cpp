// The extraction plan on its own, on entries made in memory: which items an archive's directory
// yields and the first reason each refused one has, the limit of implied folders, the space the
// files take and where link targets lead. Nothing here touches a disk.
#include "zip/format/records.h"
#include "zip/read/extraction_plan.h"

#include <QTest>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace zip;
using namespace zip::reader;

namespace {

// MakePlan puts the central directory here, and entry data running past this offset is refused. An
// entry named "beyond" at kDirectoryStart - 40 takes 30 + 6 + 10 = 46 bytes and so ends 6 bytes
// too late.
constexpr std::uint64_t kDirectoryStart = 1'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// MakePlan turns this into a local header, or none for Missing. CrcDiffers and CrcInDescriptor
// both store a CRC of 0 there; they differ only in the data descriptor flag, and with that flag
// set the zero is accepted.
enum class Local { Fine, Missing, CrcDiffers, CrcInDescriptor };

// One entry of a made-up directory. Without an offset each entry gets a stretch of its own.
struct E {
    std::string name;
    std::uint64_t size = 10; // compressed
    // -1 asks for the entry's index times 1000. 0 is a real offset, which is how rows put two
    // entries on the same bytes.
    std::int64_t offset = -1;
    Local local = Local::Fine;
    bool link = false;
    std::uint16_t method = 0;
    // Uncompressed size, which is what BytesToWrite adds up. At() can raise size to 100 and leave
    // this at 10, and the plan still accepts such a stored entry.
    std::uint64_t usize = 10;
};
using Entries = std::vector<E>;

// Keeps the selection alive as long as the plan built from it: members are destroyed in reverse
// order, so the plan goes first and the selection after it.
struct Planned {
    TopLevelSelection selection;
    std::unique_ptr<ExtractionPlan> plan;
};

// The entries added in order and finished, as the extraction's directory walk does.
std::unique_ptr<Planned> MakePlan(const Entries& entries, const QStringList& selected = {},
                                  std::size_t destinationSize = 10,
                                  std::size_t maxImpliedFolders = kMaxImpliedFolders) {
    // On the heap, so that the selection keeps its address when the result is returned to the
    // test.
    auto planned = std::make_unique<Planned>();
    for (const QString& name : selected)
        planned->selection.Add(name.toStdString());
    // The selection is filled by now. The archive name given here is the subject that
    // impliedFolderLimit expects in the failure.
    planned->plan = std::make_unique<ExtractionPlan>(planned->selection, destinationSize,
                                                     "test.zip", maxImpliedFolders);
    // The same directory information goes with each Add. The file ends 1000 bytes after the
    // directory starts, so the directory itself lies inside the archive.
    ZipDirectoryInfo info;
    info.fileSize = kDirectoryStart + 1000;
    info.centralDirectoryStart = kDirectoryStart;
    info.entryCount = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const E& e = entries[i];
        ZipEntry entry;
        entry.index = i;
        entry.rawName = e.name;
        entry.flags = flag::kUtf8;
        // The high byte is the host system, 3 for Unix, which makes the upper half of the external
        // attributes a Unix mode.
        entry.versionMadeBy = (3 << 8) | 20;
        entry.method = e.method;
        entry.crc32 = 0x1234;
        entry.compressedSize = e.size;
        entry.uncompressedSize = e.usize;
        // Default entries lie 1000 bytes apart, far more than the 30 header bytes, a short name
        // and 10 bytes of data need, so they overlap only when a row sets offsets or sizes itself.
        entry.localHeaderOffset = e.offset >= 0 ? std::uint64_t(e.offset) : i * 1000;
        // The u suffix makes the value unsigned before the shift; the file type bits moved up by
        // 16 would not fit a signed int. Names ending in a slash get a regular file's mode too, so
        // a row's folders are folders by their slash.
        entry.externalAttributes = (e.link ? S_IFLNK | 0777u : S_IFREG | 0644u) << 16;
        std::optional<LocalHeader> local;
        if (e.local != Local::Missing) {
            local.emplace();
            local->method = e.method;
            local->crc32 = e.local == Local::Fine ? entry.crc32 : 0;
            local->flags = e.local == Local::CrcInDescriptor ? flag::kDataDescriptor : 0;
            // A local header is 30 fixed bytes and the name, here without an extra field: entry
            // "a" at offset 0 has its data at 31.
            local->dataOffset = entry.localHeaderOffset + 30 + e.name.size();
        }
        // For Local::Missing the optional is empty, which the plan reports as LocalHeaderMissing.
        planned->plan->Add(info, entry, local);
    }
    planned->plan->Finish(entries.size());
    return planned;
}

// Leaves out what the problem does not carry, so expected strings stay short: the kind alone, the
// kind with its detail in brackets, or with value and limit.
QString Describe(const Problem& p) {
    QString out = QString::fromLatin1(KindName(p.kind));
    if (!p.detail.empty())
        out += '(' + QString::fromStdString(p.detail) + ')';
    // One nonzero number is enough to print both, hence "UnsupportedMethod 6/0" for a kind that
    // has a value and no limit.
    if (p.value || p.limit)
        out += QStringLiteral(" %1/%2").arg(p.value).arg(p.limit);
    return out;
}

// Each item as "name kind [problem]": f file, d folder, l link.
QStringList Render(const ExtractionPlan& plan) {
    // Keeps the plan's own order and shows refused items along with accepted ones, so a row checks
    // the order, the folders added and the reasons in one comparison.
    QStringList out;
    for (const Item& item : plan.Items()) {
        QString line = QString::fromStdString(std::string(item.Name())) + ' ' +
                       (item.kind == Kind::File        ? 'f'
                        : item.kind == Kind::Directory ? 'd'
                                                       : 'l');
        // ProblemOf is asked only for items that have a problem.
        if (item.hasProblem)
            line += ' ' + Describe(plan.ProblemOf(item));
        out << line;
    }
    return out;
}

// The braces set the first field and leave the others at their defaults: 10 stored bytes at the
// entry's default place.
E Link(std::string name) {
    E e{std::move(name)};
    e.link = true;
    return e;
}
// The fields are filled in the order of E, so size comes before offset, the reverse of the
// parameters.
E At(std::string name, std::int64_t offset, std::uint64_t size = 10) {
    E e{std::move(name), size, offset};
    return e;
}
E WithLocal(std::string name, Local local) {
    E e{std::move(name)};
    e.local = local;
    return e;
}
E WithMethod(std::string name, std::uint16_t method) {
    E e{std::move(name)};
    e.method = method;
    return e;
}

} // namespace

// Lets a vector of entries be a test data column. The macro specialises a template of the global
// namespace, so it has to stand outside the unnamed one.
Q_DECLARE_METATYPE(Entries)

class ExtractionPlanSuite : public QObject {
    Q_OBJECT

private slots:
    void items_data() {
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<int>("destinationSize");
        QTest::addColumn<QStringList>("expected");
        // An empty selection stands for the whole archive.
        const QStringList all;

        // Names and clashes.
        QTest::newRow("refused names")
            << Entries{{"../x"}, {"/abs"}, {"ok"}} << all << 10
            << QStringList{"../x f NameHasDotDot", "/abs f NameIsAbsolute", "ok f"};
        // The first entry of a name keeps it; the later one is still listed, with its reason.
        QTest::newRow("same name twice") << Entries{{"a.txt"}, {"a.txt"}} << all << 10
                                         << QStringList{"a.txt f", "a.txt f SameNameAsEarlier"};
        // The trailing slash does not make a different name: a file "a" and a folder "a/" compete
        // for the same path.
        QTest::newRow("folder where a file was")
            << Entries{{"a"}, {"a/"}} << all << 10 << QStringList{"a f", "a/ d SameNameAsEarlier"};
        // Three entries give two items. The folder implied by d/x already stands in the plan, so
        // both explicit entries for it are accepted without adding an item or a problem.
        QTest::newRow("folder named twice, implied first")
            << Entries{{"d/x"}, {"d/"}, {"d/"}} << all << 10 << QStringList{"d/ d", "d/x f"};
        // The detail names the file that stands where the folder would have to be.
        QTest::newRow("file where a folder is needed")
            << Entries{{"f"}, {"f/x"}} << all << 10
            << QStringList{"f f", "f/x f FileWhereFolderNeeded(f)"};
        // The refused folder f/x/ must not count as a folder for what follows. The third entry is
        // therefore blamed on the file f as well, and is not accepted as lying in f/x.
        QTest::newRow("a refused path stays out of the table")
            << Entries{{"f"}, {"f/x/"}, {"f/x/y"}} << all << 10
            << QStringList{"f f", "f/x/ d FileWhereFolderNeeded(f)",
                           "f/x/y f FileWhereFolderNeeded(f)"};
        // The link is found at any depth above the entry: l/m/y is refused because of l, and no
        // folder l/m/ is planned on the way.
        QTest::newRow("path through a link")
            << Entries{Link("l"), {"l/x"}, {"l/m/y"}} << all << 10
            << QStringList{"l l", "l/x f WritesThroughLink(l)", "l/m/y f WritesThroughLink(l)"};

        // Implied folders, each once, before what lies below them.
        QTest::newRow("implied folders")
            << Entries{{"a/b/c/x"}, {"a/b/y"}, {"a/z/"}} << all << 10
            << QStringList{"a/ d", "a/b/ d", "a/b/c/ d", "a/b/c/x f", "a/b/y f", "a/z/ d"};

        // The selection and Mac metadata.
        QTest::newRow("selection") << Entries{{"a/x"}, {"b/y"}, {"a"}} << QStringList{"a"} << 10
                                   << QStringList{"a/ d", "a/x f", "a f SameNameAsEarlier"};
        QTest::newRow("mac metadata left out")
            << Entries{{"__MACOSX/._x"}, {".DS_Store"}, {"x"}} << all << 10 << QStringList{"x f"};

        // The full path's length: destination, '/', path, below PATH_MAX; refused before the
        // folders it implies are planned.
        QTest::newRow("path at the bound")
            << Entries{{"ab/cd"}} << all << PATH_MAX - 7 << QStringList{"ab/ d", "ab/cd f"};
        // PATH_MAX - 7 for the destination, 1 for the slash and 6 for "ab/cde" make exactly
        // PATH_MAX, one above the limit of PATH_MAX - 1. The row above is one byte shorter and
        // fits. No "ab/" appears here, as the refusal comes first.
        QTest::newRow("path past the bound")
            << Entries{{"ab/cde"}} << all << PATH_MAX - 7
            << QStringList{
                   QStringLiteral("ab/cde f PathTooLong %1/%2").arg(PATH_MAX).arg(PATH_MAX - 1)};

        // Data shared between entries.
        QTest::newRow("two entries share data")
            << Entries{At("a", 0, 100), At("b", 50), At("c", 200), At("d", 0)} << all << 10
            << QStringList{"a f", "b f DataOverlaps", "c f", "d f DataOverlaps"};
        // The first entry would cover b at 50, and the third claims two million bytes from 200 on,
        // which would cover d at 300. Both are refused for other reasons, so b and d are accepted.
        QTest::newRow("a refused entry takes no part")
            << Entries{At("../a", 0, 100), At("b", 50), At("c", 200, 2 * kDirectoryStart),
                       At("d", 300)}
            << all << 10
            << QStringList{"../a f NameHasDotDot", "b f", "c f DataOutsideArchive", "d f"};
        // Both entries start at 0 and also share a name. Only one reason is kept, and the name is
        // checked before the data.
        QTest::newRow("a clash is reported before the overlap")
            << Entries{At("a", 0), At("a", 0)} << all << 10
            << QStringList{"a f", "a f SameNameAsEarlier"};

        // What the local header says.
        QTest::newRow("local headers")
            << Entries{WithLocal("missing", Local::Missing), WithLocal("crc", Local::CrcDiffers),
                       WithLocal("descriptor", Local::CrcInDescriptor),
                       At("beyond", kDirectoryStart - 40), At("wraps", 0, kMax)}
            << all << 10
            << QStringList{"missing f LocalHeaderMissing", "crc f LocalHeaderCrcDiffers",
                           "descriptor f", "beyond f DataOutsideArchive",
                           "wraps f DataOutsideArchive"};

        // Methods, after every other check; a folder's method does not matter.
        QTest::newRow("methods") << Entries{WithMethod("imploded", 6), WithMethod("d/", 6),
                                            WithMethod("lzma", method::kLzma),
                                            [] {
                                                // Has two faults, an unsupported method and no local
                                                // header; the header is the one expected.
                                                E e = WithMethod("missing", 6);
                                                e.local = Local::Missing;
                                                return e;
                                            }(),
                                            [] {
                                                // Starts at 0, where "imploded", the row's first
                                                // entry, lies too. That entry is refused for its
                                                // method and still holds its stretch, unlike the
                                                // entries refused for a name or for running outside
                                                // the archive.
                                                E e = At("overlap", 0);
                                                e.method = 6;
                                                return e;
                                            }()}
                                 << all << 10
                                 << QStringList{"imploded f UnsupportedMethod 6/0", "d/ d",
                                                "lzma f", "missing f LocalHeaderMissing",
                                                "overlap f DataOverlaps"};
    }
    void items() {
        QFETCH(Entries, entries);
        QFETCH(QStringList, selected);
        QFETCH(int, destinationSize);
        QFETCH(QStringList, expected);
        // Runs with the default limit of implied folders; impliedFolderLimit passes a small one.
        const auto planned = MakePlan(entries, selected, std::size_t(destinationSize));
        QCOMPARE(Render(*planned->plan), expected);
    }

    // Folders that only names imply are counted across entries and refused past the limit
    // before anything is planned for the entry that would pass it.
    void impliedFolderLimit_data() {
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<bool>("refused");
        // The limit in these rows is 3. Here a, a/b and c make exactly 3, while the next row adds
        // c/d as the fourth.
        QTest::newRow("up to the limit") << Entries{{"a/b/x"}, {"c/y"}} << false;
        QTest::newRow("past it") << Entries{{"a/b/x"}, {"c/d/y"}} << true;
        QTest::newRow("folders named count as made")
            << Entries{{"a/"}, {"a/b/"}, {"a/b/c/"}, {"a/b/c/x"}} << false;
        // Had f/a/b/c/x counted its folders, they and g and g/h would come to more than 3. It is
        // refused because f is a file, so only the last two count.
        QTest::newRow("an entry refused plans none")
            << Entries{{"f"}, {"f/a/b/c/x"}, {"g/h/y"}} << false;
    }
    void impliedFolderLimit() {
        QFETCH(Entries, entries);
        QFETCH(bool, refused);
        try {
            // The plan itself does not matter here, only whether adding the entries throws.
            MakePlan(entries, {}, 10, 3);
            QVERIFY(!refused);
        } catch (const JobFailure& failure) {
            QVERIFY(refused);
            QCOMPARE(failure.problem().kind, ProblemKind::TooManyImpliedFolders);
            // The failure ends the whole job, so its subject is the archive and not an entry.
            QCOMPARE(failure.problem().subject, std::string("test.zip"));
            QCOMPARE(failure.problem().limit, std::uint64_t(3));
        }
    }

    // The bytes the files take: refused entries, folders and links left out, the sum saturated.
    void bytesToWrite_data() {
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<quint64>("total");
        // With 64-bit wrapping, kMax - 1 plus 5 would give 3 and a second 5 would give 8, which
        // looks like a tiny archive. The total has to stay at kMax, also when more is added after
        // it got there.
        E big{"big"};
        big.usize = kMax - 1;
        E small{"small"};
        small.usize = 5;
        E refused = WithLocal("refused", Local::CrcDiffers);
        refused.usize = 1000;
        // 5 for small and the default 10 for d/x; the implied folder d/ and the link add nothing.
        QTest::newRow("sum") << Entries{small, {"d/x"}, Link("l")} << quint64(15);
        QTest::newRow("refused left out") << Entries{refused, small} << quint64(5);
        QTest::newRow("saturated") << Entries{big, small, small} << quint64(kMax);
    }
    void bytesToWrite() {
        QFETCH(Entries, entries);
        QFETCH(quint64, total);
        QCOMPARE(MakePlan(entries)->plan->BytesToWrite(), std::uint64_t(total));
    }

    // Where a link's target leads from the link's folder; links on the way are looked up in
    // standing ("path=link" stays inside, "path=escaping" leads out).
    void linkTarget_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QStringList>("standing");
        QTest::addColumn<QString>("expected");
        const QStringList none;
        QTest::newRow("sibling") << "d/l"
                                 << "x" << none << "";
        // From d/e the "./" stays, the first ".." leads to d and the second to the top, so x is
        // still inside.
        QTest::newRow("up inside") << "d/e/l"
                                   << "./../../x" << none << "";
        QTest::newRow("empty") << "l"
                               << "" << none << "LinkTargetEmpty";
        QTest::newRow("control") << "l"
                                 << "a\tb" << none << "LinkTargetHasControl";
        QTest::newRow("absolute") << "l"
                                  << "/etc/passwd" << none << "LinkTargetOutside(/etc/passwd)";
        QTest::newRow("climbing out") << "d/l"
                                      << "../../x" << none << "LinkTargetOutside(../../x)";
        // The first step already leaves the top folder. That the next name might lead back in does
        // not count, whatever the destination is called.
        QTest::newRow("out and back in") << "l"
                                         << "../top/x" << none << "LinkTargetOutside(../top/x)";
        QTest::newRow("into a link") << "l"
                                     << "m/x" << QStringList{"m=link"} << "";
        // The file system takes ".." from where the link m leads, not from the folder that holds
        // m, so the text alone cannot tell where this ends.
        QTest::newRow("back out of a link")
            << "l"
            << "m/../x" << QStringList{"m=link"} << "LinkTargetThroughLink(m/../x)";
        QTest::newRow("back out below a link")
            << "l"
            << "m/y/../x" << QStringList{"m=link"} << "LinkTargetThroughLink(m/y/../x)";
        // "../s" from the folder d is s at the top, which is known to lead out.
        QTest::newRow("through an escaping link")
            << "d/l"
            << "../s/x" << QStringList{"s=escaping"} << "LinkTargetOutside(../s/x)";
        // Past m the path as written is no longer the real place, so what stands under the name
        // m/s says nothing about the target. With a lookup there this row would be refused.
        QTest::newRow("nothing looked up below a link")
            << "l"
            << "m/s/x" << QStringList{"m=link", "m/s=escaping"} << "";
    }
    void linkTarget() {
        QFETCH(QString, link);
        QFETCH(QString, target);
        QFETCH(QStringList, standing);
        QFETCH(QString, expected);
        std::map<std::string, LinkAt> links;
        for (const QString& s : standing) {
            const QStringList parts = s.split('=');
            links[parts[0].toStdString()] = parts[1] == "link" ? LinkAt::Link : LinkAt::Escaping;
        }
        // The callback is asked with paths from the top folder, such as "s" for "../s" in d, so
        // the standing column uses the same form.
        const auto reason =
            CheckLinkTarget(link.toStdString(), target.toStdString(), [&](const std::string& p) {
                const auto it = links.find(p);
                return it == links.end() ? LinkAt::None : it->second;
            });
        // No reason means the target is accepted, and that compares as an empty string.
        QCOMPARE(reason ? Describe(*reason) : QString(), expected);
    }
};

QTEST_GUILESS_MAIN(ExtractionPlanSuite)
#include "tst_extraction_plan.moc"
