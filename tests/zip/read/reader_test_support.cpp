/*
 * Extracts archives from a corpus and compares the folder that results with what a JSON file
 * declares for each one. The path of such a JSON file is the unit of work: AddCorpusRows turns the
 * chosen ones into test rows, and CheckCorpusCase takes one path, extracts the archive into a
 * fresh folder with scripted passwords, and has ReadTree turn that folder into a map from relative
 * path to node. Expected and actual nodes share one type, so they compare field by field.
 * Modification times are compared as UTC, which is why PinTimeZoneToUtc belongs before the first
 * extraction.
 */
#include "reader_test_support.h"
#include "problem_kinds.h"

#include <QProcess>
#include <QStringList>
#include <QtGlobal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace readertest {

// Answers are handed out in order, one per question; once they run out, the reply is nullopt,
// meaning no password is given. Both counters go up before that check, so unanswered questions
// count too.
std::optional<std::string> ScriptedContext::AskPassword(const std::string&, bool retry) {
    ++questions;
    if (retry)
        ++retries;
    if (answers.empty())
        return std::nullopt;
    // Copied out first, because pop_front destroys the element that front refers to.
    auto answer = answers.front();
    answers.pop_front();
    return answer;
}

// Depth first, adding one node per entry to the shared map. Keys are relative to root without a
// leading or trailing slash, such as "a/b.txt", the same form CheckCorpusCase gives to its
// expected names.
static void Walk(const std::string& root, const std::string& relative,
                 std::map<std::string, TreeNode>& tree) {
    const std::string dirPath = relative.empty() ? root : root + "/" + relative;
    DIR* dir = opendir(dirPath.c_str());
    // A folder that can't be opened adds nothing and raises no error, so a missing root yields an
    // empty map.
    if (!dir)
        return;
    while (dirent* d = readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        const std::string full = root + "/" + rel;
        struct stat st {};
        // lstat describes a link itself; stat would follow it, so links would be recorded as their
        // targets and a link to a parent folder could send the walk in circles.
        if (lstat(full.c_str(), &st) != 0)
            continue;
        TreeNode node;
        node.mtime = st.st_mtime;
        // Drops the file type bits and keeps permissions with set-id and sticky bits: 0100644
        // becomes 0644.
        node.mode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            node.type = 'd';
            tree[rel] = node;
            Walk(root, rel, tree);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            node.type = 'l';
            std::vector<char> buffer(4097);
            const ssize_t n = readlink(full.c_str(), buffer.data(), buffer.size() - 1);
            // readlink adds no terminator, so the length comes from its result; a failure (-1)
            // leaves an empty target.
            node.target.assign(buffer.data(), n > 0 ? std::size_t(n) : 0);
        } else {
            node.type = 'f';
            node.size = std::uint64_t(st.st_size);
            const int fd = open(full.c_str(), O_RDONLY);
            if (fd >= 0) {
                std::vector<unsigned char> buffer(1 << 20);
                // The checksum is carried from one 1 MiB block to the next, so a file of several
                // gigabytes needs no more memory than a small one.
                uLong crc = crc32(0, nullptr, 0);
                ssize_t n;
                while ((n = read(fd, buffer.data(), buffer.size())) > 0)
                    crc = crc32(crc, buffer.data(), uInt(n));
                node.crc = std::uint32_t(crc);
                close(fd);
            }
        }
        tree[rel] = node;
    }
    closedir(dir);
}

// The root itself gets no node; an empty folder gives an empty map.
std::map<std::string, TreeNode> ReadTree(const std::string& root) {
    std::map<std::string, TreeNode> tree;
    Walk(root, "", tree);
    return tree;
}

// The environment variable wins over the path built in at compile time; set but empty, it counts
// as unset.
QString CorpusDir() {
    const QByteArray env = qgetenv("PROJECT1_CORPUS_DIR");
    return env.isEmpty() ? QStringLiteral(PROJECT1_CORPUS_DIR) : QString::fromLocal8Bit(env);
}

// Returns the command's exit code, or -1 if it could not start, crashed or ran past ten minutes.
// The text goes to sh unchanged, so quoting paths is up to the caller. Standard output is dropped,
// while errors reach the test's own log.
int Shell(const QString& command) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    if (!process.waitForFinished(600000))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace readertest

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <ctime>
#include <set>

namespace readertest {

namespace {

// Compared with the "file" value in the JSON, so the spelling must match exactly; CorpusCases uses
// the list to keep these apart from the rest.
const QStringList kBigArchives = {
    QStringLiteral("zip64/cc-5GB_of_Zeros.zip"),
    QStringLiteral("zip64/cc-100k_Files_WindowsCompressedFolders.zip")};

// Archives whose expected outcome this reader deliberately does not reach, and why.
enum class Deviation { None, UnsupportedMethod, LegacyNamesNotCp932 };
Deviation DeviationFor(const QString& file) {
    if (file == QLatin1String("interop/cc-SHRUNK.ZIP"))
        return Deviation::UnsupportedMethod; // Shrink (method 1): reported as unsupported
    if (file == QLatin1String("encodings/clsty-old7z_cp936.zip") ||
        file == QLatin1String("encodings/zip2-non_utf8.zip"))
        return Deviation::LegacyNamesNotCp932; // GBK names read as CP932, as the rule says
    return Deviation::None;
}

// Needs at least the 19 characters of "2021-03-05 10:20:30"; whatever follows the seconds is
// ignored. Nullopt means there is no time to compare, which covers a date with month and day zero.
std::optional<std::int64_t> ParseUtc(const QString& text) {
    if (text.size() < 19 || text.startsWith(QLatin1String("1980-00-00")))
        return std::nullopt;
    std::tm tm{};
    if (sscanf(text.toLatin1().constData(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon,
               &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return std::nullopt;
    // tm counts years from 1900 and months from zero, so 2021-03 is stored as 121 and 2.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC whatever TZ says, where mktime would apply the local zone.
    return std::int64_t(timegm(&tm));
}

} // namespace

// Returns full JSON paths sorted by name, either the big archives or all the others. A JSON file
// that doesn't parse has an empty "file" and so lands among the others, where its check can fail
// visibly.
QStringList CorpusCases(bool big) {
    QStringList cases;
    QDir expected(CorpusDir() + QStringLiteral("/expected"));
    for (const QString& name :
         expected.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        QFile f(expected.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QString file = QJsonDocument::fromJson(f.readAll()).object().value("file").toString();
        if (kBigArchives.contains(file) == big)
            cases << expected.filePath(name);
    }
    return cases;
}

// ZIP's DOS times carry no zone and are by convention local, so local time has to equal UTC for
// them to agree with ParseUtc. tzset makes the C library take up the changed variable.
void PinTimeZoneToUtc() {
    qputenv("TZ", "UTC");
    tzset();
}

bool CorpusPresent() {
    return QFileInfo(CorpusDir() + QStringLiteral("/expected")).isDir();
}

// The column is declared even when the corpus is absent. Row names drop only the last suffix:
// "a.zip.json" becomes "a.zip".
void AddCorpusRows(bool big) {
    QTest::addColumn<QString>("json");
    if (!CorpusPresent())
        return;
    for (const QString& json : CorpusCases(big))
        QTest::newRow(qPrintable(QFileInfo(json).completeBaseName())) << json;
}

// The outcome and the deviation select one of four sets of checks: full comparison, unsupported
// method, differing names, or refusal. A failing QVERIFY or QCOMPARE returns from this function
// only, so code placed after a call to it still runs.
void CheckCorpusCase(const QString& jsonPath) {
    QFile f(jsonPath);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QJsonObject json = QJsonDocument::fromJson(f.readAll()).object();
    const QString file = json.value("file").toString();
    const QString outcome = json.value("outcome").toString();
    const Deviation deviation = DeviationFor(file);
    const std::string archive = (CorpusDir() + QLatin1Char('/') + file).toStdString();

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    // One level below the temporary folder, so that anything written outside the destination shows
    // up as a neighbour of "out".
    const std::string dest = (temp.path() + QStringLiteral("/out")).toStdString();
    QVERIFY(QDir().mkpath(QString::fromStdString(dest)));

    ScriptedContext ctx;
    // A single answer: if it is rejected, the next question gets nullopt rather than the same
    // password again.
    if (json.contains("password"))
        ctx.answers = {json.value("password").toString().toStdString()};
    // Opened separately so that a file which is no archive can be told from an extraction that
    // threw. Extraction is skipped in the first case.
    auto index = zip::OpenArchiveIndex(archive);
    bool threw = false;
    QString error;
    if (index) {
        try {
            zip::ExtractArchive(archive, {}, dest, ctx);
        } catch (const zip::JobFailure& e) {
            threw = true;
            error = KindLine(e.problem());
        }
    }
    const auto tree = ReadTree(dest);
    const QString problems = KindLines(ctx.Problems()).join(QLatin1Char('\n'));

    // Whatever the outcome: nothing beside the folder, no temporary file left.
    QCOMPARE(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("out")});
    for (const auto& [path, node] : tree)
        QVERIFY2(path.find(".part") == std::string::npos, path.c_str());

    const QJsonArray entries = json.value("entries").toArray();
    if (outcome == QLatin1String("extract") && deviation == Deviation::None) {
        QVERIFY2(index, "the archive did not open");
        QVERIFY2(!threw, qPrintable(error));
        QVERIFY2(ctx.Problems().empty(), qPrintable(problems));
        // For archives with too many entries to list, counts stand in for names, and every file
        // must have the same size. More folders than declared are accepted.
        if (json.contains("entries_summary")) {
            const QJsonObject summary = json.value("entries_summary").toObject();
            std::size_t files = 0, folders = 0;
            for (const auto& [path, node] : tree) {
                if (node.type == 'f') {
                    ++files;
                    QCOMPARE(node.size, std::uint64_t(summary.value("file_size").toDouble()));
                } else if (node.type == 'd') {
                    ++folders;
                }
            }
            QCOMPARE(files, std::size_t(summary.value("files").toInt()));
            QVERIFY(folders >= std::size_t(summary.value("dirs").toInt()));
            return;
        }
        std::map<std::string, TreeNode> expected;
        for (const auto& value : entries) {
            const QJsonObject e = value.toObject();
            std::string name = e.value("name").toString().toStdString();
            // Left out of the expected map, so the reverse check further down fails if extraction
            // writes any of them.
            if (name.rfind("__MACOSX/", 0) == 0 || name == "__MACOSX/")
                continue;
            // "dir/" becomes "dir", since the keys from ReadTree have no trailing slash.
            while (!name.empty() && name.back() == '/')
                name.pop_back();
            TreeNode node;
            const QString type = e.value("type").toString();
            node.type = type == QLatin1String("dir")       ? 'd'
                        : type == QLatin1String("symlink") ? 'l'
                                                           : 'f';
            node.size = std::uint64_t(e.value("size").toDouble());
            node.crc = e.value("crc32").toString().toUInt(nullptr, 16);
            // No CRC to compare: none given, or AE-2 encryption, which stores zero.
            node.mode = !e.contains("crc32") || (e.value("encrypted").toBool() && node.crc == 0);
            node.target = e.value("target").toString().toStdString();
            // -1 marks a time that isn't compared.
            node.mtime = ParseUtc(e.value("mtime").toString()).value_or(-1);
            // Adds the parents a name implies: "a/b/c.txt" gives "a" and "a/b". emplace leaves a
            // folder already listed untouched, while the assignment below replaces an implied one
            // with its real entry, so the order of entries doesn't matter. With a repeated name
            // the last entry counts.
            for (std::size_t slash = name.find('/'); slash != std::string::npos;
                 slash = name.find('/', slash + 1))
                expected.emplace(name.substr(0, slash), TreeNode{'d', 0, 0, {}, -1, 0});
            expected[name] = node;
        }
        for (const auto& [path, want] : expected) {
            auto it = tree.find(path);
            QVERIFY2(it != tree.end(), ("missing: " + path).c_str());
            const TreeNode& got = it->second;
            QVERIFY2(got.type == want.type, ("type of " + path).c_str());
            // In an expected node, mode is no permission value but a flag: non-zero means the CRC
            // is not compared.
            if (want.type == 'f') {
                QVERIFY2(got.size == want.size, ("size of " + path).c_str());
                QVERIFY2(want.mode || got.crc == want.crc, ("CRC of " + path).c_str());
            }
            if (want.type == 'l')
                QCOMPARE(QString::fromStdString(got.target), QString::fromStdString(want.target));
            if (want.mtime >= 0)
                QVERIFY2(got.mtime == want.mtime,
                         qPrintable(QStringLiteral("mtime of %1: %2, expected %3")
                                        .arg(QString::fromStdString(path))
                                        .arg(got.mtime)
                                        .arg(want.mtime)));
        }
        // The other direction: the loop above finds what is missing, this one what is surplus.
        for (const auto& [path, node] : tree)
            QVERIFY2(expected.count(path), ("unexpected: " + path).c_str());
        // Permission bits as the archive gives them, less the umask as for any file made.
        const mode_t umaskBits = ::umask(0);
        ::umask(umaskBits);
        static const std::map<QString, std::map<std::string, unsigned>> kModes = {
            {"interop/go-unix.zip",
             {{"hello", 0666}, {"dir/bar", 0666}, {"dir/empty", 0777}, {"readonly", 0444}}},
            {"interop/jszip-mac_finder.zip",
             {{"dir_500", 0500},
              {"dir_755", 0755},
              {"dir_777", 0777},
              {"file_400", 0400},
              {"file_640", 0640},
              {"file_666", 0666},
              {"file_755", 0755}}},
        };
        // With a umask of 022, 0666 is expected as 0644 and 0777 as 0755, while 0400 stays as it
        // is.
        if (auto modes = kModes.find(file); modes != kModes.end())
            for (const auto& [path, mode] : modes->second)
                QVERIFY2(tree.at(path).mode == (mode & ~umaskBits),
                         qPrintable(QStringLiteral("mode of %1: %2")
                                        .arg(path.c_str())
                                        .arg(tree.at(path).mode, 0, 8)));
        if (file == QLatin1String("interop/go-winxp.zip"))
            QVERIFY((tree.at("readonly").mode & 0222) == 0); // DOS read-only attribute
        return;
    }
    if (deviation == Deviation::UnsupportedMethod) {
        QVERIFY(index);
        // Each entry reported, with the method it uses.
        QCOMPARE(qsizetype(ctx.Problems().size()), entries.size());
        for (const zip::Problem& p : ctx.Problems())
            QVERIFY2(p.kind == zip::ProblemKind::UnsupportedMethod && p.value == 1,
                     qPrintable(KindLine(p)));
        // Folders may still have been created; regular files may not.
        QVERIFY(
            std::none_of(tree.begin(), tree.end(), [](auto& n) { return n.second.type == 'f'; }));
        return;
    }
    // The names on disk differ from those in the JSON, so only the number of nodes is compared
    // with the number of entries.
    if (deviation == Deviation::LegacyNamesNotCp932) {
        QVERIFY(index);
        QVERIFY2(!threw && ctx.Problems().empty(), qPrintable(problems + error));
        QCOMPARE(qsizetype(tree.size()), entries.size());
        return;
    }
    qInfo().noquote() << file << (index ? "" : "(not an archive)") << error << problems;
    // Refused or partly refused: something is reported, and whatever was written is exactly
    // what one of the entries declares.
    QVERIFY2(!index || threw || !ctx.Problems().empty(), "nothing was refused or reported");
    // Folders and links are passed over. A file counts as declared when a single entry agrees in
    // name, size and CRC together; with a repeated name, any one of its entries will do.
    for (const auto& [path, node] : tree) {
        if (node.type != 'f')
            continue;
        bool matches = false;
        for (const auto& value : entries) {
            const QJsonObject e = value.toObject();
            if (e.value("name").toString().toStdString() == path &&
                std::uint64_t(e.value("size").toDouble()) == node.size &&
                e.value("crc32").toString().toUInt(nullptr, 16) == node.crc)
                matches = true;
        }
        QVERIFY2(matches, ("written but not as declared: " + path).c_str());
    }
}

} // namespace readertest
