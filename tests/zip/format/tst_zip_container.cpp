// The ZIP container writer on its own (ZIP64 records at their exact thresholds), and the writer
// adding to archives made by other tools: their entries copied byte for byte, still readable.
#include "plain_context.h"
#include "platform/shell/shell.h"
#include "run_tool.h"
#include "zip/codec/deflate_join.h"
#include "zip/format/container.h"
#include "zip/write/archive_writer.h"

#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libdeflate.h>
#include <string_view>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace fs = std::filesystem;
using namespace shell;
using namespace zip;
using support::Run;
using support::Tool;

namespace {

using support::PlainContext;

QString Q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

void WriteFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Writes size zeros as one deflate stream of joined 1 MiB blocks, a few MB whatever the size.
void WriteZeros(ZipContainerWriter& zip, std::uint64_t size, std::uint32_t& crc,
                std::uint64_t& compressed) {
    constexpr std::size_t kPiece = 1u << 20;
    const std::vector<std::uint8_t> zeros(kPiece);
    libdeflate_compressor* c = libdeflate_alloc_compressor(1);
    std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(c, kPiece));
    const auto compress = [&](std::size_t n, bool last) {
        std::vector<std::uint8_t> stream(
            out.begin(),
            out.begin() + libdeflate_deflate_compress(c, zeros.data(), n, out.data(), out.size()));
        if (!last && !MakeDeflateStreamContinue(stream, n))
            qFatal("the zeros' stream could not be joined");
        return stream;
    };
    const std::vector<std::uint8_t> middle = compress(kPiece, false);
    const std::uint32_t pieceCrc = static_cast<std::uint32_t>(crc32(0, zeros.data(), kPiece));
    crc = 0;
    compressed = 0;
    std::uint64_t left = size;
    while (left > kPiece) {
        zip.WriteData(middle.data(), middle.size());
        compressed += middle.size();
        crc = static_cast<std::uint32_t>(crc32_combine(crc, pieceCrc, kPiece));
        left -= kPiece;
    }
    const std::vector<std::uint8_t> tail = compress(static_cast<std::size_t>(left), true);
    zip.WriteData(tail.data(), tail.size());
    compressed += tail.size();
    crc = static_cast<std::uint32_t>(crc32_combine(
        crc, crc32(0, zeros.data(), static_cast<uInt>(left)), static_cast<long>(left)));
    libdeflate_free_compressor(c);
}

// Per entry: name, size, whether its central record has a ZIP64 field; then whether the archive
// ends in ZIP64 records.
const char* kStructure = R"(
import sys, zipfile
path = sys.argv[1]
z = zipfile.ZipFile(path)
for i in z.infolist():
    print(i.filename, i.file_size, 'zip64' if b'\x01\x00' in i.extra[:2] else '-')
with open(path, 'rb') as f:
    f.seek(-42, 2)
    print('end64' if f.read(4) == b'PK\x06\x07' else 'end32', len(z.infolist()))
)";

// Per entry of an archive: its name, the digest of its local header and data as stored, its
// central extra fields (but the ZIP64 field, rebuilt for the entry's new offset) and comment; then
// the archive comment.
const char* kRawEntries = R"(
import sys, zipfile, hashlib, struct
path = sys.argv[1]
z = zipfile.ZipFile(path)
f = open(path, 'rb')
for i in z.infolist():
    f.seek(i.header_offset)
    head = f.read(30)
    n, m = struct.unpack('<HH', head[26:30])
    raw = head + f.read(n + m + i.compress_size)
    extra, at = b'', 0
    while at + 4 <= len(i.extra):
        id, size = struct.unpack('<HH', i.extra[at:at + 4])
        if id != 1: extra += i.extra[at:at + 4 + size]
        at += 4 + size
    print(i.filename, hashlib.sha1(raw).hexdigest(), extra.hex(), i.comment.hex(), i.flag_bits)
print('comment', z.comment.hex())
)";

} // namespace

class TestZipContainer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        PrepareProcess();
        QVERIFY(tmp_.isValid());
    }

    void zip64RecordsAtTheirThresholds_data();
    void zip64RecordsAtTheirThresholds();
    void entriesPastFourGiBHaveZip64Offsets();
    void addingToOtherToolsArchivesKeepsTheirEntriesRaw_data();
    void addingToOtherToolsArchivesKeepsTheirEntriesRaw();
    void abandonedEntryLeavesNoTrace_data();
    void abandonedEntryLeavesNoTrace();

private:
    QTemporaryDir tmp_;
};

void TestZipContainer::zip64RecordsAtTheirThresholds_data() {
    QTest::addColumn<int>("entries");
    QTest::addColumn<qulonglong>("bigSize");  // one more entry of this many zeros, when not 0
    QTest::addColumn<QByteArray>("expected"); // the big entry's line and the end line
    QTest::newRow("65534 entries") << 65534 << 0ull << QByteArray("end32 65534");
    QTest::newRow("65535 entries") << 65535 << 0ull << QByteArray("end64 65535");
    QTest::newRow("65536 entries") << 65536 << 0ull << QByteArray("end64 65536");
    QTest::newRow("size 0xFFFFFFFE")
        << 1 << 0xFFFFFFFEull << QByteArray("big 4294967294 -\nend32 2");
    QTest::newRow("size 0xFFFFFFFF")
        << 1 << 0xFFFFFFFFull << QByteArray("big 4294967295 zip64\nend32 2");
    QTest::newRow("size 4 GiB") << 1 << 0x100000000ull
                                << QByteArray("big 4294967296 zip64\nend32 2");
}

void TestZipContainer::zip64RecordsAtTheirThresholds() {
    QFETCH(int, entries);
    QFETCH(qulonglong, bigSize);
    QFETCH(QByteArray, expected);
    const fs::path archive = fs::path(tmp_.path().toStdString()) / "threshold.zip";
    fs::remove(archive);
    {
        BufferedFileOutput out(archive);
        ZipContainerWriter zip(out);
        for (int i = 0; i < entries; ++i) {
            // GCC 12 at -O3 sees an overlap inside libstdc++ when a literal is put before a
            // temporary string; there is none (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
            const std::string name = "f" + std::to_string(i);
#pragma GCC diagnostic pop
            NewZipEntry e;
            e.name = name;
            e.mtime = 1700000000;
            e.unixMode = 0100644;
            zip.BeginEntry(e, true);
            zip.EndEntry(0, 0);
        }
        if (bigSize) {
            NewZipEntry e;
            e.name = "big";
            e.method = 8;
            e.uncompressedSize = bigSize;
            e.mtime = 1700000000;
            e.unixMode = 0100644;
            zip.BeginEntry(e, false);
            std::uint32_t crc;
            std::uint64_t compressed;
            WriteZeros(zip, bigSize, crc, compressed);
            zip.EndEntry(crc, compressed);
        }
        zip.Finish({});
        out.Close();
    }
    const QString a = Q(archive);
    Run r = Tool("python3", {"-c", kStructure, a});
    QVERIFY2(r.exitCode == 0, r.out);
    QVERIFY2(r.out.trimmed().endsWith(expected), r.out.right(200));
    r = Tool("unzip", {"-tqq", a});
    QVERIFY2(r.exitCode == 0, r.out.right(500));
    r = Tool("7zz", {"t", a});
    QVERIFY2(r.exitCode == 0 && !r.out.contains("Warning") && !r.out.contains("Error"),
             r.out.right(500));
    r = Tool("bsdtar", {"-tf", a});
    QVERIFY2(r.exitCode == 0, r.out.right(500));
    QCOMPARE(r.out.count('\n'), entries + (bigSize ? 1 : 0));
    fs::remove(archive);
}

// 4 GiB of stored zeros first: the copied entries of an archive made by zip and a new entry after
// them all start past 4 GiB, so their offsets move into ZIP64 fields.
void TestZipContainer::entriesPastFourGiBHaveZip64Offsets() {
    const fs::path dir = fs::path(tmp_.path().toStdString()) / "offsets";
    fs::remove_all(dir);
    WriteFile(dir / "src" / "a.txt", std::string(5000, 'a'));
    WriteFile(dir / "src" / "b.txt", "bee");
    const fs::path old = dir / "old.zip";
    QCOMPARE(Tool("zip", {"-q", Q(old), "a.txt", "b.txt"}, Q(dir / "src")).exitCode, 0);
    std::FILE* oldFile = std::fopen(old.c_str(), "rb");
    QVERIFY(oldFile);
    const ReadAt read = [&](std::uint64_t offset, void* buffer, std::size_t size) {
        return ::pread(fileno(oldFile), buffer, size, static_cast<off_t>(offset)) ==
               static_cast<ssize_t>(size);
    };
    const auto directory = ParseZipDirectory(read, fs::file_size(old));
    QVERIFY(directory);

    const fs::path archive = dir / "past.zip";
    {
        BufferedFileOutput out(archive);
        ZipContainerWriter zip(out);
        constexpr std::uint64_t kPad = 4ull << 30;
        const std::vector<std::uint8_t> zeros(1u << 20);
        const auto pieceCrc = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
        std::uint32_t crc = 0;
        for (std::uint64_t i = 0; i < kPad / zeros.size(); ++i)
            crc = static_cast<std::uint32_t>(crc32_combine(crc, pieceCrc, zeros.size()));
        NewZipEntry pad;
        pad.name = "pad";
        pad.crc32 = crc;
        pad.compressedSize = pad.uncompressedSize = kPad;
        pad.unixMode = 0100644;
        zip.BeginEntry(pad, true);
        for (std::uint64_t i = 0; i < kPad / zeros.size(); ++i)
            zip.WriteData(zeros.data(), zeros.size());
        zip.EndEntry(crc, kPad);
        std::uint64_t record = directory->centralDirectoryStart;
        for (const ZipEntry& e : directory->entries)
            record = zip.CopyEntry(read, read, directory->fileSize, e, record);
        NewZipEntry after;
        after.name = "after.txt";
        after.crc32 =
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("after"), 5));
        after.compressedSize = after.uncompressedSize = 5;
        after.unixMode = 0100644;
        zip.BeginEntry(after, true);
        zip.WriteData("after", 5);
        zip.EndEntry(after.crc32, 5);
        zip.Finish({});
        out.Close();
    }
    std::fclose(oldFile);
    const QString a = Q(archive);
    Run r = Tool("python3", {"-c", kStructure, a});
    QVERIFY2(r.exitCode == 0, r.out);
    QCOMPARE(r.out, QByteArray("pad 4294967296 zip64\na.txt 5000 zip64\nb.txt 3 zip64\n"
                               "after.txt 5 zip64\nend64 4\n"));
    QCOMPARE(Tool("unzip", {"-p", a, "a.txt"}).out, QByteArray(5000, 'a'));
    QCOMPARE(Tool("unzip", {"-p", a, "b.txt"}).out, QByteArray("bee"));
    QCOMPARE(Tool("unzip", {"-p", a, "after.txt"}).out, QByteArray("after"));
    r = Tool("unzip", {"-tq", a});
    QVERIFY2(r.exitCode == 0, r.out);
    r = Tool("7zz", {"t", a});
    QVERIFY2(r.exitCode == 0 && !r.out.contains("Warning") && !r.out.contains("Error"), r.out);
    fs::remove_all(dir);
}

void TestZipContainer::addingToOtherToolsArchivesKeepsTheirEntriesRaw_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args"); // run in the source folder; "@A" is the archive
    QTest::addColumn<QString>("password"); // the earlier entries' password, when encrypted
    QTest::newRow("zip, with comments")
        << "sh"
        << QStringList{"-c", "zip -q -r @A . && printf 'entry note\\n' | zip -q -c @A a.txt && "
                             "printf 'archive note\\n' | zip -q -z @A"}
        << "";
    QTest::newRow("zip, encrypted with data descriptors")
        << "zip" << QStringList{"-q", "-r", "-P", "secret", "@A", "."} << "secret";
    QTest::newRow("7zz") << "7zz" << QStringList{"a", "-tzip", "-bd", "@A", "."} << "";
    QTest::newRow("7zz, encrypted")
        << "7zz" << QStringList{"a", "-tzip", "-bd", "-psecret", "@A", "."} << "secret";
    QTest::newRow("bsdtar") << "bsdtar" << QStringList{"--format", "zip", "-cf",     "@A",
                                                       "a.txt",    "sub", "same.txt"}
                            << "";
    // Written to a stream that cannot seek: data descriptors with ZIP64 sizes.
    // Entries after 4 GiB of other data: their offsets are in ZIP64 fields, and fit without them
    // once copied.
    QTest::newRow("python, offsets past 4 GiB")
        << "sh"
        << QStringList{"-c", "truncate -s 4G @A && python3 -c \"import zipfile\n"
                             "z = zipfile.ZipFile('@A', 'a')\n"
                             "for n in ['a.txt', 'sub/b.txt', 'same.txt']: z.write(n)\"\n"}
        << "";
    QTest::newRow("python, streamed ZIP64") << "python3" << QStringList{"-c", R"(
import zipfile
class Stream:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open('@A', 'wb') as out:
    z = zipfile.ZipFile(Stream(out), 'w', zipfile.ZIP_DEFLATED)
    for n in ['a.txt', 'sub/b.txt', 'same.txt']:
        with z.open(n, 'w', force_zip64=True) as f: f.write(open(n, 'rb').read())
    z.close()
)"} << "";
}

void TestZipContainer::addingToOtherToolsArchivesKeepsTheirEntriesRaw() {
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QString, password);
    const fs::path dir = fs::path(tmp_.path().toStdString()) / "append";
    fs::remove_all(dir);
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "line " + std::to_string(i) + " of the earlier archive\n";
    WriteFile(dir / "old" / "a.txt", text);
    WriteFile(dir / "old" / "sub" / "b.txt", "small");
    WriteFile(dir / "old" / "same.txt", "old version");
    const fs::path archive = dir / "a.zip";
    const QString a = Q(archive);
    for (QString& arg : args)
        arg.replace("@A", a);
    Run r = Tool(program, args, Q(dir / "old"));
    QVERIFY2(r.exitCode == 0, r.out);
    const QByteArray before = Tool("python3", {"-c", kRawEntries, a}).out;
    QVERIFY2(before.contains("a.txt "), before);

    WriteFile(dir / "new" / "same.txt", "new version");
    WriteFile(dir / "new" / "新しい.txt", text + text);
    PlainContext ctx;
    WriteArchive(
        archive,
        {{dir / "new" / "same.txt", "same.txt"}, {dir / "new" / "新しい.txt", "新しい.txt"}}, ctx);

    r = Tool("python3", {"-c", kRawEntries, a});
    QVERIFY2(r.exitCode == 0, r.out);
    for (const QByteArray& line : before.split('\n')) {
        if (line.startsWith("same.txt "))
            QVERIFY2(!r.out.contains(line), r.out); // replaced
        else
            QVERIFY2(r.out.contains(line), r.out); // byte for byte, comments and all
    }
    QVERIFY2(r.out.contains("新しい.txt "), r.out);
    const QStringList withPassword =
        password.isEmpty() ? QStringList{} : QStringList{"-P", password};
    r = Tool("unzip", withPassword + QStringList{"-tq", a});
    QVERIFY2(r.exitCode == 0, r.out);
    r = Tool("unzip", withPassword + QStringList{"-p", a, "a.txt"});
    QCOMPARE(r.out, QByteArray::fromStdString(text));
    QCOMPARE(Tool("unzip", {"-p", a, "same.txt"}).out, QByteArray("new version"));
    r = Tool("7zz", QStringList{"t", a} +
                        (password.isEmpty() ? QStringList{} : QStringList{"-p" + password}));
    QVERIFY2(r.exitCode == 0 && !r.out.contains("Warning") && !r.out.contains("Error"), r.out);
}

void TestZipContainer::abandonedEntryLeavesNoTrace_data() {
    QTest::addColumn<int>("droppedBytes");
    QTest::newRow("still in the buffer") << 1000;
    QTest::newRow("partly written out") << (10 << 20);
}

// An entry dropped halfway (its file changed while it was read) leaves the archive as if it had
// never been begun: byte for byte the archive written without it.
void TestZipContainer::abandonedEntryLeavesNoTrace() {
    QFETCH(int, droppedBytes);
    const fs::path dir = fs::path(tmp_.path().toStdString()) / "abandoned";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string content(3u << 20, 'k');
    const auto write = [&](const fs::path& archive, bool withDropped) {
        BufferedFileOutput out(archive);
        ZipContainerWriter zip(out);
        for (const char* name : {"first", "dropped", "last"}) {
            const bool dropped = std::string_view(name) == "dropped";
            if (dropped && !withDropped)
                continue;
            NewZipEntry e;
            e.name = name;
            e.mtime = 1700000000;
            e.unixMode = 0100644;
            e.uncompressedSize = dropped ? std::uint64_t(droppedBytes) : content.size();
            zip.BeginEntry(e, false);
            if (dropped) {
                const std::vector<std::uint8_t> junk(static_cast<std::size_t>(droppedBytes), 7);
                zip.WriteData(junk.data(), junk.size());
                zip.AbandonEntry();
                continue;
            }
            zip.WriteData(content.data(), content.size());
            zip.EndEntry(
                static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                                 static_cast<uInt>(content.size()))),
                content.size());
        }
        zip.Finish({});
        out.Close();
    };
    write(dir / "with.zip", true);
    write(dir / "without.zip", false);
    std::ifstream with(dir / "with.zip", std::ios::binary);
    std::ifstream without(dir / "without.zip", std::ios::binary);
    QVERIFY(std::equal(std::istreambuf_iterator<char>(with), {},
                       std::istreambuf_iterator<char>(without), {}));
    QCOMPARE(Tool("unzip", {"-tqq", Q(dir / "with.zip")}).exitCode, 0);
    fs::remove_all(dir);
}

QTEST_GUILESS_MAIN(TestZipContainer)
#include "tst_zip_container.moc"
