// Archives made at test time: by zip, 7zz, bsdtar and Python's zipfile, and hostile ones
// crafted byte by byte; passwords, free space, cancel and a kill -9 in the middle.
#include "problem_kinds.h"
#include "reader_test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

using readertest::ReadTree;
using readertest::ScriptedContext;
using readertest::Shell;
using readertest::TreeNode;
using zip::ProblemKind;

namespace {

// Writes raw ZIP archives, so that names, hosts, sizes, CRCs and offsets can lie.
const char* kCraft = R"PY(
import struct, sys, zlib, unicodedata, os, random
def zipbytes(entries):
    out = bytearray(); central = bytearray(); offs = []; info = []
    for e in entries:
        data = e.get('data', b''); m = e.get('method', 0)
        if m == 8:
            c = zlib.compressobj(6, zlib.DEFLATED, -15); comp = c.compress(data) + c.flush()
        else:
            comp = data
        crc = e.get('crc', zlib.crc32(data)); us = e.get('usize', len(data)); cs = e.get('csize', len(comp))
        name = e['name']
        if 'share' in e:
            off, crc, _, us = info[e['share']]
        else:
            off = len(out)
            out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, e.get('flags', 0), m, 0, 0x5021,
                               crc, min(cs, 0xffffffff), min(us, 0xffffffff), len(name), 0) + name + comp
        info.append((off, crc, cs, us))
        # Sizes past 32 bits go into a ZIP64 field of the central record, as the sizes' only record.
        extra = b''
        if cs >= 0xffffffff or us >= 0xffffffff:
            extra = struct.pack('<HHQQ', 1, 16, us, cs); cs = us = 0xffffffff
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, (e.get('host', 3) << 8) | 20, 20,
                               e.get('flags', 0), m, 0, 0x5021, crc, cs, us, len(name), len(extra), 0, 0, 0,
                               e.get('ext', 0o100644 << 16), off) + name + extra
    cdoff = len(out); out += central
    out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries), len(central), cdoff, 0)
    return bytes(out)
ok = {'name': b'ok.txt', 'data': b'fine\n'}
link = 0o120777 << 16
nfc = unicodedata.normalize('NFC', '\u30ac.txt').encode(); nfd = unicodedata.normalize('NFD', '\u30ac.txt').encode()
cases = {
  'traversal': [{'name': b'../x', 'data': b'x'}, ok],
  'traversal_inner': [{'name': b'a/../../x', 'data': b'x'}, ok],
  'absolute': [{'name': b'/tmp/abs', 'data': b'x'}, ok],
  'drive': [{'name': b'C:\\x', 'data': b'x', 'host': 0, 'ext': 0x20}, ok],
  'drive_fat_relative': [{'name': b'C:x', 'data': b'x', 'host': 0, 'ext': 0x20}, ok],
  'drive_unix': [{'name': b'C:/x', 'data': b'x'}, ok],
  'drive_unix_backslash': [{'name': b'c:\\x', 'data': b'x'}, ok],
  'backslash_root': [{'name': b'\\x', 'data': b'x', 'host': 0, 'ext': 0x20}, ok],
  'nul': [{'name': b'a\x00b', 'data': b'x'}, ok],
  'control': [{'name': b'a\x1bb', 'data': b'x'}, ok],
  'duplicate_nfc': [{'name': nfc, 'data': b'first', 'flags': 0x800}, {'name': nfd, 'data': b'second', 'flags': 0x800}, ok],
  'link_escape': [{'name': b'l', 'data': b'../../etc', 'ext': link}, ok],
  'link_absolute': [{'name': b'l', 'data': b'/etc', 'ext': link}, ok],
  'write_through_link': [{'name': b'd/', 'ext': 0o40755 << 16}, {'name': b'l', 'data': b'd', 'ext': link}, {'name': b'l/x', 'data': b'x'}, ok],
  'link_via_link': [{'name': b'up', 'data': b'.', 'ext': link}, {'name': b'l', 'data': b'up/../x', 'ext': link}, ok],
  'overlap': [{'name': b'o1', 'data': b'shared data'}, {'name': b'o2', 'share': 0}, ok],
  'stored_size_lie': [{'name': b's', 'data': b'0123456789', 'usize': 5}, ok],
  'deflate_overrun': [{'name': b'd', 'data': b'a' * 1000, 'method': 8, 'usize': 10}, ok],
  'crc_lie': [{'name': b'c', 'data': b'hello', 'crc': 0x12345678}, ok],
  'long_name': [{'name': b'n' * 300, 'data': b'x'}, ok],
  'under_file_deep': [{'name': b'f', 'data': b'f'}, {'name': b'f/x/y/z', 'data': b'z'}, ok],
  'beyond': [{'name': b'big', 'data': b'x', 'csize': 2**31 - 1}, {'name': b'b.txt', 'data': b'b'}, ok],
  # Compressed sizes of 2**64 minus the local header's length: each span ends where it starts.
  # The stream is longer than one read, so that a decoder would write its first part.
  'wrapped_spans': [{'name': b'b0', 'data': b'a' * (4 << 20) + random.Random(1).randbytes(2 << 20),
                     'method': 8, 'csize': 2**64 - 32}] +
                   [{'name': b'b%d' % i, 'share': 0, 'method': 8, 'csize': 2**64 - 32} for i in range(1, 10)] + [ok],
  # Declared sizes whose sum wraps to 1.
  'wrapped_sum': [{'name': b'z.bin', 'data': bytes(2000000)},
                  {'name': b'huge', 'data': b'x', 'usize': 2**64 - 2000000 + 1}],
}
expect = {}
for name, entries in cases.items():
    open(os.path.join(sys.argv[1], name + '.zip'), 'wb').write(zipbytes(entries))
# Names: CP932 bytes without the flag, a Mac NFD name, backslashes from a FAT host and a Unix one.
names = [{'name': '\u8868\u3060\u3088/\u4e00\u89a7\u8868.txt'.encode('cp932'), 'data': b'cp932', 'host': 0, 'ext': 0x20},
         {'name': unicodedata.normalize('NFD', '\u30d1\u30b9\u30ef\u30fc\u30c9.txt').encode(), 'data': b'nfd', 'flags': 0x800},
         {'name': b'win\\dir\\file.txt', 'data': b'fat', 'host': 0, 'ext': 0x20},
         {'name': b'unix\\name.txt', 'data': b'unix'},
         {'name': b'compat\xef\xa6\x99', 'data': b'F999'},
         {'name': b'a:b.txt', 'data': b'colon'}, {'name': b'c:config', 'data': b'c'},
         {'name': b'dir/x:y', 'data': b'xy'}]
open(os.path.join(sys.argv[1], 'names.zip'), 'wb').write(zipbytes(names))
)PY";

const char* kSources = R"PY(
import os, sys, random
root = sys.argv[1]
def w(p, data):
    os.makedirs(os.path.dirname(os.path.join(root, p)) or root, exist_ok=True)
    open(os.path.join(root, p), 'wb').write(data)
w('日本語フォルダ/表.txt', '表示と一覧表\n'.encode() * 50)
w('ガイド.txt', b'guide\n')
r = random.Random(7)
w('a/b/random.bin', bytes(r.getrandbits(8) for _ in range(200000)))
w('big.txt', b''.join(b'line %d of a big text file\n' % i for i in range(500000)))
w('empty.txt', b'')
os.makedirs(os.path.join(root, 'empty dir'), exist_ok=True)
)PY";

// Writes the tree in the current folder into the archive argv[1] with every file compressed by
// the zstd tool (method 93), which neither 7-Zip nor Python's zipfile write.
const char* kZstdZip = R"PY(
import os, struct, subprocess, sys, time, zlib
out = open(sys.argv[1], 'wb'); central = b''; count = 0
for d, ds, fs in os.walk('.'):
    for x in sorted(ds) + sorted(fs):
        path = os.path.join(d, x)[2:]; st = os.stat(path); folder = os.path.isdir(path)
        data = b'' if folder else open(path, 'rb').read()
        comp = b'' if folder else subprocess.run(['zstd', '-q', '-c'], input=data,
                                                 stdout=subprocess.PIPE, check=True).stdout
        method = 0 if folder else 93
        name = (path + '/' if folder else path).encode()
        t = time.localtime(st.st_mtime)
        dtime = (t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec // 2)
        ddate = ((t.tm_year - 1980) << 9) | (t.tm_mon << 5) | t.tm_mday
        crc = zlib.crc32(data); offset = out.tell()
        out.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 63, 0x800, method, dtime, ddate, crc,
                              len(comp), len(data), len(name), 0) + name + comp)
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, (3 << 8) | 63, 63, 0x800, method,
                               dtime, ddate, crc, len(comp), len(data), len(name), 0, 0, 0, 0,
                               st.st_mode << 16, offset) + name
        count += 1
start = out.tell(); out.write(central)
out.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(central), start, 0))
)PY";

struct Result {
    std::map<std::string, TreeNode> tree;
    std::vector<zip::Problem> problems; // reported, in the order the job met them
    QStringList lines;                  // the same, as KindLines
    bool threw = false;
    zip::Problem failure; // what ended the job, when it threw
    // All the job said, for a failure message.
    QString Said() const {
        return (threw ? QStringLiteral("ended by ") + KindLine(failure) + '\n' : QString()) +
               lines.join('\n');
    }
};

// The problems' details (a link's target, the folder or file in the way), in their order.
QStringList Details(const std::vector<zip::Problem>& problems) {
    QStringList details;
    for (const zip::Problem& problem : problems)
        details << QString::fromStdString(problem.detail);
    return details;
}

Result Extract(const QString& archive, const QString& dest, ScriptedContext& ctx) {
    Result r;
    QDir().mkpath(dest);
    try {
        zip::ExtractArchive(archive.toStdString(), {}, dest.toStdString(), ctx);
    } catch (const zip::JobFailure& e) {
        r.threw = true;
        r.failure = e.problem();
    }
    r.tree = ReadTree(dest.toStdString());
    r.problems = ctx.Problems();
    r.lines = KindLines(r.problems);
    return r;
}

bool HasTool(const char* name) {
    return !QStandardPaths::findExecutable(name).isEmpty();
}

} // namespace

class ReaderMade : public QObject {
    Q_OBJECT
    QTemporaryDir work_;
    QString sources_;
    std::map<std::string, TreeNode> sourceTree_;

private slots:
    void initTestCase() {
        qputenv("TZ", "UTC");
        tzset();
        QVERIFY(work_.isValid());
        sources_ = work_.filePath("src");
        QFile script(work_.filePath("sources.py"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(kSources);
        script.close();
        QCOMPARE(Shell(QStringLiteral("python3 '%1' '%2'").arg(script.fileName(), sources_)), 0);
        sourceTree_ = ReadTree(sources_.toStdString());
        QFile craft(work_.filePath("craft.py"));
        QVERIFY(craft.open(QIODevice::WriteOnly));
        craft.write(kCraft);
        craft.close();
        QDir().mkpath(work_.filePath("crafted"));
        QCOMPARE(Shell(QStringLiteral("python3 '%1' '%2'")
                           .arg(craft.fileName(), work_.filePath("crafted"))),
                 0);
    }

    // The same tree, written by each tool, comes back whole.
    void otherTools_data() {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("command"); // run in the source folder; %1 is the archive
        QTest::addColumn<QString>("password");
        QTest::newRow("zip") << "zip"
                             << "zip -qr %1 ."
                             << "";
        QTest::newRow("zip -P") << "zip"
                                << "zip -qr -P 'pässwörd' %1 ."
                                << "pässwörd";
        QTest::newRow("7zz") << "7zz"
                             << "7zz a -bd -tzip %1 . >/dev/null"
                             << "";
        QTest::newRow("7zz -mcp=932") << "7zz"
                                      << "7zz a -bd -tzip -mcp=932 %1 . >/dev/null"
                                      << "";
        QTest::newRow("7zz -mem=AES256") << "7zz"
                                         << "7zz a -bd -tzip -mem=AES256 -pSecret1 %1 . >/dev/null"
                                         << "Secret1";
        QTest::newRow("7zz -mem=ZipCrypto")
            << "7zz"
            << "7zz a -bd -tzip -mem=ZipCrypto -pSecret2 %1 . >/dev/null"
            << "Secret2";
        // ZipCrypto under each decoder: stored, whole and streamed deflate, Deflate64, bzip2.
        QTest::newRow("zip -0 -P") << "zip"
                                   << "zip -qr -0 -P 'pässwörd' %1 ."
                                   << "pässwörd";
        QTest::newRow("7zz -mem=ZipCrypto -mx=0")
            << "7zz"
            << "7zz a -bd -tzip -mem=ZipCrypto -mx=0 -pSecret2 %1 . >/dev/null"
            << "Secret2";
        QTest::newRow("7zz -mm=Deflate64 -mem=ZipCrypto")
            << "7zz"
            << "7zz a -bd -tzip -mm=Deflate64 -mem=ZipCrypto -pSecret2 %1 . >/dev/null"
            << "Secret2";
        QTest::newRow("7zz -mm=BZip2 -mem=ZipCrypto")
            << "7zz"
            << "7zz a -bd -tzip -mm=BZip2 -mem=ZipCrypto -pSecret2 %1 . >/dev/null"
            << "Secret2";
        QTest::newRow("bsdtar zipcrypt")
            << "bsdtar"
            << "bsdtar --format zip --options zip:encryption=zipcrypt --passphrase Secret4 -cf %1 ."
            << "Secret4";
        // Behind 3,000 bytes of a self-extractor's stub, the entries' offsets not adjusted.
        QTest::newRow("zip -P behind a stub")
            << "zip"
            << "zip -qr -P 'pässwörd' %1.inner . && head -c 3000 /dev/urandom | cat - %1.inner > %1"
            << "pässwörd";
        QTest::newRow("7zz -mm=Deflate64") << "7zz"
                                           << "7zz a -bd -tzip -mm=Deflate64 %1 . >/dev/null"
                                           << "";
        QTest::newRow("7zz -mm=Deflate64 -mem=AES256")
            << "7zz"
            << "7zz a -bd -tzip -mm=Deflate64 -mem=AES256 -pSecret3 %1 . >/dev/null"
            << "Secret3";
        // The methods decoded by the library made for each (PPMd through libarchive).
        for (const char* method : {"BZip2", "LZMA", "LZMA:eos=off", "XZ", "PPMd"})
            QTest::newRow(qPrintable(QStringLiteral("7zz -mm=%1").arg(method)))
                << "7zz"
                << QStringLiteral("7zz a -bd -tzip -mm=%2 %1 . >/dev/null").arg("%1", method) << "";
        QTest::newRow("7zz -mm=XZ -mem=AES256")
            << "7zz"
            << "7zz a -bd -tzip -mm=XZ -mem=AES256 -pSecret5 %1 . >/dev/null"
            << "Secret5";
        QTest::newRow("zstd") << "zstd"
                              << QStringLiteral("python3 - %1 <<'PY'\n") + kZstdZip + "PY\n"
                              << "";
        QTest::newRow("bsdtar") << "bsdtar"
                                << "bsdtar --format zip -cf %1 ."
                                << "";
        for (const char* method : {"ZIP_STORED", "ZIP_DEFLATED", "ZIP_BZIP2", "ZIP_LZMA"})
            QTest::newRow(qPrintable(QStringLiteral("python %1").arg(method)))
                << "python3"
                << QStringLiteral(
                       "python3 -c \"import zipfile,os\nz=zipfile.ZipFile(%1,'w',zipfile.%2)\n"
                       "for d,ds,fs in os.walk('.'):\n"
                       " [z.write(os.path.join(d,x)) for x in ds+fs]\nz.close()\"")
                       .arg("%1", method)
                << "";
    }
    void otherTools() {
        QFETCH(QString, tool);
        QFETCH(QString, command);
        QFETCH(QString, password);
        if (!HasTool(tool.toLatin1().constData()))
            QSKIP("tool not installed");
        static int n = 0;
        const QString archive = work_.filePath(QStringLiteral("tool%1.zip").arg(++n));
        QCOMPARE(
            Shell(QStringLiteral("cd '%1' && ").arg(sources_) + command.arg("'" + archive + "'")),
            0);
        auto index = zip::OpenArchiveIndex(archive.toStdString());
        QVERIFY(index);
        std::set<std::string> top;
        for (const auto& item : index->TopLevelItems())
            top.insert(item.name);
        QVERIFY(top.count("日本語フォルダ") && top.count("ガイド.txt") && top.count("big.txt"));
        ScriptedContext ctx;
        if (!password.isEmpty())
            ctx.answers = {password.toStdString()};
        const Result r = Extract(archive, work_.filePath(QStringLiteral("out%1").arg(n)), ctx);
        QVERIFY2(!r.threw && r.problems.empty(), qPrintable(r.Said()));
        QCOMPARE(ctx.questions, password.isEmpty() ? 0 : 1);
        for (const auto& [path, want] : sourceTree_) {
            auto it = r.tree.find(path);
            QVERIFY2(it != r.tree.end(), ("missing " + path).c_str());
            QCOMPARE(it->second.type, want.type);
            QCOMPARE(it->second.size, want.size);
            QCOMPARE(it->second.crc, want.crc);
            if (want.type == 'f')
                QVERIFY2(std::llabs(it->second.mtime - want.mtime) <= 2, path.c_str());
        }
        QCOMPARE(r.tree.size(), sourceTree_.size());
    }

    void passwords() {
        if (!HasTool("zip"))
            QSKIP("zip not installed");
        const QString archive = work_.filePath("secret.zip");
        QCOMPARE(Shell(QStringLiteral("cd '%1' && zip -qr -P right '%2' 日本語フォルダ ガイド.txt")
                           .arg(sources_, archive)),
                 0);
        {
            ScriptedContext ctx; // wrong, then right: asked again, then every entry opens
            ctx.answers = {"wrong", "wrong again", "right"};
            const Result r = Extract(archive, work_.filePath("pw1"), ctx);
            QVERIFY2(r.problems.empty() && !r.threw, qPrintable(r.Said()));
            QCOMPARE(ctx.questions, 3);
            QCOMPARE(ctx.retries, 2);
            QCOMPARE(r.tree.at("ガイド.txt").crc, sourceTree_.at("ガイド.txt").crc);
        }
        {
            ScriptedContext ctx; // キャンセル: the encrypted entries are reported, none written
            ctx.answers = {std::nullopt};
            const Result r = Extract(archive, work_.filePath("pw2"), ctx);
            QVERIFY(!r.threw);
            QCOMPARE(r.lines,
                     (QStringList{"日本語フォルダ/表.txt: NoPassword", "ガイド.txt: NoPassword"}));
            QVERIFY(std::none_of(r.tree.begin(), r.tree.end(),
                                 [](auto& n) { return n.second.type == 'f'; }));
        }
    }

    // ZipCrypto's checks, on archives of zip and 7zz (the check byte from the DOS time, with a
    // data descriptor, and from the CRC) and one streamed through zip: a wrong password is asked
    // again; a changed check byte of t.txt reads as a wrong password, a changed data byte fails
    // its CRC (asked again, as a wrong password that passed the check byte would be, then refused
    // at the キャンセル); the other entries extract.
    void zipCrypto_data() {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("command"); // run beside s.txt and t.txt; %1 is the archive
        QTest::addColumn<int>("changed");     // offset in t.txt's data of the byte changed, or -1
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<int>("questions");
        QTest::addColumn<QStringList>("problems"); // none when everything extracts
        const QString zip = "zip -q -0 -P pw %1 s.txt t.txt";
        const QString sevenZip =
            "7zz a -bd -tzip -mem=ZipCrypto -mx=0 -ppw %1 s.txt t.txt >/dev/null";
        QTest::newRow("zip, wrong first")
            << "zip" << zip << -1 << QStringList{"wrong", "pw"} << 2 << QStringList{};
        QTest::newRow("7zz, wrong first")
            << "7zz" << sevenZip << -1 << QStringList{"wrong", "pw"} << 2 << QStringList{};
        QTest::newRow("zip from a pipe, wrong first")
            << "zip"
            << "cat t.txt | zip -q -P pw - - > %1" << -1 << QStringList{"wrong", "pw"} << 2
            << QStringList{};
        QTest::newRow("zip, check byte")
            << "zip" << zip << 11 << QStringList{"pw"} << 2 << QStringList{"t.txt: WrongPassword"};
        QTest::newRow("7zz, check byte") << "7zz" << sevenZip << 11 << QStringList{"pw"} << 2
                                         << QStringList{"t.txt: WrongPassword"};
        QTest::newRow("zip, data byte")
            << "zip" << zip << 5000 << QStringList{"pw"} << 2 << QStringList{"t.txt: CrcDiffers"};
        QTest::newRow("7zz, data byte") << "7zz" << sevenZip << 5000 << QStringList{"pw"} << 2
                                        << QStringList{"t.txt: CrcDiffers"};
    }
    void zipCrypto() {
        QFETCH(QString, tool);
        QFETCH(QString, command);
        QFETCH(int, changed);
        QFETCH(QStringList, answers);
        QFETCH(int, questions);
        QFETCH(QStringList, problems);
        if (!HasTool(tool.toLatin1().constData()))
            QSKIP("tool not installed");
        QTemporaryDir dir;
        const QString archive = dir.filePath("z.zip");
        QCOMPARE(Shell(QStringLiteral("cd '%1' && printf 'small\n' > s.txt && seq 1 20000 > t.txt "
                                      "&& ")
                           .arg(dir.path()) +
                       command.arg("'" + archive + "'")),
                 0);
        if (changed >= 0)
            QCOMPARE(Shell(QStringLiteral(
                               "python3 -c \"import sys, struct, zipfile\n"
                               "a = sys.argv[1]; i = zipfile.ZipFile(a).getinfo('t.txt')\n"
                               "f = open(a, 'r+b'); f.seek(i.header_offset + 26)\n"
                               "n, m = struct.unpack('<HH', f.read(4))\n"
                               "at = i.header_offset + 30 + n + m + int(sys.argv[2]); f.seek(at)\n"
                               "b = f.read(1); f.seek(at); f.write(bytes([b[0] ^ 0x20]))\" '%1' %2")
                               .arg(archive)
                               .arg(changed)),
                     0);
        ScriptedContext ctx;
        for (const QString& answer : answers)
            ctx.answers.push_back(answer.toStdString());
        const Result r = Extract(archive, dir.filePath("out"), ctx);
        QVERIFY(!r.threw);
        QCOMPARE(ctx.questions, questions);
        const auto source = ReadTree(dir.path().toStdString());
        QCOMPARE(r.lines, problems);
        QVERIFY(!r.tree.empty());
        for (const auto& [path, node] : r.tree) // "-" is what zip read from its input
            QCOMPARE(node.crc, source.at(path == "-" ? "t.txt" : path).crc);
        QCOMPARE(r.tree.size() + std::size_t(problems.size()), command.contains(" - -") ? 1u : 2u);
    }

    // Forty entries, each with its own password: キャンセル on the second question skips every
    // entry no password given so far opens, without asking about each of them.
    void cancelSkipsAllUnopened() {
        if (!HasTool("zip"))
            QSKIP("zip not installed");
        const QString archive = work_.filePath("forty.zip");
        QCOMPARE(
            Shell(QStringLiteral("cd '%1' && mkdir forty && cd forty && for i in $(seq 10 49); "
                                 "do echo file$i > f$i && zip -q -P pw$i '%2' f$i; done")
                      .arg(work_.path(), archive)),
            0);
        ScriptedContext ctx;
        ctx.answers = {"pw10", std::nullopt};
        const Result r = Extract(archive, work_.filePath("forty-out"), ctx);
        QVERIFY(!r.threw);
        QCOMPARE(ctx.questions, 2);
        // Every other entry is left out, in the archive's order. Their kind is not compared: it
        // is WrongPassword, but for the one in 256 whose ZipCrypto check byte the first password
        // happens to pass, which then fails its CRC.
        QStringList unopened, subjects;
        for (int i = 11; i < 50; ++i)
            unopened << QStringLiteral("f%1").arg(i);
        for (const zip::Problem& p : r.problems)
            subjects << QString::fromStdString(p.subject);
        QCOMPARE(subjects, unopened);
        QCOMPARE(r.tree.size(), std::size_t(1));
        QCOMPARE(r.tree.at("f10").type, 'f');
    }

    // Links in an encrypted archive (zip -y -P) are made with the right password, and their
    // targets are checked as any link's are.
    void encryptedLinks() {
        if (!HasTool("zip"))
            QSKIP("zip not installed");
        const QString archive = work_.filePath("links.zip");
        QCOMPARE(
            Shell(QStringLiteral("cd '%1' && mkdir enclinks && cd enclinks && echo t > t.txt && "
                                 "ln -s t.txt good && ln -s ../../etc/passwd bad && "
                                 "zip -q -y -P pw '%2' t.txt good bad")
                      .arg(work_.path(), archive)),
            0);
        ScriptedContext ctx;
        ctx.answers = {"pw"};
        const Result r = Extract(archive, work_.filePath("enclinks-out"), ctx);
        QVERIFY(!r.threw);
        QCOMPARE(ctx.questions, 1);
        QCOMPARE(r.lines, QStringList{"bad: LinkTargetOutside"});
        QCOMPARE(r.problems[0].detail, std::string("../../etc/passwd"));
        QCOMPARE(r.tree.at("good").type, 'l');
        QCOMPARE(r.tree.at("good").target, std::string("t.txt"));
        QCOMPARE(r.tree.at("t.txt").type, 'f');
        QVERIFY(!r.tree.count("bad"));
    }

    // Two passwords in one archive (AES, whose 16-bit check value makes a wrong password
    // show): the first opens the smallest entry, the others ask again, once, then all extract.
    void mixedPasswords() {
        if (!HasTool("7zz"))
            QSKIP("7zz not installed");
        const QString archive = work_.filePath("mixed.zip");
        QCOMPARE(
            Shell(
                QStringLiteral(
                    "cd '%1' && 7zz a -bd -tzip -mem=AES256 -pfirst '%2' ガイド.txt >/dev/null && "
                    "7zz a -bd -tzip -mem=AES256 -psecond '%2' big.txt 日本語フォルダ >/dev/null")
                    .arg(sources_, archive)),
            0);
        ScriptedContext ctx;
        ctx.answers = {"first", "second"};
        const Result r = Extract(archive, work_.filePath("mixed"), ctx);
        QVERIFY2(r.problems.empty() && !r.threw, qPrintable(r.Said()));
        QCOMPARE(ctx.questions, 2);
        QCOMPARE(ctx.retries, 1);
        QCOMPARE(r.tree.at("big.txt").crc, sourceTree_.at("big.txt").crc);
        QCOMPARE(r.tree.at("日本語フォルダ/表.txt").crc,
                 sourceTree_.at("日本語フォルダ/表.txt").crc);
        QCOMPARE(r.tree.at("ガイド.txt").crc, sourceTree_.at("ガイド.txt").crc);
    }

    // The archive's items: top-level names, implied folders, Mac metadata left out; extracting
    // chosen items writes only those.
    void itemsAndSelection() {
        if (!HasTool("zip"))
            QSKIP("zip not installed");
        const QString archive = work_.filePath("items.zip");
        QCOMPARE(Shell(QStringLiteral("cd '%1' && zip -qr '%2' 日本語フォルダ a ガイド.txt && "
                                      "mkdir -p __MACOSX && touch .DS_Store __MACOSX/._x && zip "
                                      "-qr '%2' __MACOSX .DS_Store && rm -r __MACOSX .DS_Store")
                           .arg(sources_, archive)),
                 0);
        auto index = zip::OpenArchiveIndex(archive.toStdString());
        QVERIFY(index);
        std::map<std::string, bool> items;
        for (const auto& item : index->TopLevelItems())
            items[item.name] = item.isFolder;
        const std::map<std::string, bool> expected{
            {"日本語フォルダ", true}, {"a", true}, {"ガイド.txt", false}};
        QVERIFY(items == expected);
        ScriptedContext ctx;
        const QString dest = work_.filePath("selected");
        QDir().mkpath(dest);
        zip::ExtractArchive(archive.toStdString(), {"a"}, dest.toStdString(), ctx);
        const auto tree = ReadTree(dest.toStdString());
        QVERIFY(tree.count("a/b/random.bin"));
        QVERIFY(!tree.count("ガイド.txt") && !tree.count("日本語フォルダ"));

        if (!QFileInfo(readertest::CorpusDir()).isDir())
            QSKIP("the corpus folder is absent");
        auto msdos = zip::OpenArchiveIndex(
            (readertest::CorpusDir() + "/interop/la-msdos.zip").toStdString());
        QVERIFY(msdos);
        std::map<std::string, bool> dosItems;
        for (const auto& item : msdos->TopLevelItems())
            dosItems[item.name] = item.isFolder;
        const std::map<std::string, bool> dosExpected{
            {"abc", false}, {"def", true}, {"ghi", true}, {"jkl", true}, {"mno", true}};
        QVERIFY(dosItems == dosExpected);
        auto mac = zip::OpenArchiveIndex(
            (readertest::CorpusDir() + "/interop/la-mac_metadata.zip").toStdString());
        QVERIFY(mac);
        QCOMPARE(mac->TopLevelItems().size(), std::size_t(1));
        QCOMPARE(mac->TopLevelItems().front().name, std::string("file3"));
        for (const char* empty : {"/interop/libzip-testempty.zip"}) {
            auto e = zip::OpenArchiveIndex((readertest::CorpusDir() + empty).toStdString());
            QVERIFY(e && e->TopLevelItems().empty());
        }
    }

    // What is no archive yields no index, without hanging on a FIFO.
    void notArchives() {
        const QString fifo = work_.filePath("fifo.zip");
        QCOMPARE(Shell(QStringLiteral("mkfifo '%1'").arg(fifo)), 0);
        QVERIFY(!zip::OpenArchiveIndex(fifo.toStdString()));
        QVERIFY(!zip::OpenArchiveIndex(work_.path().toStdString()));
        QVERIFY(!zip::OpenArchiveIndex(work_.filePath("missing.zip").toStdString()));
        ScriptedContext ctx;
        QVERIFY_THROWS_EXCEPTION(
            zip::JobFailure,
            zip::ExtractArchive(fifo.toStdString(), {}, work_.path().toStdString(), ctx));
    }

    // Modes under a umask of 027: setuid, setgid and sticky dropped, the umask applied, and the
    // owner can still read every file and open every folder, whatever the archive says.
    void modes() {
        const QString archive = work_.filePath("modes.zip");
        QCOMPARE(Shell(QStringLiteral(
                           "python3 -c \"import zipfile\nz=zipfile.ZipFile('%1','w')\n"
                           "for name,attr,host in [('f04000',0o104000<<16,3),"
                           "('f0777',0o100777<<16,3),('f6755',0o106755<<16,3),"
                           "('f0200',0o100200<<16,3),('d1777/',(0o41777<<16)|0x10,3),"
                           "('d0200/',(0o40200<<16)|0x10,3),('dosro',0x21,0),('dos',0x20,0)]:\n"
                           " i=zipfile.ZipInfo(name)\n i.external_attr=attr\n"
                           " i.create_system=host\n z.writestr(i,b'' if name[-1]=='/' else b'x')\n"
                           "z.close()\"")
                           .arg(archive)),
                 0);
        const mode_t before = ::umask(027);
        ScriptedContext ctx;
        const Result r = Extract(archive, work_.filePath("modes"), ctx);
        ::umask(before);
        QVERIFY2(!r.threw && r.problems.empty(), qPrintable(r.Said()));
        const std::map<std::string, unsigned> expected{
            {"f04000", 0400}, {"f0777", 0750}, {"f6755", 0750}, {"f0200", 0600},
            {"d1777", 0750},  {"d0200", 0700}, {"dosro", 0440}, {"dos", 0640}};
        for (const auto& [name, mode] : expected)
            QVERIFY2(r.tree.count(name) && r.tree.at(name).mode == mode,
                     qPrintable(QStringLiteral("%1: %2")
                                    .arg(QString::fromStdString(name))
                                    .arg(r.tree.count(name) ? r.tree.at(name).mode : 0, 0, 8)));
    }

    void names() {
        ScriptedContext ctx;
        const Result r = Extract(work_.filePath("crafted/names.zip"), work_.filePath("names"), ctx);
        QVERIFY2(r.problems.empty(), qPrintable(r.Said()));
        QVERIFY(r.tree.count("表だよ/一覧表.txt"));  // CP932, 0x5C trail byte
        QVERIFY(r.tree.count("パスワード.txt"));     // NFD from a Mac, now NFC
        QVERIFY(r.tree.count("win/dir/file.txt"));   // FAT host: separators
        QVERIFY(r.tree.count("unix\\name.txt"));     // Unix host: part of the name
        QVERIFY(r.tree.count("compat\xef\xa6\x99")); // U+F999 kept as it is
        // Colons from a Unix host, where no drive letter can be meant: ordinary names.
        QVERIFY(r.tree.count("a:b.txt") && r.tree.count("c:config") && r.tree.count("dir/x:y"));
        QCOMPARE(r.tree.size(), std::size_t(12));
    }

    // Each hostile archive: the bad entry is refused with a report naming it, ok.txt extracts,
    // and nothing is written outside the folder.
    void hostile_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("entry"); // control characters as \xNN
        QTest::addColumn<ProblemKind>("kind");
        QTest::addColumn<QString>("detail"); // the link or file the kind names
        QTest::addColumn<quint64>("value");
        QTest::addColumn<quint64>("limit");
        QTest::addColumn<QStringList>("kept"); // what else is rightly written beside ok.txt
        using K = ProblemKind;
        const auto row = [](const char* tag, const char* name, const QString& entry, K kind,
                            const QString& detail = {}, QStringList kept = {}) {
            QTest::newRow(tag) << name << entry << kind << detail << quint64(0) << quint64(0)
                               << kept;
        };
        row("traversal", "traversal", "../x", K::NameHasDotDot);
        row("traversal inside", "traversal_inner", "a/../../x", K::NameHasDotDot);
        row("absolute", "absolute", "/tmp/abs", K::NameIsAbsolute);
        row("drive letter", "drive", "C:\\x", K::NameHasDrive);
        row("drive-relative, FAT host", "drive_fat_relative", "C:x", K::NameHasDrive);
        row("drive letter, Unix host", "drive_unix", "C:/x", K::NameHasDrive);
        row("drive and backslash, Unix host", "drive_unix_backslash", "c:\\x", K::NameHasDrive);
        row("backslash root", "backslash_root", "\\x", K::NameIsAbsolute);
        row("NUL", "nul", "a\\x00b", K::NameHasControlCharacter);
        row("escape", "control", "a\\x1Bb", K::NameHasControlCharacter);
        row("duplicate after NFC", "duplicate_nfc", "ガ.txt", K::SameNameAsEarlier, {}, {"ガ.txt"});
        row("link escapes", "link_escape", "l", K::LinkTargetOutside, "../../etc");
        row("link absolute", "link_absolute", "l", K::LinkTargetOutside, "/etc");
        row("write through link", "write_through_link", "l/x", K::WritesThroughLink, "l",
            {"d", "l"});
        row("link through link", "link_via_link", "l", K::LinkTargetThroughLink, "up/../x", {"up"});
        row("overlap", "overlap", "o2", K::DataOverlaps, {}, {"o1"});
        QTest::newRow("stored size lie") << "stored_size_lie"
                                         << "s" << K::StoredSizeDiffers << QString() << quint64(10)
                                         << quint64(5) << QStringList{};
        row("deflate overrun", "deflate_overrun", "d", K::DataLongerThanSize);
        row("CRC lie", "crc_lie", "c", K::CrcDiffers);
        QTest::newRow("name too long")
            << "long_name" << QString(300, 'n') << K::NameComponentTooLong << QString()
            << quint64(300) << quint64(255) << QStringList{};
        row("file far above", "under_file_deep", "f/x/y/z", K::FileWhereFolderNeeded, "f", {"f"});
        // Refused already, it takes no part in the overlaps: b.txt after it is sound.
        row("data beyond the archive", "beyond", "big", K::DataOutsideArchive, {}, {"b.txt"});
    }
    void hostile() {
        QFETCH(QString, name);
        QFETCH(QString, entry);
        QFETCH(ProblemKind, kind);
        QFETCH(QString, detail);
        QFETCH(quint64, value);
        QFETCH(quint64, limit);
        QFETCH(QStringList, kept);
        QTemporaryDir root;
        ScriptedContext ctx;
        const Result r =
            Extract(work_.filePath("crafted/" + name + ".zip"), root.filePath("out"), ctx);
        QVERIFY(!r.threw);
        QCOMPARE(r.lines, QStringList{KindLine(entry, kind)});
        QCOMPARE(QString::fromStdString(r.problems[0].detail), detail);
        QCOMPARE(r.problems[0].value, value);
        QCOMPARE(r.problems[0].limit, limit);
        QVERIFY(r.tree.count("ok.txt"));
        QCOMPARE(
            QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{"out"});
        for (const auto& [path, node] : r.tree) {
            QVERIFY2(path == "ok.txt" || kept.contains(QString::fromStdString(path)),
                     ("written: " + path).c_str());
        }
        QVERIFY(!QFile::exists("/tmp/abs"));
    }

    // Among many entries (a central directory of more than a mebibyte, read in pieces), with the
    // path table growing and probing past other paths, each clash is still found: the same bytes
    // again, the same name in NFD, a folder needed where a file stands, an explicit folder entry
    // after the files that implied it. The reports come in the directory's order, each clash
    // with the file it meets, the first entry of a name keeps it, every file holds its own data.
    void clashesAmongManyEntries() {
        const QString archive = work_.filePath("many.zip");
        const QString expectedReports = work_.filePath("many-reports.txt");
        const char* script = R"PY(
import sys, zipfile, unicodedata, warnings
warnings.simplefilter('ignore')
archive, reports, n = sys.argv[1], sys.argv[2], 20000
expected = []
with zipfile.ZipFile(archive, 'w', zipfile.ZIP_STORED) as z:
    for i in range(n):
        name = 'top/d%03d/\u30ac%05d.txt' % (i // 100, i)
        z.writestr(name, name.encode() + b'\n')
        if i % 997 == 996:
            z.writestr(name, b'again\n')
            expected.append(name + ': SameNameAsEarlier')
            z.writestr(unicodedata.normalize('NFD', name), b'nfd\n')
            expected.append(name + ': SameNameAsEarlier')
            z.writestr(name + '/inner', b'inner\n')
            expected.append(name + '/inner: FileWhereFolderNeeded')
        if i == 12345:
            folder = zipfile.ZipInfo('top/d005/')
            folder.external_attr = (0o40700 << 16) | 0x10
            z.writestr(folder, b'')
open(reports, 'w', encoding='utf-8').write('\n'.join(expected))
)PY";
        QFile py(work_.filePath("many.py"));
        QVERIFY(py.open(QIODevice::WriteOnly));
        py.write(script);
        py.close();
        QCOMPARE(Shell(QStringLiteral("python3 '%1' '%2' '%3'")
                           .arg(py.fileName(), archive, expectedReports)),
                 0);
        QFile reports(expectedReports);
        QVERIFY(reports.open(QIODevice::ReadOnly));
        const QStringList expected = QString::fromUtf8(reports.readAll()).split('\n');

        auto index = zip::OpenArchiveIndex(archive.toStdString());
        QVERIFY(index);
        QCOMPARE(index->TopLevelItems().size(), std::size_t(1));
        QCOMPARE(index->TopLevelItems().front().name, std::string("top"));

        QTemporaryDir root;
        ScriptedContext ctx;
        const Result r = Extract(archive, root.filePath("out"), ctx);
        QVERIFY2(!r.threw, qPrintable(r.Said()));
        QCOMPARE(r.lines, expected);
        for (const zip::Problem& p : r.problems)
            if (p.kind == ProblemKind::FileWhereFolderNeeded)
                QCOMPARE(p.detail + "/inner", p.subject);
        std::size_t files = 0;
        for (const auto& [path, node] : r.tree) {
            if (node.type != 'f')
                continue;
            ++files;
            QFile file(root.filePath("out/" + QString::fromStdString(path)));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray::fromStdString(path + "\n"));
        }
        QCOMPARE(files, std::size_t(20000));
        QCOMPARE(r.tree.at("top/d005").mode & 07777, 0700u);
        QCOMPARE(r.tree.at("top/d006").type, 'd');
    }

    // Links made where links already stand (CopyHere into a folder that is not new): a target
    // is resolved through them as the file system will resolve it.
    void linksThroughStandingLinks() {
        const QString first = work_.filePath("standing1.zip"),
                      second = work_.filePath("standing2.zip");
        QCOMPARE(
            Shell(QStringLiteral("python3 -c \"import zipfile\ndef links(path, pairs):\n"
                                 " z=zipfile.ZipFile(path,'w')\n for n,t in pairs:\n"
                                 "  i=zipfile.ZipInfo(n)\n  i.external_attr=0o120777<<16\n"
                                 "  z.writestr(i,t)\n z.writestr('ok.txt','ok')\n z.close()\n"
                                 "links('%1',[('l4','.')])\n"
                                 "links('%2',[('m','l4/../outside'),('n','esc/x'),('o','in/f'),"
                                 "('p','c1/x')])\"")
                      .arg(first, second)),
            0);
        QTemporaryDir root;
        const QString dest = root.filePath("out");
        QVERIFY(QDir().mkpath(dest + "/sub"));
        QVERIFY(QFile::link(root.path(), dest + "/esc")); // the user's own, leading outside
        QVERIFY(QFile::link("sub", dest + "/in"));
        QVERIFY(QFile::link("c2", dest + "/c1") && QFile::link("c1", dest + "/c2"));
        ScriptedContext firstCtx;
        const Result before = Extract(first, dest, firstCtx);
        QVERIFY2(before.problems.empty(), qPrintable(before.Said()));
        ScriptedContext ctx;
        const Result r = Extract(second, dest, ctx);
        QVERIFY(!r.threw);
        QCOMPARE(r.lines, (QStringList{"m: LinkTargetThroughLink", "n: LinkTargetOutside",
                                       "p: LinkTargetOutside"}));
        QCOMPARE(Details(r.problems), (QStringList{"l4/../outside", "esc/x", "c1/x"}));
        QCOMPARE(r.tree.at("o").target, std::string("in/f"));
        QVERIFY(!r.tree.count("m") && !r.tree.count("n") && !r.tree.count("p"));
    }

    // A file or a link already standing in the destination where the archive needs a folder:
    // that folder and what lies below it are refused, the rest extracts, nothing goes through
    // the link and what stood there is left as it was.
    void standingInTheWay_data() {
        // Empty: a file stands there; else a link to this name beside the destination.
        QTest::addColumn<QString>("standing");
        QTest::newRow("file") << QString();
        QTest::newRow("link") << "elsewhere";
        QTest::newRow("dangling link") << "missing";
    }
    void standingInTheWay() {
        QFETCH(QString, standing);
        const bool link = !standing.isEmpty();
        const QString archive = work_.filePath("inTheWay.zip");
        QCOMPARE(
            Shell(QStringLiteral("python3 -c \"import zipfile\nz=zipfile.ZipFile('%1','w')\n"
                                 "[z.writestr(n,n) for n in ['d/x.txt','d/e/y.txt','ok.txt']]\n"
                                 "z.close()\"")
                      .arg(archive)),
            0);
        QTemporaryDir root;
        const QString dest = root.filePath("out"), elsewhere = root.filePath("elsewhere");
        QVERIFY(QDir().mkpath(dest) && QDir().mkpath(elsewhere));
        if (link) {
            QVERIFY(QFile::link(root.filePath(standing), dest + "/d"));
        } else {
            QFile mine(dest + "/d");
            QVERIFY(mine.open(QIODevice::WriteOnly) && mine.write("mine") == 4);
        }
        ScriptedContext ctx;
        const Result r = Extract(archive, dest, ctx);
        QVERIFY2(!r.threw, qPrintable(r.Said()));
        QCOMPARE(r.lines,
                 (QStringList{"d/: FolderBlockedByFile", "d/x.txt: FolderBlockedAbove",
                              "d/e/: FolderBlockedAbove", "d/e/y.txt: FolderBlockedAbove"}));
        QCOMPARE(Details(r.problems), (QStringList{"", "d", "d", "d"}));
        QCOMPARE(r.tree.size(), std::size_t(2));
        QCOMPARE(r.tree.at("ok.txt").type, 'f');
        QCOMPARE(r.tree.at("d").type, link ? 'l' : 'f');
        QVERIFY(QDir(elsewhere).isEmpty());
        QVERIFY(!QFileInfo::exists(root.filePath("missing")));
    }

    // Too little room: a clear error before anything is written, naming the archive, the bytes
    // needed and the bytes free, also where the declared sizes add up past 2^64 (to 1, were the
    // sum to wrap).
    void freeSpace_data() {
        QTest::addColumn<QString>("archive");
        QTest::addColumn<quint64>("needed");
        QTest::newRow("two megabytes") << "twomegs.zip" << quint64(2000006);
        QTest::newRow("sizes that wrap")
            << "crafted/wrapped_sum.zip" << quint64(18446744073709551615ull);
    }
    void freeSpace() {
        QFETCH(QString, archive);
        QFETCH(quint64, needed);
        QTemporaryDir mountPoint;
        if (::mount("tmpfs", mountPoint.path().toLocal8Bit().constData(), "tmpfs", 0, "size=1m") !=
            0)
            QSKIP("cannot mount a tmpfs here (not root?)");
        struct Unmount {
            QString path;
            ~Unmount() { ::umount(path.toLocal8Bit().constData()); }
        } unmount{mountPoint.path()};
        archive = work_.filePath(archive);
        if (!QFile::exists(archive))
            QCOMPARE(
                Shell(QStringLiteral("cd '%1' && head -c 2000000 /dev/zero > z.bin && zip -q '%2' "
                                     "z.bin && rm z.bin && cd src && zip -q '%2' ガイド.txt")
                          .arg(work_.path(), archive)),
                0);
        ScriptedContext ctx;
        const Result r = Extract(archive, mountPoint.path(), ctx);
        QVERIFY(r.threw);
        QCOMPARE(KindLine(r.failure),
                 KindLine(QFileInfo(archive).fileName(), ProblemKind::NotEnoughSpace));
        QCOMPARE(r.failure.value, needed);
        QVERIFY2(r.failure.limit > 0 && r.failure.limit <= (1u << 20),
                 qPrintable(QString::number(r.failure.limit)));
        QVERIFY(r.tree.empty());
    }

    // Ten entries on one stream, each with a compressed size that wraps its span to nothing
    // (ends where it starts): each is refused as running past the archive before a byte of it
    // is written, ok.txt extracts.
    void wrappedSpans() {
        QTemporaryDir root;
        ScriptedContext ctx;
        const Result r =
            Extract(work_.filePath("crafted/wrapped_spans.zip"), root.filePath("out"), ctx);
        QVERIFY(!r.threw);
        QStringList refused;
        for (int i = 0; i < 10; ++i)
            refused << QStringLiteral("b%1: DataOutsideArchive").arg(i);
        QCOMPARE(r.lines, refused);
        QCOMPARE(r.tree.size(), std::size_t(1));
        QVERIFY(r.tree.count("ok.txt"));
        QCOMPARE(ctx.BytesDone(), std::uint64_t(5));
    }

    // The end record's count against the directory's bytes: 70,000 entries whose count was
    // kept modulo 65,536 without a ZIP64 record (Python's zipfile, which reads all of them, made
    // it), a count that no such wrap explains, and a comment full of fake end records. All
    // entries or a clear refusal, never part of them without a word.
    void directoryCounts_data() {
        QTest::addColumn<QString>("archive");
        QTest::addColumn<int>("files"); // -1: the archive cannot be read
        QTest::newRow("count modulo 65,536") << "modulo.zip" << 70000;
        QTest::newRow("count one more") << "off_by_one.zip" << -1;
        QTest::newRow("comment of fake end records") << "fake_ends.zip" << 2;
    }
    void directoryCounts() {
        QFETCH(QString, archive);
        QFETCH(int, files);
        const QString folder = work_.filePath("counts");
        if (!QFile::exists(folder)) {
            QDir().mkpath(folder);
            const char* script = R"PY(
import io, struct, sys, zipfile
out = sys.argv[1]
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, 'w') as z:
    for i in range(70000):
        z.writestr('d%03d/f%05d' % (i // 100, i), b'')
data = buffer.getvalue()
# Without the ZIP64 records that zipfile writes for more than 65,535 entries.
z64 = data.rfind(b'PK\x06\x06')
size, offset = struct.unpack('<QQ', data[z64 + 40:z64 + 56])
end = lambda count: struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, size, offset, 0)
open(out + '/modulo.zip', 'wb').write(data[:z64] + end(70000 % 65536))
open(out + '/off_by_one.zip', 'wb').write(data[:z64] + end(70000 % 65536 + 1))
assert len(zipfile.ZipFile(out + '/modulo.zip').infolist()) == 70000
with zipfile.ZipFile(out + '/fake_ends.zip', 'w') as z:
    z.writestr('a.txt', b'a')
    z.writestr('d/b.txt', b'b')
    z.comment = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0, 0, 0, 0, 0) * 2978
)PY";
            QFile py(work_.filePath("counts.py"));
            QVERIFY(py.open(QIODevice::WriteOnly));
            py.write(script);
            py.close();
            QCOMPARE(Shell(QStringLiteral("python3 '%1' '%2'").arg(py.fileName(), folder)), 0);
        }
        const QString path = folder + "/" + archive;
        QCOMPARE(bool(zip::OpenArchiveIndex(path.toStdString())), files >= 0);
        QTemporaryDir root;
        ScriptedContext ctx;
        const Result r = Extract(path, root.filePath("out"), ctx);
        if (files < 0) {
            QVERIFY(r.threw);
            QCOMPARE(KindLine(r.failure), KindLine(archive, ProblemKind::NotAnArchive));
            QVERIFY(r.tree.empty());
            return;
        }
        QVERIFY2(!r.threw && r.problems.empty(), qPrintable(r.Said()));
        const auto count = std::count_if(r.tree.begin(), r.tree.end(),
                                         [](const auto& node) { return node.second.type == 'f'; });
        QCOMPARE(int(count), files);
    }

    // A big file (written on a second thread, zero stretches left as holes) comes back byte
    // for byte, a zero stretch at its end included.
    void bigFileWithZeroStretches() {
        const QString archive = work_.filePath("holes.zip");
        const QString original = work_.filePath("holes.bin");
        QCOMPARE(Shell(QStringLiteral(
                           "python3 -c \"import os,zipfile\nr=os.urandom\n"
                           "d=r(5<<20)+bytes(17<<20)+b'x'+bytes(9<<20)+r(33<<20)+bytes(21<<20)\n"
                           "open('%1','wb').write(d)\n"
                           "z=zipfile.ZipFile('%2','w',zipfile.ZIP_DEFLATED,compresslevel=1)\n"
                           "z.write('%1','holes.bin')\nz.close()\"")
                           .arg(original, archive)),
                 0);
        ScriptedContext ctx;
        const QString dest = work_.filePath("holes");
        const Result r = Extract(archive, dest, ctx);
        QVERIFY2(!r.threw && r.problems.empty(), qPrintable(r.Said()));
        QFile a(original), b(dest + "/holes.bin");
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        QCOMPARE(b.size(), a.size());
        QVERIFY(a.readAll() == b.readAll());
    }

    // Cancel stops within a fraction of a second and leaves no file that is not whole.
    void cancel() {
        const QString archive = work_.filePath("zeros.zip");
        QCOMPARE(
            Shell(QStringLiteral(
                      "python3 -c \"import "
                      "zipfile\nz=zipfile.ZipFile('%1','w',zipfile.ZIP_DEFLATED,compresslevel=1)\n"
                      "f=z.open('zeros.bin','w',force_zip64=True)\nb=bytes(1<<20)\n[f.write(b) for "
                      "_ in range(3000)]\nf.close()\n"
                      "z.writestr('small.txt','x')\nz.close()\"")
                      .arg(archive)),
            0);
        ScriptedContext ctx;
        const QString dest = work_.filePath("cancelled");
        QDir().mkpath(dest);
        bool cancelled = false;
        std::thread worker([&] {
            try {
                zip::ExtractArchive(archive.toStdString(), {}, dest.toStdString(), ctx);
            } catch (const zip::Cancelled&) {
                cancelled = true;
            } catch (...) {
            }
        });
        while (ctx.BytesDone() < (64u << 20))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        QElapsedTimer timer;
        timer.start();
        ctx.RequestCancel();
        worker.join();
        QVERIFY(cancelled);
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
        const auto tree = ReadTree(dest.toStdString());
        QVERIFY(!tree.count("zeros.bin"));
        for (const auto& [path, node] : tree)
            QVERIFY2(path == "small.txt", path.c_str());
    }

    // kill -9 in the middle: every file under its final name is whole.
    void killedMidway() {
        const QString archive = work_.filePath("many.zip");
        QCOMPARE(
            Shell(QStringLiteral(
                      "python3 -c \"import "
                      "zipfile\nz=zipfile.ZipFile('%1','w',zipfile.ZIP_DEFLATED,compresslevel=1)\n"
                      "b=b'0123456789abcdef'*(1<<16)\nfor i in range(24):\n "
                      "f=z.open('f%d.bin'%i,'w')\n "
                      "[f.write(b) for _ in range(60+i)]\n f.close()\nz.close()\"")
                      .arg(archive)),
            0);
        const QString dest = work_.filePath("killed");
        QDir().mkpath(dest);
        QProcess child;
        child.start(READER_EXTRACT_HELPER, {archive, dest});
        QVERIFY(child.waitForStarted());
        QElapsedTimer timer;
        timer.start();
        bool sawPart = false;
        while (!sawPart && timer.elapsed() < 20000 && child.state() == QProcess::Running) {
            for (const auto& [path, node] : ReadTree(dest.toStdString()))
                if (path.find(".part") != std::string::npos && node.size > 0)
                    sawPart = true;
            // A file still being written can also be unnamed: open in the child, not yet linked.
            std::error_code error;
            for (const auto& fd : std::filesystem::directory_iterator(
                     "/proc/" + std::to_string(child.processId()) + "/fd", error)) {
                const std::string target = std::filesystem::read_symlink(fd, error).string();
                if (target.find("/killed/") != std::string::npos &&
                    target.find("(deleted)") != std::string::npos)
                    sawPart = true;
            }
            if (!sawPart)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (child.state() == QProcess::Running)
            ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY2(sawPart, "the child never had a file in progress");
        child.waitForFinished();
        for (const auto& [path, node] : ReadTree(dest.toStdString())) {
            if (path.find(".part") != std::string::npos)
                continue; // a temporary name: never taken for the file itself
            const int i = std::stoi(path.substr(1));
            QCOMPARE(node.size, std::uint64_t(60 + i) << 20);
        }
    }
};

QTEST_GUILESS_MAIN(ReaderMade)
#include "tst_reader_made.moc"
