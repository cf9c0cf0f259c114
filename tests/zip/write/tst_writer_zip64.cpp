// ZIP64: an entry over 4 GiB and an archive of more than 65,535 entries, checked by other tools.
#include "plain_context.h"
#include "platform/shell/shell.h"
#include "zip/write/archive_writer.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace shell;
using namespace zip;

namespace {

using support::PlainContext;

struct Run {
    // Stays -1 for a tool that crashed, so a crash can't pass for exit code 0.
    int exitCode = -1;
    QByteArray out;
};

// Runs a tool to its end, waiting at most ten minutes. Both output channels are merged into out,
// so a failed check prints the tool's error messages, and a count over out includes any warnings.
Run Tool(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    p.waitForFinished(600000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll()};
}

QString Q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

} // namespace

class TestShellWriterZip64 : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        PrepareProcess();
        QVERIFY(tmp_.isValid());
    }

    void entryOverFourGiB() {
        const fs::path dir = fs::path(tmp_.path().toStdString()) / "big";
        fs::create_directories(dir);
        const fs::path file = dir / "zeros.bin";
        // 4,294,979,641 bytes, past the 4,294,967,295 that a 32-bit size field can hold, so the
        // entry needs ZIP64 sizes.
        const std::uint64_t size = (4ull << 30) + 12345;
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        QVERIFY(fd >= 0);
        // Growing an empty file this way yields zeros without writing them, which keeps the test
        // quick and, where the file system supports holes, the disk use small.
        QVERIFY(::ftruncate(fd, static_cast<off_t>(size)) == 0);
        // A little data at the end, so a mistake in the chunk order shows in the CRC.
        QVERIFY(::pwrite(fd, "tail", 4, static_cast<off_t>(size - 4)) == 4);
        ::close(fd);
        const fs::path archive = dir / "big.zip";
        PlainContext ctx;
        WriteArchive(archive, {{file, "zeros.bin"}}, ctx);
        // Progress counts source bytes, not the far smaller compressed output.
        QCOMPARE(ctx.BytesDone(), size);

        // Memory stays bounded however large the file (address sanitizer's own use aside).
#ifndef __SANITIZE_ADDRESS__
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        qInfo("peak resident memory: %ld KB", usage.ru_maxrss);
        // ru_maxrss is in KB on Linux, so the limit is 300 MiB. It is the peak of this process
        // alone; the tools run below are children and don't count.
        QVERIFY2(usage.ru_maxrss < 300 * 1024, qPrintable(QString::number(usage.ru_maxrss)));
#endif

        // Recomputes the CRC over 4 MiB reads, so Python never holds the whole entry, and prints
        // one "ok" for each entry that matches.
        const char* check = R"(
import sys, zipfile, zlib
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    assert i.file_size == int(sys.argv[2]), i.file_size
    crc = 0
    with z.open(i) as f:
        while True:
            b = f.read(1 << 22)
            if not b: break
            crc = zlib.crc32(b, crc)
    assert crc == i.CRC
    print('ok', i.filename)
)";
        Run r = Tool("python3", {"-c", check, Q(archive), QString::number(size)});
        QVERIFY2(r.exitCode == 0, r.out);
        QCOMPARE(r.out.count("ok"), 1);
        r = Tool("7zz", {"t", Q(archive)});
        QVERIFY2(r.exitCode == 0, r.out);
        r = Tool("unzip", {"-tq", Q(archive)});
        QVERIFY2(r.exitCode == 0, r.out);
        fs::remove_all(dir);
    }

    void moreThan65535Entries() {
        const fs::path dir = fs::path(tmp_.path().toStdString()) / "many";
        const int count = 70000;
        // GCC 12 at -O3 sees an overlap inside libstdc++ when a literal is put before a temporary
        // string; there is none (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
        for (int d = 0; d < 70; ++d) {
            const fs::path sub = dir / "src" / ("d" + std::to_string(d));
            fs::create_directories(sub);
            // 70 directories of 1,000 files each. The text differs from file to file ("3 12" for d
            // = 3, f = 12), so swapped contents would show as a CRC mismatch.
            for (int f = 0; f < count / 70; ++f)
                std::ofstream(sub / ("f" + std::to_string(f) + ".txt")) << d << ' ' << f;
        }
#pragma GCC diagnostic pop
        const fs::path archive = dir / "many.zip";
        PlainContext ctx;
        WriteArchive(archive, {{dir / "src", "src"}}, ctx);
        // Directories are entries too: 70,000 files, 70 subdirectories and "src" itself make
        // 70,071, more than a 16-bit entry count can hold.
        const int entries = count + 70 + 1;
        // testzip reads each entry and returns the first bad name, or None when all CRCs match.
        const char* check = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
print(len(z.infolist()))
)";
        Run r = Tool("python3", {"-c", check, Q(archive)});
        QVERIFY2(r.exitCode == 0, r.out);
        QCOMPARE(r.out.trimmed().toInt(), entries);
        r = Tool("7zz", {"t", Q(archive)});
        QVERIFY2(r.exitCode == 0, r.out);
        r = Tool("unzip", {"-tqq", Q(archive)});
        QVERIFY2(r.exitCode == 0, r.out);
        r = Tool("bsdtar", {"-tf", Q(archive)});
        // The listing has a line for each entry, so only its end is shown on failure.
        QVERIFY2(r.exitCode == 0, r.out.right(500));
        QCOMPARE(r.out.count('\n'), entries);

        // Adding to it copies every earlier entry raw.
        std::ofstream(dir / "one-more.txt") << "more";
        // The archive already exists, so this call must keep its 70,071 entries and add one; the
        // same Python check then expects 70,072.
        WriteArchive(archive, {{dir / "one-more.txt", "one-more.txt"}}, ctx);
        r = Tool("python3", {"-c", check, Q(archive)});
        QVERIFY2(r.exitCode == 0, r.out);
        QCOMPARE(r.out.trimmed().toInt(), entries + 1);
        fs::remove_all(dir);
    }

private:
    QTemporaryDir tmp_;
};

QTEST_GUILESS_MAIN(TestShellWriterZip64)
#include "tst_writer_zip64.moc"
