// The io primitives at their edges: a read that meets the end of the file is told apart from one
// that fails, and the failure keeps its errno; the windows of one file share one record of it;
// the buffered output writes what it was given, flushed ahead while it writes or not.
#include "zip/io/buffered_output.h"
#include "zip/io/exact_io.h"
#include "zip/os/os.h"
#include "zip/io/temporary_name.h"
#include "zip/io/windowed_reader.h"

#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace zip;

namespace {

const std::string kContents = "0123456789";

} // namespace

class IoSuite : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    std::string path_;

    os::Handle Open(int flags) const { return os::Handle(::open(path_.c_str(), flags)); }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        path_ = dir_.filePath("ten").toStdString();
        const os::Handle fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
        QVERIFY(fd.Valid());
        QCOMPARE(WriteAllAt(fd.Ref(), 0, kContents.data(), 6), 0);
        QCOMPARE(WriteAllAt(fd.Ref(), 6, kContents.data() + 6, 4), 0);
    }

    void readExactly_data() {
        QTest::addColumn<bool>("writeOnly");
        QTest::addColumn<quint64>("offset");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<int>("error");
        QTest::newRow("whole file") << false << quint64(0) << 10 << true << 0;
        QTest::newRow("up to the end") << false << quint64(4) << 6 << true << 0;
        QTest::newRow("nothing at the end") << false << quint64(10) << 0 << true << 0;
        QTest::newRow("one byte past the end") << false << quint64(4) << 7 << false << 0;
        QTest::newRow("starting at the end") << false << quint64(10) << 1 << false << 0;
        QTest::newRow("far past the end") << false << quint64(1) << 30 << false << 0;
        QTest::newRow("descriptor not for reading") << true << quint64(0) << 4 << false << EBADF;
    }
    void readExactly() {
        QFETCH(bool, writeOnly);
        QFETCH(quint64, offset);
        QFETCH(int, size);
        QFETCH(bool, complete);
        QFETCH(int, error);
        const os::Handle fd = Open(writeOnly ? O_WRONLY : O_RDONLY);
        QVERIFY(fd.Valid());
        std::vector<char> buffer(std::size_t(size) + 1, '?');
        const ReadResult read = ReadExactlyAt(fd.Ref(), offset, buffer.data(), std::size_t(size));
        QCOMPARE(read.complete, complete);
        QCOMPARE(read.error, error);
        QCOMPARE(read.EndedEarly(), !complete && error == 0);
        if (complete)
            QCOMPARE(std::string(buffer.data(), std::size_t(size)),
                     kContents.substr(std::size_t(offset), std::size_t(size)));
    }

    void writeOnReadOnly() {
        const os::Handle fd = Open(O_RDONLY);
        QCOMPARE(WriteAllAt(fd.Ref(), 0, "x", 1), EBADF);
    }

    // A read past the file's size is refused without a read; a failed read is kept once for
    // every window of the file, the first errno winning.
    void windowsShareTheirError() {
        ReadErrorRecord errors;
        const os::Handle readable = Open(O_RDONLY);
        const os::Handle unreadable = Open(O_WRONLY);
        WindowedReader good(readable.Ref(), kContents.size(), errors);
        WindowedReader bad(unreadable.Ref(), kContents.size(), errors);
        char out[4] = {};
        QVERIFY(good.Read(8, out, 2));
        QCOMPARE(std::string(out, 2), std::string("89"));
        QVERIFY(!good.Read(8, out, 3));
        QCOMPARE(errors.Error(), 0);
        QVERIFY(!bad.Read(0, out, 4));
        QCOMPARE(errors.Error(), EBADF);
        errors.Keep(EIO);
        QCOMPARE(errors.Error(), EBADF);
        QVERIFY(good.Read(0, out, 4));
    }

    void randomHexIsSixteenLowercaseDigits() {
        const std::string a = RandomHex16(), b = RandomHex16();
        for (const std::string& hex : {a, b}) {
            QCOMPARE(hex.size(), std::size_t(16));
            QVERIFY(std::all_of(hex.begin(), hex.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
            }));
        }
        QVERIFY(a != b);
    }

    // Large enough for several flushes ahead, with overwrites of bytes already handed to the
    // writing thread and a truncation back past them: the file holds exactly what a plain
    // vector given the same calls holds.
    void bufferedOutputWritesWhatItWasGiven_data() {
        QTest::addColumn<bool>("flushAhead");
        QTest::newRow("flushed at the end only") << false;
        QTest::newRow("flushed ahead") << true;
    }
    void bufferedOutputWritesWhatItWasGiven() {
        QFETCH(bool, flushAhead);
        const std::string path = dir_.filePath(flushAhead ? "ahead" : "end").toStdString();
        std::vector<std::uint8_t> expected;
        {
            BufferedFileOutput out(path, flushAhead ? FlushAhead::Yes : FlushAhead::No);
            std::vector<std::uint8_t> piece;
            std::uint32_t state = 1;
            const auto append = [&](std::size_t size) {
                piece.resize(size);
                for (auto& b : piece) {
                    state = state * 1103515245u + 12345u;
                    b = static_cast<std::uint8_t>(state >> 24);
                }
                out.Append(piece.data(), piece.size());
                expected.insert(expected.end(), piece.begin(), piece.end());
            };
            const auto overwrite = [&](std::uint64_t offset, std::string_view bytes) {
                out.Overwrite(offset, bytes.data(), bytes.size());
                std::copy(bytes.begin(), bytes.end(), expected.begin() + offset);
            };
            for (int i = 0; i < 90; ++i)
                append(1000003); // pieces that straddle the 4 MiB buffers
            overwrite(10, "header");
            overwrite((4u << 20) - 3, "across"); // over the first buffer's end
            out.Truncate(50u << 20);
            expected.resize(50u << 20);
            for (int i = 0; i < 30; ++i)
                append(777777);
            overwrite(expected.size() - 4, "tail");
            out.Close();
        }
        std::ifstream file(path, std::ios::binary);
        const std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(file)),
                                                std::istreambuf_iterator<char>());
        QCOMPARE(written.size(), expected.size());
        QVERIFY(written == expected);
    }

    void descriptorMovesItsOwnership() {
        os::Handle first = Open(O_RDONLY);
        const int fd = first.Native();
        os::Handle second(std::move(first));
        QVERIFY(!first.Valid());
        QCOMPARE(second.Native(), fd);
        second = os::Handle();
        QCOMPARE(::fcntl(fd, F_GETFD), -1); // closed by the assignment
    }
};

QTEST_GUILESS_MAIN(IoSuite)
#include "tst_io.moc"
