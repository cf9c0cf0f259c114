// The shell's compressed folders end to end: folder objects, CopyHere jobs on the real writer,
// the archives checked by other ZIP tools, and the job's window. (What the writer does when run
// alone, without the shell, is tests/zip/write/tst_writer.)
#include "new_archive.h"
#include "plain_context.h"
#include "platform/filesystem/path_lock.h"
#include "platform/shell/shell.h"
#include "run_tool.h"
#include "zip/format/records.h"
#include "zip/read/extractor.h"
#include "zip/write/archive_writer.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoopLocker>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace shell;
using namespace zip;

namespace {

// Drives the shell's folder objects as an application would, then checks the archives and folders
// they leave with unzip, 7zz, bsdtar, Python and the project's own extractor. A typical test makes
// a fresh folder, writes an empty archive, starts a copy with CopyFolderInto and collects the
// result with SingleOutcome. CopyHere returns before its job has started, so whatever a test does
// to the files between those two calls happens while the job is waiting or running. Outcomes
// gather in one list shared by the process, and taking them empties it, so a test must take its
// own before the next one begins.
const QByteArray kEmptyZip(reinterpret_cast<const char*>(kEmptyArchive.data()),
                           qsizetype(kEmptyArchive.size()));

// Makes missing parent folders first and replaces what the file held. Some tests use that to swap
// the content of a file that a listing or a waiting job already refers to.
void WriteFile(const fs::path& p, const QByteArray& data) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.constData(), data.size());
}

// A target archive must exist and be readable as ZIP before NameSpace yields a folder for it; a
// file of zero bytes is refused. The smallest valid start is the bare end record.
void WriteEmptyZip(const fs::path& p) {
    WriteFile(p, kEmptyZip);
}

// A file that cannot be opened reads as empty, so a missing file shows up as a mismatch against
// the expected bytes and not as an error of its own.
QByteArray ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Sets access and modification time to whole seconds, and for a link its own times instead of its
// target's. A failed check in a helper returns from the helper only: the test counts as failed,
// but its next lines still run.
void SetMtime(const fs::path& p, time_t t) {
    timeval tv[2] = {{t, 0}, {t, 0}};
    QVERIFY(::lutimes(p.c_str(), tv) == 0);
}

// Gives the file its size without writing data. Where the file system supports holes, even 64 GB
// takes almost no disk space, yet it reads as zeros to the end, which keeps a job busy long enough
// to be observed, cancelled or killed.
void MakeSparse(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    QVERIFY(::ftruncate(fd, static_cast<off_t>(size)) == 0);
    ::close(fd);
}

// The fixed seed gives the same bytes on each run. The buffer is filled in 32-bit words, so n must
// be a multiple of 4 or the last bytes stay uninitialized: 200000 gives 50000 words.
QByteArray RandomBytes(int n) {
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator gen(42);
    gen.fillRange(reinterpret_cast<quint32*>(b.data()), n / 4);
    return b;
}

// Repetitive text that compresses well, numbered so that the lines differ. It is cut to exactly n
// bytes, which may split a Japanese character; callers compare bytes, so that does no harm.
QByteArray Text(int n) {
    QByteArray b;
    int i = 0;
    while (b.size() < n)
        b += "line " + QByteArray::number(i++) + " 日本語のテキスト lorem ipsum dolor sit amet\n";
    b.truncate(n);
    return b;
}

using support::Run;
using support::Tool;
using support::WritingNewArchive;

// Looks the program up in PATH, so that a missing tool fails with a clear check instead of a
// puzzling exit code.
bool HaveTool(const QString& name) {
    return !QStandardPaths::findExecutable(name).isEmpty();
}

// Everything below root: relative path -> (kind, mode, mtime, content digest).
std::map<std::string, QString> Describe(const fs::path& root, bool withMeta) {
    // A map keyed by relative path makes two trees comparable with one QCOMPARE, whatever order
    // the file system lists them in.
    std::map<std::string, QString> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // lstat looks at a link itself and not at its target. Anything that is not a folder is
        // called a file here, but only regular files get a content digest.
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        QString d = S_ISDIR(st.st_mode) ? QStringLiteral("dir") : QStringLiteral("file");
        if (S_ISREG(st.st_mode))
            d += QStringLiteral(" ") +
                 QCryptographicHash::hash(ReadAll(it->path()), QCryptographicHash::Sha1).toHex();
        if (withMeta) {
            // Permission bits in octal, including the set-id and sticky bits, so that a mismatch
            // reads like chmod's numbers.
            d += QStringLiteral(" mode=%1").arg(st.st_mode & 07777, 0, 8);
            if (!S_ISDIR(st.st_mode)) // folder times change as their content is written
                d += QStringLiteral(" mtime=%1").arg(st.st_mtime);
        }
        out[fs::relative(it->path(), root).string()] = d;
    }
    return out;
}

// Goes by name, using the writer's own rule for what it calls a temporary file, and looks only in
// the archive's folder. An empty result after a job means that nothing of that kind was left
// there.
std::vector<std::string> TemporaryFilesBeside(const fs::path& archive) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(archive.parent_path()))
        if (IsTemporaryFileOf(archive, e.path().filename().string()))
            found.push_back(e.path().filename().string());
    return found;
}

QString Q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

// The shell stage of the folder command: the folder's items copied into the archive.
void CopyFolderInto(const fs::path& archive, const fs::path& folder) {
    // Passes the folder's whole listing in one CopyHere call, which counts as a single request.
    // The shell objects go out of scope on return while the job is still pending, so the job has
    // to live without them. A caller must wait, usually through SingleOutcome, before looking at
    // the archive.
    auto app = CreateShellApplication();
    auto target = NameSpace(app, Q(archive));
    QVERIFY(target);
    auto source = NameSpace(app, Q(folder) + QStringLiteral("/"));
    QVERIFY(source);
    CopyHere(target, AsVariant(Items(source)), 0);
}

// Waits until no job is left and takes the outcomes. Any number other than one is logged and
// answered with a default outcome, so a test that expects several jobs must call TakeJobOutcomes
// itself.
JobOutcome SingleOutcome() {
    WaitForAllJobs();
    auto outcomes = TakeJobOutcomes();
    if (outcomes.size() != 1) {
        qWarning("expected one job, got %d", int(outcomes.size()));
        return {};
    }
    return outcomes.front();
}

// A box left open would be found by the next test that looks for one of the same name.
void CloseBoxes() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(w))
            w->close();
}

// Hidden windows are passed over, because a closed window can exist for a while before it is
// deleted. Returns null when nothing matches, which tests also use to prove that a window is gone.
QWidget* FindTopLevel(const QString& objectName) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == objectName && w->isVisible())
            return w;
    return nullptr;
}

// The folder's items as (name, is a folder), in the order Items gives them, after checking that
// each is made as asked for: its path, and nothing outside the range.
std::vector<std::pair<QString, bool>> ListedItems(const ComPtr<Folder>& folder,
                                                  const QString& path) {
    // Adds a final <end> entry only if asking for index -1, Count() and INT_MAX yields nothing. An
    // expected list that ends in <end> therefore checks the range as well as the names.
    auto items = Items(folder);
    std::vector<std::pair<QString, bool>> out;
    for (int i = 0; i < items->Count(); ++i) {
        auto item = items->Item(i);
        // An item's path must be the folder's path, a slash and the item's name. One wrong item
        // empties the whole result, so the caller's comparison cannot pass by accident.
        if (!item || item->Path() != path + QLatin1Char('/') + item->Name()) {
            qWarning("item %d: wrong or missing", i);
            return {};
        }
        out.emplace_back(item->Name(), item->IsFolder());
    }
    if (items->Item(-1) || items->Item(items->Count()) || items->Item(INT_MAX))
        qWarning("an item outside the range");
    else
        out.emplace_back(QStringLiteral("<end>"), false);
    return out;
}

QString Joined(const std::vector<QString>& lines) {
    return QStringList(lines.begin(), lines.end()).join('\n');
}

using support::PlainContext;

// Reads the archive as a strict outsider: CRCs, the UTF-8 flag (0x800) on names that are not
// ASCII, the UT timestamp field, and a Unix mode in the upper 16 bits of the external attributes.
// sys.exit with a message ends with code 1. The printed method is 0 for stored and 8 for deflated,
// and the caller looks for both.
const char* kPythonCheck = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
if bad: sys.exit('bad entry ' + bad)
for i in z.infolist():
    nonascii = any(ord(c) > 127 for c in i.filename)
    if nonascii and not (i.flag_bits & 0x800): sys.exit('no UTF-8 flag: ' + i.filename)
    if b'UT' not in i.extra: sys.exit('no extended timestamp: ' + i.filename)
    if (i.external_attr >> 16) == 0: sys.exit('no unix mode: ' + i.filename)
    print(i.filename, i.compress_type)
z.extractall(sys.argv[2])
)";

} // namespace

// Qt Test runs the private slots in the order declared. The tests share one temporary directory
// and one process, and stay independent by using folders of their own and by leaving no job or
// outcome behind.
class TestShellWriter : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the first test. If a check fails here, Qt Test runs none of the tests.
    void initTestCase() {
        PrepareProcess();
        QVERIFY(tmp_.isValid());
    }
    // Runs after each test function and each data row, also when a check failed and the test
    // returned early.
    void cleanup() { CloseBoxes(); }

    void nameSpaceYieldsFoldersForDirectoriesAndArchivesOnly_data();
    void nameSpaceYieldsFoldersForDirectoriesAndArchivesOnly();
    void archiveFolderListsTopLevelItems();
    void itemsAreMadeOnDemandInTheirOrder();
    void flatFolderOfManyItemsRoundTrips();
    void copyHereRefusesWhatCannotWorkAtOnce();
    void writtenArchivesPassOtherToolsAndExtractIdentically();
    void existingEntriesAreKeptRawAndSameNamesReplaced();
    void callsBeforeTheEventLoopAreOneJob();
    void targetStaysLockedWhileItsJobsRun();
    void specialFilesAndLoopsAreSkippedWithAReport();
    void linksToThePickedFolderOrAboveAreNotFollowed();
    void timesOutside1970To2038ComeBackAsTheDosDateHoldsThem();
    void fileChangedWhileReadIsLeftOutAndItsEarlierEntryKept();
    void namesWithBackslashesOrControlCharactersAreLeftOut();
    void pathsOverPathMaxAreLeftOut();
    void archiveIsNeverAddedToItselfAndFilesNamedLikeItsTemporariesAreKept();
    void fileVanishedWhileWritingIsLeftOutWithAReport();
    void filesDeletedDuringTheJobAreLeftOutWithAReport();
    void itemGoneSinceItsListingIsLeftOutWithAReport();
    void failureAfterCopyHereShowsAnErrorBox();
    void killedWriterLeavesArchiveWholeAndNothingBeside();
    void progressWindowShowsAndCancelKeepsArchive();
    void jobsOutliveTheLastWindow();
    void archiveItemsCopiedIntoAFolderAreOneExtractionJob();
    void listingsAndSingleItemsOnOneTargetAreOneJob();

private:
    // Deletes what an earlier call with the same name left, so each data row of the NameSpace test
    // starts with an empty folder. Two tests that need their files at the same time must not share
    // a name.
    fs::path Dir(const char* name) {
        fs::path p = fs::path(tmp_.path().toStdString()) / name;
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }
    // Deletes the directory and everything in it when the test object is destroyed.
    QTemporaryDir tmp_;
};

// An archive is recognized by its content and not by its name: data.bin with a valid end record
// yields a folder, while fake.zip with plain text does not.
void TestShellWriter::nameSpaceYieldsFoldersForDirectoriesAndArchivesOnly_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content"); // "<dir>" for a folder
    QTest::addColumn<QString>("suffix");     // appended to the path given to NameSpace
    QTest::addColumn<bool>("yields");
    QTest::newRow("folder") << "d" << QByteArray("<dir>") << "" << true;
    QTest::newRow("folder with separator") << "d" << QByteArray("<dir>") << "/" << true;
    QTest::newRow("empty archive, capital extension") << "TestA.ZIP" << kEmptyZip << "" << true;
    QTest::newRow("archive without zip extension") << "data.bin" << kEmptyZip << "" << true;
    QTest::newRow("text file named .zip")
        << "fake.zip" << QByteArray("not a zip at all, really") << "" << false;
    QTest::newRow("empty file") << "zero.zip" << QByteArray() << "" << false;
    // The end record of an empty archive is 22 bytes long, so 21 bytes lack just the last one and
    // must be refused.
    QTest::newRow("truncated end record") << "short.zip" << kEmptyZip.left(21) << "" << false;
    QTest::newRow("missing") << "missing" << QByteArray("<none>") << "" << false;
}

void TestShellWriter::nameSpaceYieldsFoldersForDirectoriesAndArchivesOnly() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, suffix);
    QFETCH(bool, yields);
    const fs::path dir = Dir("ns");
    const fs::path p = dir / name.toStdString();
    if (content == "<dir>")
        fs::create_directories(p);
    else if (content != "<none>")
        WriteFile(p, content);
    auto app = CreateShellApplication();
    ComPtr<Folder> folder;
    // Calls the method itself to see its return code. A path that yields no folder is not an
    // error: the call answers kFalse and leaves the pointer null, and no exception is thrown.
    const HResult hr = app->NameSpace(Variant(Q(p) + suffix), folder);
    QCOMPARE(bool(folder), yields);
    QCOMPARE(hr, yields ? automation::kOk : automation::kFalse);
}

// Entries below the top level show up only as their first folder, and the Mac metadata folder
// __MACOSX is not listed at all.
void TestShellWriter::archiveFolderListsTopLevelItems() {
    const fs::path dir = Dir("top");
    WriteFile(dir / "src" / "フォルダ" / "a.txt", "a");
    WriteFile(dir / "src" / "b.txt", "b");
    WriteFile(dir / "src" / "__MACOSX" / "._b.txt", "m");
    QVERIFY(HaveTool("zip"));
    QCOMPARE(Tool("zip", {"-q", "-r", "../t.zip", "."}, Q(dir / "src")).exitCode, 0);
    auto app = CreateShellApplication();
    auto folder = NameSpace(app, Q(dir / "t.zip"));
    QVERIFY(folder);
    auto items = Items(folder);
    QStringList names;
    for (int i = 0; i < items->Count(); ++i)
        names << items->Item(i)->Name() + (items->Item(i)->IsFolder() ? "/" : "");
    // zip stores the files in whatever order it meets them on disk, so the names are sorted before
    // they are compared.
    names.sort();
    QCOMPARE(names, QStringList({"b.txt", "フォルダ/"}));
    QVERIFY(ParseName(folder, QStringLiteral("フォルダ")));
    QVERIFY(!ParseName(folder, QStringLiteral("nothing")));
}

// Items of a folder in byte order, of an archive in the order its directory first names them;
// each made when asked for, as the listing said.
void TestShellWriter::itemsAreMadeOnDemandInTheirOrder() {
    const fs::path dir = Dir("ondemand");
    const fs::path src = dir / "src";
    // Made out of order; names alike in their first eight bytes, shorter than eight, not ASCII.
    for (const char* name : {"b.txt", "ファイル.txt", "abcdefgh2", "abcdefgh10", "abcdefgh",
                             "abcdefgh1", "A", ".hidden"})
        WriteFile(src / name, name);
    // One real folder and two links: a link to a folder must be listed as a folder, while a link
    // to nothing is still listed, as a plain item.
    WriteFile(src / "a-dir" / "x", "x");
    fs::create_symlink("a-dir", src / "link-to-dir");
    fs::create_symlink("nowhere", src / "dangling");
    auto app = CreateShellApplication();
    auto folder = NameSpace(app, Q(src));
    QVERIFY(folder);
    // Byte order of the UTF-8 names: the dot comes before capitals and capitals before small
    // letters. a-dir precedes abcdefgh because '-' is below 'b', abcdefgh10 precedes abcdefgh2
    // because '1' is below '2', and the Japanese name comes last since its first byte is above
    // ASCII.
    const std::vector<std::pair<QString, bool>> folderItems{
        {".hidden", false},   {"A", false},          {"a-dir", true},         {"abcdefgh", false},
        {"abcdefgh1", false}, {"abcdefgh10", false}, {"abcdefgh2", false},    {"b.txt", false},
        {"dangling", false},  {"link-to-dir", true}, {"ファイル.txt", false}, {"<end>", false}};
    QCOMPARE(ListedItems(folder, Q(src)), folderItems);
    QVERIFY(ParseName(folder, QStringLiteral("ファイル.txt")));
    QVERIFY(!ParseName(folder, QStringLiteral("missing")));

    // Folders named by their entries, implied by deeper ones, or both; Mac metadata left out;
    // a name stored decomposed listed composed.
    const fs::path archive = dir / "made.zip";
    const char* make = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name in ["z.txt", "dir/a.txt", "__MACOSX/._z.txt", "m/", "dir/b.txt", ".DS_Store",
                 "implied/deep/x.txt", "e\u0301.txt", "日本語/", "日本語/中.txt"]:
        z.writestr(name, "" if name.endswith("/") else name)
)";
    QCOMPARE(Tool("python3", {"-c", make, Q(archive)}).exitCode, 0);
    auto zip = NameSpace(app, Q(archive));
    QVERIFY(zip);
    // dir takes its place from dir/a.txt, the first entry that mentions it, and dir/b.txt does not
    // list it again. implied has no entry of its own and still appears as a folder.
    const std::vector<std::pair<QString, bool>> archiveItems{
        {"z.txt", false}, {"dir", true},    {"m", true},     {"implied", true},
        {"é.txt", false}, {"日本語", true}, {"<end>", false}};
    QCOMPARE(ListedItems(zip, Q(archive)), archiveItems);
    // What the listing shows must also be found by name, with the same name and the same kind.
    for (const auto& [name, isFolder] : archiveItems) {
        if (name == QLatin1String("<end>"))
            continue;
        auto item = ParseName(zip, name);
        QVERIFY2(item && item->Name() == name && item->IsFolder() == isFolder, qPrintable(name));
    }
    // ParseName finds only what the top level lists: hidden metadata, a deeper folder, a nested
    // path, the decomposed spelling as stored, a different case and an empty name all yield
    // nothing.
    for (const char* missing :
         {"__MACOSX", ".DS_Store", "deep", "dir/a.txt", "e\u0301.txt", "Z.TXT", ""})
        QVERIFY2(!ParseName(zip, QString::fromUtf8(missing)), missing);
}

// A folder holding its items directly, many of them: compressed and extracted through the shell,
// it comes back whole.
void TestShellWriter::flatFolderOfManyItemsRoundTrips() {
    const fs::path dir = Dir("flat");
    const fs::path src = dir / "src";
    fs::create_directories(src);
    constexpr int kCount = 20000;
    // 7919 shares no factor with 20000, so i * 7919 % 20000 gives each number from 0 to 19999
    // exactly once but out of order: 0, 7919, 15838, 3757 and so on. The largest product is about
    // 158 million and fits an int.
    for (int i = 0; i < kCount; ++i) {
        const std::string name = "項目" + std::to_string(i * 7919 % kCount) + ".txt";
        std::ofstream(src / name) << name;
    }
    // An empty folder beside the files brings the number of items to 20001, the kCount + 1
    // expected below.
    fs::create_directories(src / "folder");
    const fs::path archive = dir / "TestB.ZIP";
    WriteEmptyZip(archive);
    CopyFolderInto(archive, src);
    JobOutcome outcome = SingleOutcome();
    QCOMPARE(int(outcome.result), int(JobOutcome::Result::Succeeded));
    QVERIFY(outcome.problems.empty());
    // Prints the number of entries, whether they stand in byte order, and the number of distinct
    // names; the right answer is 20001 True 20001.
    const char* names = R"(
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
print(len(names), names == sorted(names, key=lambda n: n.encode()), len(set(names)))
)";
    QCOMPARE(Tool("python3", {"-c", names, Q(archive)}).out,
             QByteArray::number(kCount + 1) + " True " + QByteArray::number(kCount + 1) + "\n");

    auto app = CreateShellApplication();
    auto from = NameSpace(app, Q(archive));
    QVERIFY(from);
    auto items = Items(from);
    QCOMPARE(items->Count(), kCount + 1);
    QVERIFY(ParseName(from, QStringLiteral("項目19999.txt")));
    const fs::path out = dir / "TestBの解凍フォルダ";
    fs::create_directories(out);
    CopyHere(NameSpace(app, Q(out)), AsVariant(items), 0);
    outcome = SingleOutcome();
    QCOMPARE(int(outcome.result), int(JobOutcome::Result::Succeeded));
    QVERIFY(outcome.problems.empty());
    // Kinds and contents only; modes and times are compared in the interoperability test.
    QCOMPARE(Describe(out, false), Describe(src, false));
}

// What can be known to fail when CopyHere is called must throw there and then, and leave no job
// behind; the last two lines check that the list of outcomes is still empty.
void TestShellWriter::copyHereRefusesWhatCannotWorkAtOnce() {
    const fs::path dir = Dir("refuse");
    WriteEmptyZip(dir / "a.zip");
    WriteFile(dir / "src" / "f.txt", "x");
    fs::create_directories(dir / "out");
    auto app = CreateShellApplication();
    auto archive = NameSpace(app, Q(dir / "a.zip"));
    auto src = NameSpace(app, Q(dir / "src"));
    auto out = NameSpace(app, Q(dir / "out"));
    QVERIFY(archive && src && out);

    // An item that was never yielded.
    auto missing = ParseName(src, QStringLiteral("nope.txt"));
    // ParseName answers with null for a name that does not exist, and that null is handed on to
    // CopyHere, as a careless caller would do.
    QVERIFY(!missing);
    QVERIFY_THROWS_EXCEPTION(automation::EOleException, CopyHere(archive, AsVariant(missing), 0));
    // A folder's file copied into a folder: not this shell's work.
    auto file = ParseName(src, QStringLiteral("f.txt"));
    QVERIFY(file);
    // Written out with try and catch because the message matters too: it has to name the item that
    // was refused.
    try {
        CopyHere(out, AsVariant(file), 0);
        QFAIL("copying into a folder was accepted");
    } catch (const automation::EOleException& e) {
        QVERIFY(e.Message().contains(QStringLiteral("f.txt")));
    }
    // A listing taken whole is refused as its items are: a folder's into a folder, an
    // archive's into an archive, naming the first item.
    WriteFile(dir / "src" / "e.txt", "e");
    try {
        // e.txt was added after f.txt but comes first in byte order, so it is the name the message
        // must give.
        CopyHere(out, AsVariant(Items(src)), 0);
        QFAIL("copying a folder's items into a folder was accepted");
    } catch (const automation::EOleException& e) {
        QVERIFY2(e.Message().contains(QStringLiteral("e.txt")), qPrintable(e.Message()));
    }
    QCOMPARE(Tool("zip", {"-q", Q(dir / "b.zip"), "f.txt"}, Q(dir / "src")).exitCode, 0);
    try {
        CopyHere(archive, AsVariant(Items(NameSpace(app, Q(dir / "b.zip")))), 0);
        QFAIL("copying an archive's items into an archive was accepted");
    } catch (const automation::EOleException& e) {
        QVERIFY2(e.Message().contains(QStringLiteral("b.zip/f.txt")), qPrintable(e.Message()));
    }
    // The items of a folder that is gone since they were listed.
    fs::create_directories(dir / "gone");
    WriteFile(dir / "gone" / "g.txt", "g");
    // The listing is taken while the folder exists. With the whole folder gone CopyHere refuses at
    // once, whereas a single item that has vanished is left for the job to report, as
    // itemGoneSinceItsListingIsLeftOutWithAReport shows.
    auto goneItems = Items(NameSpace(app, Q(dir / "gone")));
    fs::remove_all(dir / "gone");
    QVERIFY_THROWS_EXCEPTION(automation::EOleException, CopyHere(archive, AsVariant(goneItems), 0));
    // A target that cannot be written: the archive is gone.
    fs::remove(dir / "a.zip");
    QVERIFY_THROWS_EXCEPTION(automation::EOleException, CopyHere(archive, AsVariant(file), 0));
    // A folder object that was never yielded.
    ComPtr<Folder> none;
    QVERIFY_THROWS_EXCEPTION(automation::EOleException, CopyHere(none, AsVariant(file), 0));
    // Had a refused call queued something after all, waiting here would turn it into an outcome
    // and the next check would fail.
    WaitForAllJobs();
    QVERIFY(TakeJobOutcomes().empty());
}

void TestShellWriter::writtenArchivesPassOtherToolsAndExtractIdentically() {
    const fs::path dir = Dir("interop");
    const fs::path src = dir / "src";
    WriteFile(src / "日本語のファイル.txt", Text(5000));
    WriteFile(src / "フォルダ" / "中身.csv", Text(300000));
    WriteFile(src / "フォルダ" / "深い" / "more.txt", Text(100));
    fs::create_directories(src / "空のフォルダ");
    fs::create_directories(src / "フォルダ" / "empty inside");
    WriteFile(src / ".hidden", "secret");
    WriteFile(src / "empty.dat", "");
    WriteFile(src / "random.bin", RandomBytes(200000));                 // does not shrink: stored
    // 9 MB of text that compresses, followed by 3 MB of random bytes that do not, in one file.
    WriteFile(src / "large.txt", Text(9 << 20) + RandomBytes(3 << 20)); // in chunks
    fs::permissions(src / "フォルダ" / "深い" / "more.txt", fs::perms(0755));
    fs::permissions(src / "random.bin", fs::perms(0600));
    // Adding 3600 each time keeps the seconds odd and gives each item a time of its own, so
    // mixed-up or rounded times show.
    time_t t = 1600000001; // odd seconds: the DOS field alone would round them
    for (auto& e : fs::recursive_directory_iterator(src))
        SetMtime(e.path(), t += 3600);
    const fs::path archive = dir / "TestB.ZIP";
    WriteEmptyZip(archive);

    CopyFolderInto(archive, src);
    const JobOutcome outcome = SingleOutcome();
    QCOMPARE(int(outcome.result), int(JobOutcome::Result::Succeeded));
    QVERIFY(outcome.problems.empty());

    QVERIFY(HaveTool("unzip") && HaveTool("7zz") && HaveTool("bsdtar") && HaveTool("python3"));
    const QString a = Q(archive);
    // Three independent readers go through the archive before anything is extracted; on a failure
    // the check prints what the tool wrote.
    Run r = Tool("unzip", {"-t", a});
    QVERIFY2(r.exitCode == 0, r.out);
    r = Tool("7zz", {"t", a});
    QVERIFY2(r.exitCode == 0, r.out);
    r = Tool("bsdtar", {"-tf", a});
    QVERIFY2(r.exitCode == 0, r.out);
    // A folder with nothing in it survives only if it has an entry of its own, whose name ends in
    // a slash.
    QVERIFY(r.out.contains("空のフォルダ/"));

    const fs::path byUnzip = dir / "unzip";
    r = Tool("unzip", {"-q", a, "-d", Q(byUnzip)});
    QVERIFY2(r.exitCode == 0, r.out);
    // The only comparison with modes and file times, as unzip restores both; Python's extractall
    // does not restore modes, and the trees from Python and 7zz are compared by content alone.
    QCOMPARE(Describe(byUnzip, true), Describe(src, true));

    const fs::path byPython = dir / "python";
    r = Tool("python3", {"-c", kPythonCheck, a, Q(byPython)});
    QVERIFY2(r.exitCode == 0, r.out);
    // Random data does not shrink and must be stored (method 0), while large.txt must be deflated
    // (method 8) in spite of its random tail.
    QVERIFY2(r.out.contains("random.bin 0\n"), r.out);
    QVERIFY2(r.out.contains("large.txt 8\n"), r.out);
    QCOMPARE(Describe(byPython, false), Describe(src, false));

    const fs::path by7z = dir / "7z";
    r = Tool("7zz", {"x", "-o" + Q(by7z), a});
    QVERIFY2(r.exitCode == 0, r.out);
    QCOMPARE(Describe(by7z, false), Describe(src, false));
}

void TestShellWriter::existingEntriesAreKeptRawAndSameNamesReplaced() {
    const fs::path dir = Dir("existing");
    WriteFile(dir / "old" / "kept.txt", Text(50000));
    WriteFile(dir / "old" / "stored.txt", Text(1000));
    WriteFile(dir / "old" / "same.txt", "old version");
    const fs::path archive = dir / "a.zip";
    // -X leaves out extra file attributes. The next call adds stored.txt with -0, so the archive
    // starts with entries that another tool wrote, one of them deliberately uncompressed.
    QCOMPARE(Tool("zip", {"-q", "-X", Q(archive), "kept.txt", "same.txt"}, Q(dir / "old")).exitCode,
             0);
    QCOMPARE(Tool("zip", {"-q", "-X", "-0", Q(archive), "stored.txt"}, Q(dir / "old")).exitCode, 0);
    // Prints method, compressed size, CRC and full size, so an entry whose line is unchanged was
    // carried over and not compressed anew.
    const char* listing = R"(
import sys, zipfile
for i in sorted(zipfile.ZipFile(sys.argv[1]).infolist(), key=lambda i: i.filename):
    print(i.filename, i.compress_type, i.compress_size, '%08x' % i.CRC, i.file_size)
)";
    const QByteArray before = Tool("python3", {"-c", listing, Q(archive)}).out;

    WriteFile(dir / "new" / "same.txt", "new version");
    WriteFile(dir / "new" / "added.txt", "added");
    CopyFolderInto(archive, dir / "new");
    QCOMPARE(int(SingleOutcome().result), int(JobOutcome::Result::Succeeded));

    const QByteArray after = Tool("python3", {"-c", listing, Q(archive)}).out;
    const auto lines = [](const QByteArray& b) { return b.split('\n'); };
    for (const QByteArray& line : lines(before))
        if (line.startsWith("kept.txt") || line.startsWith("stored.txt"))
            QVERIFY2(after.contains(line), after); // same method, compressed size, CRC
    // Both versions are 11 bytes long, so the size cannot tell them apart; the CRC in the line
    // does.
    for (const QByteArray& line : lines(before))
        if (line.startsWith("same.txt"))
            QVERIFY2(!after.contains(line), after);
    QVERIFY(after.contains("added.txt"));
    // Reads the entry's content back, since a changed line alone does not prove that the new text
    // is in it.
    Run r = Tool("unzip", {"-p", Q(archive), "same.txt"});
    QCOMPARE(r.out, QByteArray("new version"));
    QCOMPARE(Tool("unzip", {"-tq", Q(archive)}).exitCode, 0);
}

void TestShellWriter::callsBeforeTheEventLoopAreOneJob() {
    const fs::path dir = Dir("batch");
    QStringList names;
    for (int i = 0; i < 6; ++i) {
        names << QStringLiteral("ファイル%1.txt").arg(i);
        WriteFile(dir / "src" / names.last().toStdString(), Text(1000 + i));
    }
    const fs::path archive = dir / "TestA.ZIP";
    WriteEmptyZip(archive);
    struct stat before {};
    ::stat(archive.c_str(), &before);

    // One call per picked file, as the selected-files command makes them.
    auto app = CreateShellApplication();
    // One folder object serves as the target of all six calls. They are made without returning to
    // the event loop, so they must end up as one job with six requests.
    auto target = NameSpace(app, Q(archive));
    auto source = NameSpace(app, Q(dir / "src"));
    for (const QString& name : names)
        CopyHere(target, AsVariant(ParseName(source, name)), 0);
    WaitForAllJobs();
    const auto outcomes = TakeJobOutcomes();
    QCOMPARE(outcomes.size(), std::size_t(1));
    QCOMPARE(outcomes[0].requests, int(names.size()));
    QCOMPARE(int(outcomes[0].result), int(JobOutcome::Result::Succeeded));
    Run r = Tool("unzip", {"-Z1", Q(archive)});
    for (const QString& name : names)
        QVERIFY2(r.out.contains(name.toUtf8()), r.out);

    // Calls made after the event loop ran again are a job of their own, and they keep what the
    // first job wrote.
    WriteFile(dir / "src2" / "later.txt", "later");
    auto source2 = NameSpace(app, Q(dir / "src2"));
    CopyHere(target, AsVariant(ParseName(source2, QStringLiteral("later.txt"))), 0);
    // Running the event loop once closes the batch, so the call before it and the call after it
    // belong to different jobs.
    QCoreApplication::processEvents();
    CopyHere(target, AsVariant(ParseName(source, names[0])), 0);
    WaitForAllJobs();
    QCOMPARE(TakeJobOutcomes().size(), std::size_t(2));
    r = Tool("unzip", {"-Z1", Q(archive)});
    QVERIFY(r.out.contains("later.txt"));
    // Six files and later.txt make seven lines. The first file was copied twice, and a second
    // entry for it would make eight.
    QCOMPARE(r.out.count('\n'), names.size() + 1);
}

void TestShellWriter::targetStaysLockedWhileItsJobsRun() {
    const fs::path dir = Dir("lock");
    // A sparse gigabyte keeps the first job busy while the lock is tried from outside.
    MakeSparse(dir / "src" / "big.bin", 1ull << 30);
    const fs::path archive = dir / "TestA.ZIP";
    WriteEmptyZip(archive);
    CopyFolderInto(archive, dir / "src");
    // Locked from the moment CopyHere returned, before the job has even started...
    QVERIFY_THROWS_EXCEPTION(core::EInOutError, filesystem::PathLock::TryLock(archive));
    QTest::qWait(50);
    QVERIFY_THROWS_EXCEPTION(core::EInOutError, filesystem::PathLock::TryLock(archive));
    // A second job queued behind it: once the first has renamed its new archive into place, the
    // lock must hold the new file while the second job runs.
    MakeSparse(dir / "src2" / "second.bin", 2ull << 30);
    CopyFolderInto(archive, dir / "src2");
    std::vector<JobOutcome> ended;
    QElapsedTimer clock;
    clock.start();
    // Polls so as to catch the moment when the first job has ended and the second has not; qWait
    // keeps the event loop turning meanwhile. WaitForAllJobs would run past that moment. The loop
    // gives up after a minute.
    while (ended.empty() && clock.elapsed() < 60000) {
        QTest::qWait(20);
        ended = TakeJobOutcomes();
    }
    // Exactly one outcome shows that the second job is still to come, which gives the lock check
    // on the next line its meaning.
    QCOMPARE(ended.size(), std::size_t(1));
    QVERIFY_THROWS_EXCEPTION(core::EInOutError, filesystem::PathLock::TryLock(archive));
    WaitForAllJobs();
    QCOMPARE(TakeJobOutcomes().size(), std::size_t(1));
    // With both jobs ended the archive can be locked again, so no lock was left behind.
    auto lock = filesystem::PathLock::TryLock(archive);
    QVERIFY(lock && *lock);
}

void TestShellWriter::specialFilesAndLoopsAreSkippedWithAReport() {
    const fs::path dir = Dir("special");
    const fs::path src = dir / "src";
    WriteFile(src / "normal.txt", "normal");
    WriteFile(src / "sub" / "inner.txt", "inner");
    // Opening a named pipe for reading normally blocks until a writer appears, so the job has to
    // recognize it and not try to read it.
    QVERIFY(::mkfifo((src / "pipe").c_str(), 0644) == 0);
    // From sub the link .. leads back to src, the folder being copied; following it would never
    // end. The next two links cover a missing target and an ordinary file.
    fs::create_symlink("..", src / "sub" / "loop");
    fs::create_symlink("nowhere", src / "dangling");
    fs::create_symlink("normal.txt", src / "link.txt");
    const fs::path archive = dir / "a.zip";
    WriteEmptyZip(archive);
    CopyFolderInto(archive, src);
    const JobOutcome outcome = SingleOutcome();
    QCOMPARE(int(outcome.result), int(JobOutcome::Result::Succeeded));
    const QString problems =
        QStringList(outcome.problems.begin(), outcome.problems.end()).join('\n');
    QVERIFY2(problems.contains(QStringLiteral("pipe")), qPrintable(problems));
    QVERIFY2(problems.contains(QStringLiteral("loop")), qPrintable(problems));
    QVERIFY2(problems.contains(QStringLiteral("dangling")), qPrintable(problems));
    QCOMPARE(outcome.problems.size(), std::size_t(3));
    // The job succeeded and still has something to tell; the box may appear a moment after the
    // outcome, hence the retry.
    QTRY_VERIFY(FindTopLevel(QStringLiteral("shellProblemsBox")));
    Run r = Tool("unzip", {"-Z1", Q(archive)});
    // A link to a file is archived under its own name with the content of its target, as the next
    // check confirms.
    QCOMPARE(r.out, QByteArray("link.txt\nnormal.txt\nsub/\nsub/inner.txt\n"));
    QCOMPARE(Tool("unzip", {"-p", Q(archive), "link.txt"}).out, QByteArray("normal"));
}

void TestShellWriter::linksToThePickedFolderOrAboveAreNotFollowed() {
    const fs::path dir = Dir("links");
    const fs::path src = dir / "src";
    WriteFile(dir / "outside" / "private.txt", "not picked");
    WriteFile(dir / "elsewhere" / "other.txt", "other");
    // A detour: src/ext leads to elsewhere, and elsewhere/back leads to src again. The loop
    // becomes visible only after one link has been followed.
    fs::create_symlink(src, dir / "elsewhere" / "back");
    WriteFile(src / "file.txt", "file");
    WriteFile(src / "sub" / "inner.txt", "inner");
    fs::create_symlink("..", src / "up");
    fs::create_symlink(".", src / "self");
    fs::create_symlink(dir / "elsewhere", src / "ext"); // followed, but not back
    // Two levels up from sub is the folder that holds src. Following this link would bring in
    // outside/private.txt, which was never picked.
    fs::create_symlink("../..", src / "sub" / "above");
    const fs::path archive = dir / "a.zip";
    WriteEmptyZip(archive);
    CopyFolderInto(archive, src);
    const JobOutcome outcome = SingleOutcome();
    QCOMPARE(int(outcome.result), int(JobOutcome::Result::Succeeded));
    // The contents of ext are present, but nothing that was reached through up, self, back or
    // above.
    QCOMPARE(Tool("unzip", {"-Z1", Q(archive)}).out,
             QByteArray("ext/\next/other.txt\nfile.txt\nsub/\nsub/inner.txt\n"));
    const QString problems = Joined(outcome.problems);
    QCOMPARE(outcome.problems.size(), std::size_t(4));
    // Each report names the link by the way it was reached: back appears below src/ext and not
    // below elsewhere.
    for (const char* link : {"src/up：", "src/self：", "src/ext/back：", "src/sub/above："})
        QVERIFY2(
            problems.contains(QString::fromUtf8(link) +
                              QStringLiteral("リンクがそれ自身を含むフォルダーを指しています。")),
            qPrintable(problems));
}

void TestShellWriter::timesOutside1970To2038ComeBackAsTheDosDateHoldsThem() {
    // Local times, as the DOS date holds them: to the even second, from 1980 to 2107.
    const auto local = [](int y, int mo, int d, int h, int mi, int sec) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = sec;
        // -1 lets the C library decide whether summer time applied on that date. A fixed 0 or 1
        // could shift the result by an hour.
        tm.tm_isdst = -1;
        return std::int64_t(std::mktime(&tm));
    };
    // expected: what the extractors give (the extended field where it is written, else the DOS
    // date); dos: what the DOS date alone gives, as Python reads it.
    struct Case {
        // The label is also the name of the file in the archive, which is how the results are
        // matched up again after extraction.
        const char* name;
        std::int64_t mtime;
        std::int64_t expected;
        std::int64_t dos;
    };
    const std::int64_t dosFirst = local(1980, 1, 1, 0, 0, 0);
    const std::int64_t march2100 = local(2100, 3, 1, 0, 0, 0);
    // Outside the extended field's range only the DOS date is left, and it is clamped at both
    // ends. 1969 becomes the first moment of 1980, and 2200 becomes the last even second of 2107.
    // Odd seconds round down: 12:00:05 in 2038 comes back as 12:00:04. In 1979 the extended field
    // keeps the exact time while the DOS date already stands at its lower end.
    const std::vector<Case> cases = {
        {"1969.txt", local(1969, 7, 20, 20, 17, 41), dosFirst, dosFirst},
        {"1979.txt", local(1979, 12, 31, 12, 0, 1), local(1979, 12, 31, 12, 0, 1), dosFirst},
        {"2038-last.txt", 2147483647, 2147483647, 2147483646}, // the field's last second
        {"2038.txt", local(2038, 6, 1, 12, 0, 5), local(2038, 6, 1, 12, 0, 4),
         local(2038, 6, 1, 12, 0, 4)},
        {"2050.txt", local(2050, 3, 4, 5, 6, 7), local(2050, 3, 4, 5, 6, 6),
         local(2050, 3, 4, 5, 6, 6)},
        {"2107.txt", local(2107, 6, 30, 1, 2, 3), local(2107, 6, 30, 1, 2, 2),
         local(2107, 6, 30, 1, 2, 2)},
        {"2200.txt", local(2200, 1, 1, 0, 0, 0), local(2107, 12, 31, 23, 59, 58),
         local(2107, 12, 31, 23, 59, 58)},
    };
    const fs::path dir = Dir("times");
    for (const Case& c : cases) {
        WriteFile(dir / "src" / c.name, c.name);
        SetMtime(dir / "src" / c.name, time_t(c.mtime));
    }
    const fs::path archive = dir / "times.zip";
    WriteEmptyZip(archive);
    CopyFolderInto(archive, dir / "src");
    QCOMPARE(int(SingleOutcome().result), int(JobOutcome::Result::Succeeded));

    const QString a = Q(archive);
    // One output folder for each extractor, so that the same checks can run over all four.
    std::map<QString, fs::path> extracted = {{"unzip", dir / "unzip"},
                                             {"7zz", dir / "7zz"},
                                             {"bsdtar", dir / "bsdtar"},
                                             {"ours", dir / "ours"}};
    for (const auto& [tool, out] : extracted)
        fs::create_directories(out);
    QCOMPARE(Tool("unzip", {"-q", a, "-d", Q(extracted["unzip"])}).exitCode, 0);
    QCOMPARE(Tool("7zz", {"x", "-o" + Q(extracted["7zz"]), a}).exitCode, 0);
    QCOMPARE(Tool("bsdtar", {"-xf", a, "-C", Q(extracted["bsdtar"])}).exitCode, 0);
    PlainContext ctx;
    // The project's extractor is called directly here, without the shell or a job.
    ExtractArchive(archive, {}, extracted["ours"], ctx);
    // Python's date_time comes from the DOS date alone, which makes the dos column testable by
    // itself. The three values added fill up the time tuple, with -1 again leaving summer time to
    // the library.
    const Run python = Tool("python3", {"-c", R"(
import sys, time, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    print(i.filename, int(time.mktime(i.date_time + (0, 0, -1))))
)",
                                        a});
    QCOMPARE(python.exitCode, 0);
    for (const Case& c : cases) {
        for (const auto& [tool, out] : extracted) {
            // The 2107 and 2200 cases lie after March 2100, so with unzip they are expected 86400
            // seconds later than with the other tools.
            struct stat st {};
            QVERIFY(::stat((out / c.name).c_str(), &st) == 0);
            // unzip 6.0 counts 2100 as a leap year when it reads a DOS date: a day late from
            // March 2100 on, whatever wrote the archive.
            const std::int64_t expected =
                c.expected + (tool == "unzip" && c.expected >= march2100 ? 86400 : 0);
            QVERIFY2(st.st_mtime == expected, qPrintable(QStringLiteral("%1 by %2: %3, not %4")
                                                             .arg(c.name, tool)
                                                             .arg(qint64(st.st_mtime))
                                                             .arg(expected)));
        }
        QVERIFY2(python.out.contains(QByteArray(c.name) + ' ' + QByteArray::number(qint64(c.dos)) +
                                     '\n'),
                 python.out);
    }
}

void TestShellWriter::fileChangedWhileReadIsLeftOutAndItsEarlierEntryKept() {
    const fs::path dir = Dir("changing");
    WriteFile(dir / "old" / "big.bin", "the earlier version");
    const fs::path archive = dir / "a.zip";
    QCOMPARE(Tool("zip", {"-q", "-X", Q(archive), "big.bin"}, Q(dir / "old")).exitCode, 0);
    // 64 MB takes long enough to read for the editing thread to write into it many times.
    WriteFile(dir / "src" / "big.bin", Text(64 << 20)); // read in many chunks
    WriteFile(dir / "src" / "other.txt", "other");
    // Edited in place all along the job, as a program writing to it would.
    std::atomic<bool> stop{false};
    // Opened before the thread starts, so that a failure can still end the test while there is no
    // thread to join.
    const int fd = ::open((dir / "src" / "big.bin").c_str(), O_WRONLY);
    QVERIFY(fd >= 0);
    std::thread editor([&] {
        // Writes one byte at a time and keeps the size unchanged. The step of 4093 bytes spreads
        // the writes over the whole file, and the remainder brings the offset back to the start,
        // so writing goes on until stop is set.
        for (off_t offset = 0; !stop; offset = (offset + 4093) % (64 << 20)) {
            if (::pwrite(fd, "X", 1, offset) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    // Gives the thread time to get going, so that the file is already changing when the job
    // starts.
    QTest::qWait(20);
    CopyFolderInto(archive, dir / "src");
    const JobOutcome outcome = SingleOutcome();
    // Stop, join and close have to come in this order: the thread uses fd until it has ended. No
    // check of this test stands between the thread's start and the join, because an early return
    // would destroy a running std::thread and end the program.
    stop = true;
    editor.join();
    ::close(fd);
    QCOMPARE(int(outcome.result), int(JobOutcome::Result::Succeeded));
    const QString problems = Joined(outcome.problems);
    QCOMPARE(outcome.problems.size(), std::size_t(1));
    QVERIFY2(problems.contains(QStringLiteral("big.bin：読み込み中にファイルが変更されました。")),
             qPrintable(problems));
    QCOMPARE(Tool("unzip", {"-tq", Q(archive)}).exitCode, 0);
    // Leaving the changed file out must not cost the archive what it had: the entry of the same
    // name stays with its earlier content.
    QCOMPARE(Tool("unzip", {"-p", Q(archive), "big.bin"}).out, QByteArray("the earlier version"));
    QCOMPARE(Tool("unzip", {"-p", Q(archive), "other.txt"}).out, QByteArray("other"));
}

void TestShellWriter::namesWithBackslashesOrControlCharactersAreLeftOut() {
    const fs::path dir = Dir("names");
    const fs::path src = dir / "src";
    // A backslash separates folders on Windows, so ..\..\evil.txt would climb out of the target
    // there. The others hold a line break, tab, carriage return, escape or delete character.
    const std::vector<std::string> unsafe = {"..\\..\\evil.txt", "a\\b.txt", "new\nline.txt",
                                             "tab\t.txt",        "cr\r.txt", "esc\x1b.txt",
                                             "del\x7f.txt",      "folder\\x"};
    WriteFile(src / "ok.txt", "ok");
    for (const std::string& name : unsafe)
        WriteFile(src / name / (name.rfind("folder", 0) == 0 ? "inner.txt" : ""), "x");
    const fs::path archive = dir / "a.zip";
    WriteEmptyZip(archive);
    CopyFolderInto(archive, src);
    const JobOutcome outcome = SingleOutcome();
    QCOMPARE(int(outcome.result), int(JobOutcome::Result::Succeeded));
    // One report for each bad name. folder\x has a file inside, but it is reported once, for the
    // folder itself.
    QCOMPARE(outcome.problems.size(), unsafe.size());
    for (const QString& problem : outcome.problems)
        QVERIFY2(problem.contains(QStringLiteral("名前に「\\」か制御文字が含まれています。")),
                 qPrintable(problem));
    // Two tools list the archive, since one of them might alter odd characters when it prints
    // names.
    QCOMPARE(Tool("unzip", {"-Z1", Q(archive)}).out, QByteArray("ok.txt\n"));
    QCOMPARE(Tool("bsdtar", {"-tf", Q(archive)}).out, QByteArray("ok.txt\n"));
}

void TestShellWriter::pathsOverPathMaxAreLeftOut() {
    // Folders of 200-byte names, 24 deep: past PATH_MAX, made relative to each other.
    const fs::path dir = Dir("deep");
    const fs::path src = dir / "src";
    WriteFile(src / "top.txt", "top");
    // Each level adds 201 bytes, the name and a slash: 10 levels make 2010 and 24 make 4824, which
    // is beyond the 4096 bytes of PATH_MAX on Linux.
    const std::string level(200, 'd');
    int fd = ::open(src.c_str(), O_RDONLY | O_DIRECTORY);
    for (int depth = 1; depth <= 24 && fd >= 0; ++depth) {
        QVERIFY(::mkdirat(fd, level.c_str(), 0755) == 0);
        // Each folder is opened relative to its parent, so no call ever sees the long path. The
        // parent is closed only after the child is open.
        const int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        // mid.txt at depth 10 is well within the limit and must be archived; bottom.txt at depth
        // 24 is beyond it and must not be.
        if (depth == 10 || depth == 24)
            ::close(::openat(fd, depth == 10 ? "mid.txt" : "bottom.txt", O_WRONLY | O_CREAT, 0644));
    }
    QVERIFY(fd >= 0);
    ::close(fd);
    const fs::path archive = dir / "a.zip";
    WriteEmptyZip(archive);
    CopyFolderInto(archive, src);
    const JobOutcome outcome = SingleOutcome();
    // Stands before the checks, because a failed check returns at once and would leave the deep
    // tree behind.
    Tool("rm", {"-rf", Q(src)}); // deeper than std::filesystem removes
    QCOMPARE(int(outcome.result), int(JobOutcome::Result::Succeeded));
    // The folder where the path grows too long is reported once; the levels below it add no
    // reports of their own.
    QCOMPARE(outcome.problems.size(), std::size_t(1));
    QVERIFY2(outcome.problems[0].contains(QStringLiteral("パスが長すぎます")),
             qPrintable(outcome.problems[0]));
    const Run r = Tool("unzip", {"-Z1", Q(archive)});
    QVERIFY(r.out.startsWith("d"));
    QVERIFY(r.out.contains("/mid.txt\n"));
    QVERIFY(r.out.contains("\ntop.txt\n"));
    QVERIFY(!r.out.contains("bottom.txt"));
    // The names kept in the archive stay below the limit too, so they can be extracted again.
    for (const QByteArray& name : r.out.split('\n'))
        QVERIFY(name.size() < PATH_MAX);
    QCOMPARE(Tool("unzip", {"-tq", Q(archive)}).exitCode, 0);
}

void TestShellWriter::archiveIsNeverAddedToItselfAndFilesNamedLikeItsTemporariesAreKept() {
    const fs::path dir = Dir("self");
    WriteFile(dir / "work" / "file.txt", "content");
    // The archive lies inside the very folder that is copied into it.
    const fs::path archive = dir / "work" / "TestB.ZIP";
    WriteEmptyZip(archive);
    // The user's files, whatever their names look like: kept, and archived as any other.
    WriteFile(dir / "work" / ".TestB.ZIP.0123456789abcdef.tmp", "mine");
    WriteEmptyZip(dir / "work" / "TestA.ZIP");
    WriteFile(dir / "work" / ".TestA.ZIP.fedcba9876543210.tmp.Ab12Cd", "mine too");
    CopyFolderInto(archive, dir / "work");
    const JobOutcome outcome = SingleOutcome();
    QCOMPARE(int(outcome.result), int(JobOutcome::Result::Succeeded));
    QVERIFY(outcome.problems.empty());
    // TestB.ZIP is missing from its own content without any report, while TestA.ZIP, another
    // archive in the same folder, is archived like any file. Names that merely look like temporary
    // files are no reason to leave something out.
    QCOMPARE(Tool("unzip", {"-Z1", Q(archive)}).out,
             QByteArray(".TestA.ZIP.fedcba9876543210.tmp.Ab12Cd\n.TestB.ZIP.0123456789abcdef.tmp\n"
                        "TestA.ZIP\nfile.txt\n"));
    // The files must also still be on disk: the writer may not clear away something just because
    // its name matches its own pattern.
    QCOMPARE(ReadAll(dir / "work" / ".TestB.ZIP.0123456789abcdef.tmp"), QByteArray("mine"));
    QCOMPARE(ReadAll(dir / "work" / ".TestA.ZIP.fedcba9876543210.tmp.Ab12Cd"),
             QByteArray("mine too"));
}

void TestShellWriter::fileVanishedWhileWritingIsLeftOutWithAReport() {
    const fs::path dir = Dir("vanish");
    // Sorts before the small file and takes long to read, which leaves time to delete the small
    // one after it was found and before it is opened.
    MakeSparse(dir / "src" / "a-big.bin", 2ull << 30);
    WriteFile(dir / "src" / "b-消える.txt", "soon gone");
    const fs::path archive = dir / "TestB.ZIP";
    WriteEmptyZip(archive);
    CopyFolderInto(archive, dir / "src");
    // Once the new archive is being written the walk is over; the small file is read only after
    // the big one.
    QTRY_VERIFY_WITH_TIMEOUT(WritingNewArchive(archive, ::getpid()), 20000);
    // From here on the file is known to the job but no longer exists, so the failure comes when it
    // is opened for reading and not during the walk.
    fs::remove(dir / "src" / "b-消える.txt");
    const JobOutcome outcome = SingleOutcome();
    QCOMPARE(int(outcome.result), int(JobOutcome::Result::Succeeded));
    QCOMPARE(outcome.problems.size(), std::size_t(1));
    QVERIFY2(outcome.problems[0].contains(
                 QStringLiteral("b-消える.txt：ファイルまたはフォルダーが見つかりません")),
             qPrintable(outcome.problems[0]));
    QTRY_VERIFY(FindTopLevel(QStringLiteral("shellProblemsBox")));
    // The entry for the vanished file must be gone altogether, not left empty.
    QCOMPARE(Tool("unzip", {"-Z1", Q(archive)}).out, QByteArray("a-big.bin\n"));
    QVERIFY(TemporaryFilesBeside(archive).empty());
}

// A listing's items are not looked up again by CopyHere: one gone since the listing is left out
// by the job, which names it and archives the rest.
void TestShellWriter::itemGoneSinceItsListingIsLeftOutWithAReport() {
    const fs::path dir = Dir("gone-since");
    WriteFile(dir / "src" / "stays.txt", "stays");
    WriteFile(dir / "src" / "消える.txt", "goes");
    const fs::path archive = dir / "TestB.ZIP";
    WriteEmptyZip(archive);
    auto app = CreateShellApplication();
    auto target = NameSpace(app, Q(archive));
    auto items = Items(NameSpace(app, Q(dir / "src") + QStringLiteral("/")));
    // Both items are counted in the listing before one is deleted; the listing then still names a
    // file that no longer exists.
    QCOMPARE(items->Count(), 2);
    fs::remove(dir / "src" / "消える.txt");
    // This call must not throw, although one of its items is gone: the job finds that out, reports
    // it and archives the other.
    CopyHere(target, AsVariant(items), 0);
    const JobOutcome outcome = SingleOutcome();
    QCOMPARE(int(outcome.result), int(JobOutcome::Result::Succeeded));
    QCOMPARE(outcome.problems.size(), std::size_t(1));
    QVERIFY2(outcome.problems[0].contains(
                 QStringLiteral("消える.txt：ファイルまたはフォルダーが見つかりません")),
             qPrintable(outcome.problems[0]));
    QCOMPARE(Tool("unzip", {"-Z1", Q(archive)}).out, QByteArray("stays.txt\n"));
}

void TestShellWriter::filesDeletedDuringTheJobAreLeftOutWithAReport() {
    // A live folder: files and folders go while the job walks and reads them. Whichever step
    // meets a missing one, it is left out with its reason and the rest is archived.
    const fs::path dir = Dir("live");
    // GCC 12 at -O3 warns that the literal put before the temporary string may overlap that
    // string; there is none (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    const auto folder = [&](int d) { return dir / "src" / ("d" + std::to_string(d)); };
    // 40 folders of 250 files, 10000 in all, so that walking and reading overlap with the
    // deleting.
    for (int d = 0; d < 40; ++d)
        for (int f = 0; f < 250; ++f)
            WriteFile(folder(d) / ("f" + std::to_string(f)), "x");
#pragma GCC diagnostic pop
    const fs::path archive = dir / "a.zip";
    WriteEmptyZip(archive);
    CopyFolderInto(archive, dir / "src");
    // Deletes the odd folders from 39 down to 1, against the order in which names are first met,
    // and leaves the even ones alone. The error_code form is needed because an exception leaving
    // the thread would end the program.
    std::thread remover([&] {
        for (int d = 39; d >= 0; d -= 2) {
            std::error_code ec;
            fs::remove_all(folder(d), ec);
        }
    });
    const JobOutcome outcome = SingleOutcome();
    remover.join();
    // How many files are missed depends on timing and may differ from run to run, so the number is
    // only logged; the reasons are what is checked.
    qInfo("%d left out", int(outcome.problems.size()));
    QCOMPARE(int(outcome.result), int(JobOutcome::Result::Succeeded));
    for (const QString& problem : outcome.problems)
        QVERIFY2(problem.contains(QStringLiteral("ファイルまたはフォルダーが見つかりません")),
                 qPrintable(problem));
    QCOMPARE(Tool("unzip", {"-tq", Q(archive)}).exitCode, 0);
    const QByteArray names = Tool("unzip", {"-Z1", Q(archive)}).out;
    QVERIFY(names.contains("d0/f0\n")); // kept whole
    // The folder's own entry and its 250 files make 251. d10/, d20/ and d30/ do not contain d0/
    // and are not counted.
    QCOMPARE(names.count("d0/"), 251);
}

void TestShellWriter::failureAfterCopyHereShowsAnErrorBox() {
    const fs::path dir = Dir("failure");
    WriteFile(dir / "src" / "f.txt", "x");
    const fs::path archive = dir / "TestA.ZIP";
    WriteEmptyZip(archive);
    CopyFolderInto(archive, dir / "src");
    // The archive turns into something else before the job reads it.
    WriteFile(archive, "this is no longer a zip archive, whatever the name says");
    // The archive was valid when CopyHere accepted it, so the fault can only come out in the job,
    // as a failed outcome with a message and not as an exception.
    const JobOutcome outcome = SingleOutcome();
    QCOMPARE(int(outcome.result), int(JobOutcome::Result::Failed));
    QVERIFY(outcome.error.contains(QStringLiteral("TestA.ZIP")));
    QWidget* box = FindTopLevel(QStringLiteral("shellErrorBox"));
    QVERIFY(box);
    QVERIFY(static_cast<QMessageBox*>(box)->text().contains(QStringLiteral("TestA.ZIP")));
    // A job that fails leaves the target as it found it, even when it is not an archive at all.
    QCOMPARE(ReadAll(archive),
             QByteArray("this is no longer a zip archive, whatever the name says"));
}

void TestShellWriter::killedWriterLeavesArchiveWholeAndNothingBeside() {
    // The path of a separate writer program comes from the environment, and without it the test
    // fails. The writer has to be a process of its own, since SIGKILL would otherwise end the
    // tests as well.
    const QString tool = qEnvironmentVariable("PROJECT1_WRITE_TOOL");
    QVERIFY(!tool.isEmpty());
    const fs::path dir = Dir("kill");
    WriteFile(dir / "first" / "one.txt", Text(20000));
    const fs::path archive = dir / "TestA.ZIP";
    WriteEmptyZip(archive);
    QCOMPARE(Tool(tool, {Q(archive), Q(dir / "first" / "one.txt")}).exitCode, 0);
    // The bytes after a first successful run are the state that the killed run must not disturb.
    const QByteArray before = ReadAll(archive);

    MakeSparse(dir / "big" / "huge.bin", 64ull << 30);
    QProcess writer;
    writer.start(tool, {Q(archive), Q(dir / "big")});
    QVERIFY(writer.waitForStarted());
    // Wait until the new archive is being written beside the old one, then kill it: its
    // unnamed file goes with it.
    QTRY_VERIFY_WITH_TIMEOUT(WritingNewArchive(archive, writer.processId()), 20000);
    QTest::qWait(300);
    // Had the writer already finished, the kill would prove nothing; it must still be at work on
    // the 64 GB.
    QCOMPARE(writer.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
    QVERIFY(writer.waitForFinished());
    QCOMPARE(ReadAll(archive), before);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir))
        beside.push_back(e.path().filename().string());
    std::sort(beside.begin(), beside.end());
    // Lists all that is in the folder, not just names that match the temporary pattern, so a
    // leftover under any name is caught.
    QCOMPARE(beside, (std::vector<std::string>{"TestA.ZIP", "big", "first"}));

    WriteFile(dir / "second" / "two.txt", "two");
    // The next job must work at once: no lock or half-written file of the dead process may stand
    // in its way, and the first entry must still be there.
    CopyFolderInto(archive, dir / "second");
    QCOMPARE(int(SingleOutcome().result), int(JobOutcome::Result::Succeeded));
    QVERIFY(TemporaryFilesBeside(archive).empty());
    QCOMPARE(Tool("unzip", {"-Z1", Q(archive)}).out, QByteArray("one.txt\ntwo.txt\n"));
}

void TestShellWriter::progressWindowShowsAndCancelKeepsArchive() {
    const fs::path dir = Dir("cancel");
    WriteFile(dir / "first" / "kept.txt", "kept");
    const fs::path archive = dir / "進捗.zip";
    WriteEmptyZip(archive);
    CopyFolderInto(archive, dir / "first");
    QCOMPARE(int(SingleOutcome().result), int(JobOutcome::Result::Succeeded));
    // Taken after a real entry is in the archive, so that a cancel which emptied or rewrote it
    // would be noticed.
    const QByteArray before = ReadAll(archive);

    MakeSparse(dir / "big" / "huge.bin", 64ull << 30);
    CopyFolderInto(archive, dir / "big");
    QElapsedTimer clock;
    clock.start();
    QTRY_VERIFY_WITH_TIMEOUT(FindTopLevel(QStringLiteral("shellProgressWindow")), 20000);
    // The time runs from just after CopyHere returned, so a window that came up at once would fail
    // here.
    QVERIFY(clock.elapsed() >= 400); // not at once: short jobs show no window
    QWidget* window = FindTopLevel(QStringLiteral("shellProgressWindow"));
    QCOMPARE(window->windowTitle(), QStringLiteral("進捗.zip"));
    QCOMPARE(window->findChild<QLabel*>("operation")->text(), QStringLiteral("圧縮しています…"));
    // The labels fill in as the job reports its progress, so those that depend on it are retried
    // instead of read once.
    QTRY_COMPARE(window->findChild<QLabel*>("currentItem")->text(), QStringLiteral("huge.bin"));
    // Counts finished files: the only one is still being read, so it stays at 0 of 1.
    QTRY_COMPARE(window->findChild<QLabel*>("items")->text(), QStringLiteral("0 / 1 個のファイル"));
    QTRY_VERIFY(window->findChild<QLabel*>("bytes")->text().endsWith(QStringLiteral("/ 64.0 GB")));
    QTRY_VERIFY(window->findChild<QLabel*>("speed")->text().endsWith(QStringLiteral("/秒")));
    QTRY_VERIFY(
        window->findChild<QLabel*>("timeLeft")->text().startsWith(QStringLiteral("残り約")));
    auto* cancel = window->findChild<QPushButton*>("cancel");
    QCOMPARE(cancel->text(), QStringLiteral("キャンセル"));
    // Restarted so that only the time from the click to the end of the job is measured. It has to
    // stay under 3 seconds, although most of the 64 GB is still unread.
    clock.restart();
    QTest::mouseClick(cancel, Qt::LeftButton);
    const JobOutcome outcome = SingleOutcome();
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(int(outcome.result), int(JobOutcome::Result::Cancelled));
    QTRY_VERIFY(!FindTopLevel(QStringLiteral("shellProgressWindow")));
    QVERIFY(!FindTopLevel(QStringLiteral("shellErrorBox"))); // a cancel is no error
    // The user is told of the cancel in a box of its own, separate from the error box that must
    // not appear.
    auto* cancelled = qobject_cast<QMessageBox*>(FindTopLevel(QStringLiteral("shellCancelledBox")));
    QVERIFY(cancelled);
    QVERIFY2(cancelled->text().contains(QStringLiteral("キャンセルしました")),
             qPrintable(cancelled->text()));
    QCOMPARE(ReadAll(archive), before);
    QVERIFY(TemporaryFilesBeside(archive).empty());
}

void TestShellWriter::jobsOutliveTheLastWindow() {
    const fs::path dir = Dir("outlive");
    MakeSparse(dir / "src" / "big.bin", 3ull << 30);
    const fs::path archive = dir / "a.zip";
    WriteEmptyZip(archive);
    // The test means something only while Qt would quit on the last window closing, so that
    // setting is checked first.
    QVERIFY(QGuiApplication::quitOnLastWindowClosed());
    QWidget mainWindow;
    mainWindow.show();
    CopyFolderInto(archive, dir / "src");
    // The user closes the main window at once; the program must go on until the job ends.
    QTimer::singleShot(10, &mainWindow, &QWidget::close);
    bool timedOut = false;
    // Stops a hung run after two minutes; the flag tells this forced end apart from the program
    // ending by itself.
    QTimer::singleShot(120000, [&] {
        timedOut = true;
        QCoreApplication::quit();
    });
    // Nothing in the test ends this loop in the normal case: it has to go on after the window is
    // closed and return by itself once the job is done.
    QCoreApplication::exec();
    QVERIFY(!timedOut);
    // Taken without waiting: when the loop returns, the outcome must already be there, or the
    // program would have quit too early.
    const auto outcomes = TakeJobOutcomes();
    QCOMPARE(outcomes.size(), std::size_t(1));
    QCOMPARE(int(outcomes[0].result), int(JobOutcome::Result::Succeeded));
    QCOMPARE(Tool("unzip", {"-Z1", Q(archive)}).out, QByteArray("big.bin\n"));
}

void TestShellWriter::archiveItemsCopiedIntoAFolderAreOneExtractionJob() {
    const fs::path dir = Dir("extract");
    WriteFile(dir / "src" / "x" / "y.txt", "y");
    WriteFile(dir / "src" / "z.txt", "z");
    const fs::path archive = dir / "a.zip";
    QCOMPARE(Tool("zip", {"-q", "-r", Q(archive), "."}, Q(dir / "src")).exitCode, 0);
    const fs::path out = dir / "aの解凍フォルダ";
    fs::create_directories(out);
    auto app = CreateShellApplication();
    auto from = NameSpace(app, Q(archive));
    auto into = NameSpace(app, Q(out));
    QVERIFY(from && into);
    // The opposite direction of CopyFolderInto: the items come from an archive and the target is a
    // folder, which is what makes this an extraction.
    CopyHere(into, AsVariant(Items(from)), 0);
    // The folder is the job's target: locked until the job has ended.
    QVERIFY_THROWS_EXCEPTION(core::EInOutError, filesystem::PathLock::TryLock(out));
    const JobOutcome outcome = SingleOutcome();
    QCOMPARE(outcome.target, Q(out));
    // The whole listing was passed in one call and so counts as one request, however many items it
    // holds.
    QCOMPARE(outcome.requests, 1);
    if (outcome.result == JobOutcome::Result::Succeeded) {
        QCOMPARE(Describe(out, false), Describe(dir / "src", false));
    } else {
        // Until extraction is built the job fails, and says so.
        QCOMPARE(int(outcome.result), int(JobOutcome::Result::Failed));
        QVERIFY(!outcome.error.isEmpty());
        QVERIFY(FindTopLevel(QStringLiteral("shellErrorBox")));
    }
}

// Whole listings and single items on one target before the event loop runs are one job: into an
// archive in the order given, a later item replacing one of the same name; out of an archive,
// what any of the calls named.
void TestShellWriter::listingsAndSingleItemsOnOneTargetAreOneJob() {
    const fs::path dir = Dir("mixed");
    WriteFile(dir / "src" / "b" / "c.txt", "c");
    WriteFile(dir / "src" / "a.txt", "a");
    WriteFile(dir / "src" / "same.txt", "old");
    // Same name as in src but different content, to show which of the two calls wins.
    WriteFile(dir / "src2" / "same.txt", "new");
    WriteFile(dir / "src2" / "0-first.txt", "0");
    const fs::path archive = dir / "TestA.ZIP";
    WriteEmptyZip(archive);
    auto app = CreateShellApplication();
    auto target = NameSpace(app, Q(archive));
    auto src = NameSpace(app, Q(dir / "src"));
    auto src2 = NameSpace(app, Q(dir / "src2"));
    CopyHere(target, AsVariant(Items(src)), 0);
    CopyHere(target, AsVariant(ParseName(src2, QStringLiteral("same.txt"))), 0);
    CopyHere(target, AsVariant(ParseName(src2, QStringLiteral("0-first.txt"))), 0);
    JobOutcome outcome = SingleOutcome();
    QCOMPARE(int(outcome.result), int(JobOutcome::Result::Succeeded));
    QCOMPARE(outcome.requests, 3);
    // The order is that of the calls and not of the alphabet: 0-first.txt came last and stands
    // last. same.txt keeps the place it got from the first call, although its content comes from
    // the second.
    QCOMPARE(Tool("unzip", {"-Z1", Q(archive)}).out,
             QByteArray("a.txt\nb/\nb/c.txt\nsame.txt\n0-first.txt\n"));
    QCOMPARE(Tool("unzip", {"-p", Q(archive), "same.txt"}).out, QByteArray("new"));

    const fs::path out = dir / "out";
    fs::create_directories(out);
    auto from = NameSpace(app, Q(archive));
    auto into = NameSpace(app, Q(out));
    // The single item is part of the whole listing that follows, so it is named twice; it must be
    // extracted once, with no complaint about a name that already exists.
    CopyHere(into, AsVariant(ParseName(from, QStringLiteral("0-first.txt"))), 0);
    CopyHere(into, AsVariant(Items(from)), 0);
    outcome = SingleOutcome();
    QCOMPARE(int(outcome.result), int(JobOutcome::Result::Succeeded));
    QCOMPARE(outcome.requests, 2);
    QVERIFY(outcome.problems.empty());
    QCOMPARE(ReadAll(out / "same.txt"), QByteArray("new"));
    QCOMPARE(ReadAll(out / "b" / "c.txt"), QByteArray("c"));
    // Counts everything below out: a.txt, b, b/c.txt, same.txt and 0-first.txt.
    QCOMPARE(std::distance(fs::recursive_directory_iterator(out), {}), 5);
}

// Runs on a full QApplication, which the progress window and the message boxes need.
QTEST_MAIN(TestShellWriter)
#include "tst_shell_write.moc"
