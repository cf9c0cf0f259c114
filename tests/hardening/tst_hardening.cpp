// Faults from outside while a job runs: the disk fills up or the destination folder is removed in
// the middle of an extraction, the writer's process is killed at any moment, and two programs
// compress into one archive at once. Afterwards every file under a final name is whole, no
// temporary file is left behind once a job has ended, and the error names what failed.
#include "listed_passwords.h"
#include "new_archive.h"
#include "platform/filesystem/path_lock.h"
#include "platform/shell/shell.h"
#include "problem_kinds.h"
#include "run_tool.h"
#include "zip/format/records.h"
#include "zip/read/archive_index.h"
#include "zip/read/extractor.h"
#include "zip/write/archive_writer.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

QString Q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

void WriteFile(const fs::path& p, const QByteArray& data) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.constData(), data.size());
}

QByteArray EmptyArchive() {
    return QByteArray(reinterpret_cast<const char*>(zip::kEmptyArchive.data()),
                      qsizetype(zip::kEmptyArchive.size()));
}

QByteArray ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}));
}

QByteArray RandomBytes(qsizetype n, quint32 seed) {
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    gen.fillRange(reinterpret_cast<quint32*>(b.data()), n / 4);
    return b;
}

void MakeSparse(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, size);
}

using support::Run;
using support::Tool;

QString JobTool() {
    return qEnvironmentVariable("PROJECT1_JOB_TOOL");
}

// job_tool's extraction in a process limited to 1 GiB of address space.
Run ExtractInLittleMemory(const QString& archive, const QString& destination) {
    return Tool("sh", {"-c", "ulimit -v 1048576 && exec \"$0\" extract \"$1\" \"$2\"", JobTool(),
                       archive, destination});
}

// AddressSanitizer reserves more address space than such a limit leaves.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// A tmpfs of the given size at a fresh folder, unmounted at the end; invalid when mounting is
// refused (not root).
class SmallDisk {
public:
    explicit SmallDisk(const char* size) {
        const std::string options = std::string("size=") + size;
        mounted_ = ::mount("tmpfs", dir_.path().toLocal8Bit().constData(), "tmpfs", 0,
                           options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_)
            ::umount2(dir_.path().toLocal8Bit().constData(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    fs::path Path() const { return dir_.path().toStdString(); }

private:
    QTemporaryDir dir_;
    bool mounted_ = false;
};

// Leaves only `keep` bytes free on the file system that holds dir.
void FillDisk(const fs::path& dir, std::uint64_t keep) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0)
        return;
    const std::uint64_t available = std::uint64_t(st.f_bavail) * st.f_frsize;
    if (available <= keep)
        return;
    const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        ::posix_fallocate(fd, 0, off_t(available - keep));
        ::close(fd);
    }
}

bool IsExtractionTemporary(const std::string& name) {
    return name.rfind(".~", 0) == 0 && name.size() > 5 &&
           name.compare(name.size() - 5, 5, ".part") == 0;
}

// Every regular file below root under its final name, relative path -> content.
std::map<std::string, QByteArray> FilesBelow(const fs::path& root,
                                             std::vector<std::string>* temps) {
    std::map<std::string, QByteArray> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (IsExtractionTemporary(name)) {
            if (temps)
                temps->push_back(it->path().string());
            continue;
        }
        if (it->is_regular_file())
            files[fs::relative(it->path(), root).string()] = ReadAll(it->path());
    }
    return files;
}

// Answers the password question, doing something to the disk first: the question comes after
// the free-space check and after the destination's folders are made, right before the files
// are written, so whatever it does hits the job in the middle.
class FaultAtPasswordContext : public zip::JobContext {
public:
    std::function<void()> fault;
    std::optional<std::string> AskPassword(const std::string&, bool retry) override {
        if (retry)
            return std::nullopt;
        if (fault)
            fault();
        return std::string("pw");
    }
};

struct Outcome {
    bool threw = false;
    zip::Problem failure; // what ended the job, when it threw
};

Outcome Extract(const fs::path& archive, const fs::path& destination, zip::JobContext& ctx) {
    Outcome outcome;
    try {
        zip::ExtractArchive(archive, {}, destination, ctx);
    } catch (const zip::JobFailure& e) {
        outcome.threw = true;
        outcome.failure = e.problem();
    }
    return outcome;
}

std::vector<std::string> TemporariesBeside(const fs::path& archive) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(archive.parent_path()))
        if (zip::IsTemporaryFileOf(archive, e.path().filename().string()))
            found.push_back(e.path().filename().string());
    return found;
}

QStringList ArchiveNames(const fs::path& archive) {
    const Run r = Tool("unzip", {"-Z1", Q(archive)});
    QStringList names = QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts);
    names.sort();
    return names;
}

bool UnzipTests(const fs::path& archive, QByteArray* out = nullptr) {
    const Run r = Tool("unzip", {"-tq", Q(archive)});
    if (out)
        *out = r.out;
    return r.exitCode == 0;
}

} // namespace

class Hardening : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        shell::PrepareProcess();
        QVERIFY(work_.isValid());
        if (QStandardPaths::findExecutable("zip").isEmpty() ||
            QStandardPaths::findExecutable("unzip").isEmpty())
            QSKIP("zip and unzip are needed");
    }

    // The disk fills up after the free-space check: the job stops with an error naming the
    // file it could not write; the files already written are whole and nothing else stands
    // under a final name, no temporary file either. With one big entry the second-thread
    // writer meets the full disk.
    void extractionDiskFillsMidway_data() {
        QTest::addColumn<QString>("diskSize");
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("fileSize");
        QTest::newRow("small files") << "2m" << 6 << 300 * 1024;
        QTest::newRow("one big file, written on a second thread") << "80m" << 1 << (70 << 20);
    }
    void extractionDiskFillsMidway() {
        QFETCH(QString, diskSize);
        QFETCH(int, files);
        QFETCH(int, fileSize);
        SmallDisk disk(diskSize.toLatin1().constData());
        if (!disk.Mounted())
            QSKIP("cannot mount a tmpfs here (not root?)");
        const std::string row = std::to_string(files);
        const fs::path src = Dir("diskfull-src" + row);
        std::map<std::string, QByteArray> originals;
        for (int i = 0; i < files; ++i) {
            const std::string name = "データ" + std::to_string(i) + ".bin";
            originals[name] = RandomBytes(fileSize, quint32(i + 1));
            WriteFile(src / name, originals[name]);
        }
        const fs::path archive = Dir("diskfull" + row) / "full.zip";
        QCOMPARE(Tool("zip", {"-q", "-0", "-P", "pw", "-r", Q(archive), "."}, Q(src)).exitCode, 0);

        const fs::path dest = disk.Path() / "full の解凍フォルダ";
        fs::create_directories(dest);
        FaultAtPasswordContext ctx;
        // Room for about half a file.
        ctx.fault = [&] { FillDisk(disk.Path(), std::uint64_t(fileSize) / 2); };
        const Outcome outcome = Extract(archive, dest, ctx);
        QVERIFY(outcome.threw);
        QCOMPARE(zip::KindName(outcome.failure.kind), "CannotWrite");
        bool namesAFile = false;
        for (const auto& [name, data] : originals)
            namesAFile = namesAFile || outcome.failure.subject.find(name) != std::string::npos;
        QVERIFY2(namesAFile, outcome.failure.subject.c_str());
        QCOMPARE(outcome.failure.error, ENOSPC);
        std::vector<std::string> temps;
        const auto written = FilesBelow(dest, &temps);
        QVERIFY2(temps.empty(), temps.empty() ? "" : temps.front().c_str());
        for (const auto& [name, data] : written) {
            QVERIFY2(originals.count(name), name.c_str());
            QVERIFY2(data.size() == originals[name].size(),
                     qPrintable(QStringLiteral("%1: %2 of %3 bytes")
                                    .arg(QString::fromStdString(name))
                                    .arg(data.size())
                                    .arg(originals[name].size())));
            QVERIFY2(data == originals[name], name.c_str());
        }
        QVERIFY(int(written.size()) < files);
    }

    // The destination is removed while the job runs: it fails with an error that names the
    // file, and nothing comes back at the removed path.
    void extractionDestinationRemovedMidway() {
        const fs::path src = Dir("removed-src");
        // GCC 12 at -O3 sees an overlap inside libstdc++ when a literal is put before a temporary
        // string; there is none (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
        for (int i = 0; i < 4; ++i)
            WriteFile(src / "sub" / ("f" + std::to_string(i) + ".txt"), RandomBytes(4096, i));
#pragma GCC diagnostic pop
        const fs::path archive = Dir("removed") / "gone.zip";
        QCOMPARE(Tool("zip", {"-q", "-P", "pw", "-r", Q(archive), "sub"}, Q(src)).exitCode, 0);
        const fs::path dest = Dir("removed") / "goneの解凍フォルダ";
        fs::create_directories(dest);
        FaultAtPasswordContext ctx;
        ctx.fault = [&] { fs::remove_all(dest); };
        const Outcome outcome = Extract(archive, dest, ctx);
        QVERIFY(outcome.threw);
        QCOMPARE(zip::KindName(outcome.failure.kind), "CannotOpenFolder");
        QVERIFY2(outcome.failure.subject.find("sub") != std::string::npos,
                 outcome.failure.subject.c_str());
        QCOMPARE(outcome.failure.error, ENOENT);
        QVERIFY(!fs::exists(dest));
        QVERIFY(ctx.Problems().empty());
    }

    // The same without a question to wait on: the folder is removed while a big entry is being
    // written. The job fails, or ends reporting the file it could not place; never as if every
    // file had been extracted.
    void extractionDestinationRemovedWhileWriting() {
        const fs::path src = Dir("removed2-src");
        WriteFile(src / "a.bin", RandomBytes(96 << 20, 7));
        WriteFile(src / "b.txt", "small");
        const fs::path archive = Dir("removed2") / "gone.zip";
        QCOMPARE(Tool("zip", {"-q", "-1", Q(archive), "a.bin", "b.txt"}, Q(src)).exitCode, 0);
        const fs::path dest = Dir("removed2") / "goneの解凍フォルダ";
        fs::create_directories(dest);
        FaultAtPasswordContext ctx;
        Outcome outcome;
        std::thread worker([&] { outcome = Extract(archive, dest, ctx); });
        QElapsedTimer clock;
        clock.start();
        while (ctx.BytesDone() < (8u << 20) && clock.elapsed() < 20000)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        fs::remove_all(dest);
        worker.join();
        QVERIFY(!fs::exists(dest));
        const bool reported = outcome.threw || !ctx.Problems().empty();
        QVERIFY2(reported, "the job ended as if every file had been placed");
        if (!outcome.threw) {
            const auto& problems = ctx.Problems();
            QVERIFY2(std::any_of(problems.begin(), problems.end(),
                                 [](const zip::Problem& p) { return p.subject == "a.bin"; }),
                     qPrintable(KindLines(problems).join('\n')));
        }
    }

    // The writer's process is killed at moments spread over the whole job, up to and past the
    // replacement of the archive: each time the archive is the earlier one, byte for byte, or
    // the new one, complete (unzip -t), with every entry, and nothing is left beside it.
    void killedCompressionLeavesEarlierOrNewArchive() {
        const QString tool = JobTool();
        QVERIFY(!tool.isEmpty());
        const fs::path dir = Dir("killed");
        WriteFile(dir / "first" / "kept.txt", "kept");
        for (int i = 0; i < 6; ++i)
            WriteFile(dir / "src" / ("part" + std::to_string(i) + ".bin"),
                      RandomBytes(6 << 20, quint32(100 + i)));
        const fs::path archive = dir / "TestB.ZIP";
        QCOMPARE(Tool(tool, {"compress", "2", Q(archive), Q(dir / "first" / "kept.txt")}).exitCode,
                 0);
        const QStringList newNames = {"kept.txt",      "src/",          "src/part0.bin",
                                      "src/part1.bin", "src/part2.bin", "src/part3.bin",
                                      "src/part4.bin", "src/part5.bin"};

        // How long a whole run takes here, on a copy.
        const fs::path probe = dir / "probe.zip";
        fs::copy_file(archive, probe);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(Tool(tool, {"compress", "2", Q(probe), Q(dir / "src")}).exitCode, 0);
        const qint64 whole = std::max<qint64>(clock.elapsed(), 50);
        QCOMPARE(ArchiveNames(probe), newNames);

        int earlier = 0, complete = 0;
        // Every tenth of the run, then every twentieth around its end, where the new archive
        // is flushed and renamed into place.
        std::vector<int> percents;
        for (int p = 10; p < 90; p += 10)
            percents.push_back(p);
        for (int p = 90; p <= 130; p += 5)
            percents.push_back(p);
        for (int percent : percents) {
            const QByteArray before = ReadAll(archive);
            QProcess writer;
            writer.start(tool, {"compress", "2", Q(archive), Q(dir / "src")});
            QVERIFY(writer.waitForStarted());
            QTest::qSleep(int(whole * percent / 100));
            ::kill(pid_t(writer.processId()), SIGKILL);
            QVERIFY(writer.waitForFinished());
            const QByteArray after = ReadAll(archive);
            if (after == before) {
                ++earlier;
                continue;
            }
            QByteArray report;
            QVERIFY2(UnzipTests(archive, &report), report.constData());
            QCOMPARE(ArchiveNames(archive), newNames);
            ++complete;
        }
        qInfo("killed runs: %d left the earlier archive, %d the new one", earlier, complete);
        // On a loaded machine every killed run may have been cut off before its end: one run
        // left to finish makes the archive's last state the same whatever the timing was.
        QCOMPARE(Tool(tool, {"compress", "2", Q(archive), Q(dir / "src")}).exitCode, 0);
        QCOMPARE(Tool(tool, {"compress", "2", Q(archive), Q(dir / "first" / "kept.txt")}).exitCode,
                 0);
        QVERIFY(TemporariesBeside(archive).empty());
        QVERIFY(UnzipTests(archive));
        QCOMPARE(ArchiveNames(archive), newNames);
    }

    // A second command on the archive while a first one is compressing into it, from another
    // process: refused at once with the busy reason and the archive's path; the first job's
    // archive comes out whole, with its items only.
    void secondProgramOnTheSameArchiveIsRefused() {
        const QString tool = JobTool();
        QVERIFY(!tool.isEmpty());
        const fs::path dir = Dir("two-programs");
        MakeSparse(dir / "first" / "big.bin", 6ull << 30);
        WriteFile(dir / "first" / "a.txt", "first");
        WriteFile(dir / "second" / "b.txt", "second");
        const fs::path archive = dir / "TestB.ZIP";
        WriteFile(archive, EmptyArchive());

        QProcess first;
        first.setProcessChannelMode(QProcess::MergedChannels);
        first.start(tool, {"shell-compress", Q(archive), Q(dir / "first")});
        QVERIFY(first.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(support::WritingNewArchive(archive, first.processId()), 30000);
        const Run second = Tool(tool, {"shell-compress", Q(archive), Q(dir / "second")});
        const bool firstStillRunning = first.state() == QProcess::Running;
        QVERIFY(first.waitForFinished(300000));
        QCOMPARE(first.exitCode(), 0);
        if (!firstStillRunning)
            QSKIP("the first job ended before the second program asked; too fast to race here");
        QCOMPARE(second.exitCode, 3);
        QVERIFY2(second.out.contains(filesystem::BusyReason()), second.out.constData());
        QVERIFY2(second.out.contains(archive.string().c_str()), second.out.constData());
        QVERIFY(UnzipTests(archive));
        QCOMPARE(ArchiveNames(archive), QStringList({"a.txt", "big.bin"}));
        QVERIFY(TemporariesBeside(archive).empty());
    }

    // Within one program a second request on the archive while its first job runs waits for
    // it and then adds to what the first wrote: both jobs succeed, and the archive holds the
    // items of both, each whole.
    void secondRequestInOneProgramWaitsItsTurn() {
        const fs::path dir = Dir("two-requests");
        MakeSparse(dir / "first" / "big.bin", 3ull << 30);
        WriteFile(dir / "first" / "a.txt", "first");
        WriteFile(dir / "second" / "b.txt", "second");
        WriteFile(dir / "second" / "a.txt", "second's a"); // the same name: replaces the first's
        const fs::path archive = dir / "TestB.ZIP";
        WriteFile(archive, EmptyArchive());
        auto app = shell::CreateShellApplication();
        auto target = shell::NameSpace(app, Q(archive));
        QVERIFY(target);
        shell::CopyHere(
            target, shell::AsVariant(shell::Items(shell::NameSpace(app, Q(dir / "first") + '/'))),
            0);
        QTRY_VERIFY_WITH_TIMEOUT(support::WritingNewArchive(archive, ::getpid()), 30000);
        shell::CopyHere(
            target, shell::AsVariant(shell::Items(shell::NameSpace(app, Q(dir / "second") + '/'))),
            0);
        shell::WaitForAllJobs();
        const auto outcomes = shell::TakeJobOutcomes();
        QCOMPARE(outcomes.size(), std::size_t(2));
        for (const auto& outcome : outcomes)
            QCOMPARE(int(outcome.result), int(shell::JobOutcome::Result::Succeeded));
        QVERIFY(UnzipTests(archive));
        QCOMPARE(ArchiveNames(archive), QStringList({"a.txt", "b.txt", "big.bin"}));
        QCOMPARE(Tool("unzip", {"-p", Q(archive), "a.txt"}).out, QByteArray("second's a"));
        QVERIFY(TemporariesBeside(archive).empty());
    }

    // Archives the fuzzers found troublesome, and their kind: each is read and extracted in
    // this process as the archive fuzzer does; it may be refused, never crash or hang, and
    // leaves no temporary file and nothing outside the folder.
    void fuzzFindingsReplay_data() {
        QTest::addColumn<QString>("path");
        const QDir fixtures(QStringLiteral(PROJECT1_SOURCE_DIR "/tests/hardening/fixtures"));
        for (const QString& name : fixtures.entryList(QDir::Files))
            QTest::newRow(qPrintable(name)) << fixtures.filePath(name);
    }
    void fuzzFindingsReplay() {
        QFETCH(QString, path);
        const fs::path root = Dir("replay") / QFileInfo(path).fileName().toStdString();
        const fs::path dest = root / "out";
        fs::create_directories(dest);
        if (const auto index = zip::OpenArchiveIndex(path.toStdString()))
            for (const auto& item : index->TopLevelItems())
                QVERIFY(!item.name.empty() && item.name.find('/') == std::string::npos);
        ListedPasswordsContext ctx;
        auto done =
            std::async(std::launch::async, [&] { return Extract(path.toStdString(), dest, ctx); });
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            qFatal("extracting %s did not end within a minute", qPrintable(path));
        (void)done.get();
        std::vector<std::string> temps;
        FilesBelow(dest, &temps);
        QVERIFY(temps.empty());
        QCOMPARE(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
    }

    // LZMA and XZ entries whose headers declare a 4 GiB dictionary (valid streams, made by 7-Zip
    // and given that header): liblzma would allocate all of it; they must extract in a process
    // limited to 1 GiB of address space.
    void hugeDictionariesDecodeInLittleMemory_data() {
        QTest::addColumn<QString>("fixture");
        QTest::newRow("LZMA") << "lzma-4gib-dictionary.zip";
        QTest::newRow("XZ") << "xz-4gib-dictionary.zip";
    }
    void hugeDictionariesDecodeInLittleMemory() {
        if (kAddressSanitizer)
            QSKIP("AddressSanitizer needs more address space than the limit leaves");
        QFETCH(QString, fixture);
        const fs::path dest = Dir("dictionary-" + fixture.toStdString());
        const QString archive =
            QStringLiteral(PROJECT1_SOURCE_DIR "/tests/hardening/fixtures/") + fixture;
        const Run r = ExtractInLittleMemory(archive, Q(dest));
        QVERIFY2(r.exitCode == 0 && r.out.isEmpty(), r.out.constData());
        QByteArray expected;
        for (int i = 1; i <= 2000; ++i)
            expected += QByteArray::number(i) + '\n';
        QCOMPARE(ReadAll(dest / "numbers.txt"), expected);
    }

    // Names that imply thousands of folders: four of 65,535 bytes (0/a/a/…/f), too long for
    // any path, and ten chains 1,900 folders deep that fit, with explicit entries for the top
    // and the deepest folder of one chain after its file. In a process limited to 1 GiB of
    // address space: the long names are refused without a folder made for them, in reports cut
    // to a readable length; every chain is made whole and its folders get their times.
    void longAndDeepNamesInLittleMemory() {
        if (kAddressSanitizer)
            QSKIP("AddressSanitizer needs more address space than the limit leaves");
        const fs::path dir = Dir("long-names");
        const fs::path archive = dir / "long.zip";
        const char* script = R"PY(
import sys, zipfile
chain = lambda top: top + '/a' * 1899
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for i in range(4):
        z.writestr('%d/' % i + 'a/' * 32766 + 'f', b'x')
    for i in range(10):
        z.writestr(chain('c%d' % i) + '/f', b'deep %d' % i)
    when = (2001, 2, 3, 4, 5, 6)
    z.writestr(zipfile.ZipInfo('ok.txt', when), b'ok')
    for name in ('c0/', chain('c0') + '/'):
        folder = zipfile.ZipInfo(name, when)
        folder.external_attr = (0o40755 << 16) | 0x10
        z.writestr(folder, b'')
)PY";
        QCOMPARE(Tool("python3", {"-c", script, Q(archive)}).exitCode, 0);
        const fs::path dest = dir / "out";
        fs::create_directories(dest);
        const Run r = ExtractInLittleMemory(Q(archive), Q(dest));
        QCOMPARE(r.exitCode, 0);
        const QStringList reports = QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(reports.size(), 4);
        for (int i = 0; i < 4; ++i) {
            QVERIFY2(reports[i].startsWith(QStringLiteral("%1/a/a/").arg(i)) &&
                         reports[i].contains("パスが長すぎます") && reports[i].size() < 5000,
                     qPrintable(reports[i].left(200)));
            QVERIFY(!fs::exists(dest / std::to_string(i)));
        }
        std::string chain = "a";
        for (int level = 1; level < 1899; ++level)
            chain += "/a";
        for (int i = 0; i < 10; ++i) {
            // Appended, not "c" + ...: GCC 12 at -O3 warns falsely on a literal put before a
            // temporary string (GCC bug 105329).
            const std::string top = std::string("c").append(std::to_string(i));
            QCOMPARE(ReadAll(dest / top / chain / "f"), "deep " + QByteArray::number(i));
        }
        const auto okTime = fs::last_write_time(dest / "ok.txt");
        QVERIFY(fs::last_write_time(dest / "c0") == okTime);
        QVERIFY(fs::last_write_time(dest / "c0" / chain) == okTime);
        QVERIFY(fs::last_write_time(dest / "c1") != okTime);
    }

    // Folders that only deep names imply cost memory the archive does not hold: 1,200 chains of
    // 1,900 folders (2.3 million, from 9 MB) are refused whole, in little memory, before any
    // folder is made.
    void tooManyImpliedFoldersAreRefusedBeforeAnythingIsMade() {
        if (kAddressSanitizer)
            QSKIP("AddressSanitizer needs more address space than the limit leaves");
        const fs::path dir = Dir("implied-folders");
        const fs::path archive = dir / "implied.zip";
        const char* script = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for i in range(1200):
        z.writestr('c%d/' % i + 'a/' * 1899 + 'f', b'x')
)PY";
        QCOMPARE(Tool("python3", {"-c", script, Q(archive)}).exitCode, 0);
        const fs::path dest = dir / "out";
        fs::create_directories(dest);
        const Run r = ExtractInLittleMemory(Q(archive), Q(dest));
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(QString::fromUtf8(r.out).contains(
                     QStringLiteral("名前だけで示されたフォルダーが多すぎるため展開できません")),
                 r.out.left(300).constData());
        QVERIFY(fs::is_empty(dest));
    }

    // An archive whose every entry is refused for its name has no items. Its empty listing
    // copied into a folder still runs the job, and the job's report names each entry and why.
    void archiveOfRefusedEntriesSaysWhy() {
        const fs::path dir = Dir("all-refused");
        const fs::path archive = dir / "refused.zip";
        const char* script = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for name in ('', 'n' * 32768, '../up.txt'):
        z.writestr(zipfile.ZipInfo(name), b'x')
)PY";
        QCOMPARE(Tool("python3", {"-c", script, Q(archive)}).exitCode, 0);
        const fs::path out = dir / "refusedの解凍フォルダ";
        fs::create_directories(out);
        auto app = shell::CreateShellApplication();
        auto from = shell::NameSpace(app, Q(archive));
        auto into = shell::NameSpace(app, Q(out));
        QVERIFY(from && into);
        const auto items = shell::Items(from);
        QCOMPARE(items->Count(), 0);
        shell::CopyHere(into, shell::AsVariant(items), 0);
        shell::WaitForAllJobs();
        const auto outcomes = shell::TakeJobOutcomes();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w))
                w->close();
        QCOMPARE(outcomes.size(), std::size_t(1));
        const auto& problems = outcomes.front().problems;
        QCOMPARE(problems.size(), std::size_t(3));
        QCOMPARE(problems[0], QStringLiteral("：名前がありません。"));
        QVERIFY2(problems[1].startsWith(QString(100, 'n')) &&
                     problems[1].contains("名前が長すぎます"),
                 qPrintable(problems[1].right(100)));
        QCOMPARE(problems[2], QStringLiteral("../up.txt：名前に「..」が含まれています。"));
        QVERIFY(fs::is_empty(out));
    }

private:
    fs::path Dir(const std::string& name) {
        const fs::path p = fs::path(work_.path().toStdString()) / name;
        fs::create_directories(p);
        return p;
    }

    QTemporaryDir work_;
};

QTEST_MAIN(Hardening)
#include "tst_hardening.moc"
