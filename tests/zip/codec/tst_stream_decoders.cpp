// The decoders of bzip2, LZMA, XZ and zstd on their own, on streams written by the real tools
// (bzip2, xz, zstd and 7-Zip's ZIP LZMA): whole, a byte at a time into one byte of room, cut
// short and damaged. Each call is checked against the promise of Decode.
#include "zip/codec/bzip2_decoder.h"
#include "zip/codec/lzma_decoder.h"
#include "zip/codec/zstd_decoder.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

namespace {

enum class Method { Bzip2, Lzma, LzmaNoMarker, Xz, Zstd };
enum class End { Finished, Truncated, Stalled, Corrupt, Unsupported };

struct Decoded {
    Bytes output;
    End end = End::Stalled;
    QString error;
};

// Feeds the stream in pieces of inChunk bytes with outChunk bytes of room per call, each call's
// room a buffer of its own so that the sanitizers see any write past it, and judges the end as
// EntryDecoder does: no progress with input left is a stall, without any a truncation.
template <class Decoder>
Decoded Drive(Decoder& decoder, const Bytes& stream, std::size_t inChunk, std::size_t outChunk) {
    Decoded d;
    std::size_t consumed = 0;
    try {
        for (;;) {
            const std::size_t inSize = std::min(inChunk, stream.size() - consumed);
            Bytes room(outChunk);
            const zip::DecodeStep step =
                decoder.Decode(stream.data() + consumed, inSize, room.data(), room.size());
            if (step.consumed > inSize || step.produced > room.size()) {
                d.error = "Decode reported more than its buffers";
                return d;
            }
            consumed += step.consumed;
            d.output.insert(d.output.end(), room.begin(), room.begin() + long(step.produced));
            if (step.finished) {
                d.end = End::Finished;
                return d;
            }
            if (step.consumed == 0 && step.produced == 0) {
                d.end = consumed == stream.size() ? End::Truncated : End::Stalled;
                return d;
            }
        }
    } catch (const zip::StreamError& e) {
        d.end = e.kind() == zip::StreamError::Kind::Corrupt ? End::Corrupt : End::Unsupported;
        d.error = e.what();
    }
    return d;
}

Decoded DriveMethod(Method method, std::uint64_t size, const Bytes& stream, std::size_t inChunk,
                    std::size_t outChunk) {
    switch (method) {
    case Method::Bzip2: {
        zip::Bzip2Decoder decoder;
        return Drive(decoder, stream, inChunk, outChunk);
    }
    case Method::Lzma:
    case Method::LzmaNoMarker: {
        zip::LzmaDecoder decoder(size, method == Method::Lzma);
        return Drive(decoder, stream, inChunk, outChunk);
    }
    case Method::Xz: {
        zip::XzDecoder decoder(size);
        return Drive(decoder, stream, inChunk, outChunk);
    }
    case Method::Zstd: {
        zip::ZstdDecoder decoder(size);
        return Drive(decoder, stream, inChunk, outChunk);
    }
    }
    return {};
}

bool HasTools(std::initializer_list<const char*> tools) {
    for (const char* tool : tools)
        if (QStandardPaths::findExecutable(tool).isEmpty())
            return false;
    return true;
}

// Writes the streams into dir: data.bin compressed by each tool; for LZMA the data of the one
// entry of a 7-Zip ZIP archive (with and without the end marker).
const char* kMake = R"SH(
set -e
cd "$1"
bzip2 -c data.bin > data.bz2
xz -c data.bin > data.xz
zstd -q -c data.bin > data.zst
zstd -q -c --long=28 < data.bin > long-window.zst
7zz a -bd -tzip -mm=LZMA eos.zip data.bin > /dev/null
7zz a -bd -tzip -mm=LZMA:eos=off plain.zip data.bin > /dev/null
python3 - <<'PY'
import struct, zipfile
for name, out in (('eos.zip', 'eos.lzma'), ('plain.zip', 'plain.lzma')):
    entry = zipfile.ZipFile(name).infolist()[0]
    with open(name, 'rb') as f:
        f.seek(entry.header_offset + 26)
        names, extras = struct.unpack('<HH', f.read(4))
        f.seek(names + extras, 1)
        open(out, 'wb').write(f.read(entry.compress_size))
PY
)SH";

} // namespace

class StreamDecodersTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    Bytes data_;
    std::map<QString, Bytes> streams_;
    bool made_ = false;

    Bytes Read(const QString& name) {
        QFile f(dir_.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const QByteArray all = f.readAll();
        return Bytes(all.begin(), all.end());
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        // Text with some variety, so that every decoder fills more than one piece of output.
        std::uint32_t seed = 12345;
        std::string text;
        static const char* words[] = {"zip",        "entry ", "stream", " block", "\n",
                                      "dictionary", "window", "marker", "その",   "データ"};
        while (text.size() < 300000) {
            seed = seed * 1103515245u + 12345u;
            text += words[(seed >> 16) % 10];
            if ((seed >> 8) % 7 == 0)
                text += std::to_string(seed % 1000);
        }
        data_.assign(text.begin(), text.end());
        QFile out(dir_.filePath("data.bin"));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(text.data(), qint64(text.size()));
        out.close();
        if (!HasTools({"bzip2", "xz", "zstd", "7zz", "python3"}))
            return;
        QProcess make;
        make.start("bash", {"-c", kMake, "make", dir_.path()});
        QVERIFY(make.waitForFinished(120000));
        QVERIFY2(make.exitCode() == 0, make.readAllStandardError().constData());
        for (const char* name :
             {"data.bz2", "data.xz", "data.zst", "long-window.zst", "eos.lzma", "plain.lzma"})
            streams_[name] = Read(name);
        made_ = true;
    }

    void decodes_data() {
        QTest::addColumn<int>("method");
        QTest::addColumn<QString>("stream");
        QTest::addColumn<QString>("change"); // whole, bytes, truncated, damaged, properties
        QTest::addColumn<int>("end");
        const struct {
            const char* name;
            Method method;
            const char* stream;
        } methods[] = {{"bzip2", Method::Bzip2, "data.bz2"},
                       {"XZ", Method::Xz, "data.xz"},
                       {"zstd", Method::Zstd, "data.zst"},
                       {"LZMA with end marker", Method::Lzma, "eos.lzma"},
                       {"LZMA without end marker", Method::LzmaNoMarker, "plain.lzma"}};
        for (const auto& m : methods) {
            const bool lzma = m.method == Method::Lzma || m.method == Method::LzmaNoMarker;
            auto row = [&](const char* change, End end) {
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(m.name, change)))
                    << int(m.method) << m.stream << change << int(end);
            };
            row("whole", End::Finished);
            row("bytes", End::Finished);
            row("truncated", End::Truncated);
            // Raw LZMA has no check of its own: its damage that must show is in the header.
            row(lzma ? "properties" : "damaged", End::Corrupt);
        }
        // A frame whose window (256 MiB) is beyond what the entry's size and zstd's default
        // limit allow.
        QTest::newRow("zstd, window too large") << int(Method::Zstd) << "long-window.zst"
                                                << "whole" << int(End::Corrupt);
    }
    void decodes() {
        QFETCH(int, method);
        QFETCH(QString, stream);
        QFETCH(QString, change);
        QFETCH(int, end);
        if (!made_)
            QSKIP("bzip2, xz, zstd, 7zz or python3 not installed");
        Bytes input = streams_.at(stream);
        QVERIFY(input.size() > 100);
        std::size_t inChunk = input.size(), outChunk = 1 << 20;
        if (change == "bytes")
            inChunk = outChunk = 1;
        else if (change == "truncated")
            input.resize(input.size() / 2);
        else if (change == "damaged")
            input[input.size() / 2] ^= 0x55;
        else if (change == "properties")
            input[4] = 0xff; // lc/lp/pb beyond their ranges
        const Decoded d = DriveMethod(Method(method), data_.size(), input, inChunk, outChunk);
        QCOMPARE(int(d.end), end);
        if (End(end) == End::Finished)
            QVERIFY(d.output == data_);
        if (change == "truncated") // what was decoded is the start of the data
            QVERIFY(d.output.size() < data_.size() &&
                    std::equal(d.output.begin(), d.output.end(), data_.begin()));
        if (End(end) == End::Corrupt)
            QVERIFY2(!d.error.isEmpty(), "no words from the library");
    }

    // After a refusal the decoder refuses again, and a finished stream takes nothing more.
    void refusesAgainAndStopsAtTheEnd() {
        if (!made_)
            QSKIP("bzip2, xz, zstd, 7zz or python3 not installed");
        Bytes bad = streams_.at("data.bz2");
        bad[bad.size() / 2] ^= 0x55;
        zip::Bzip2Decoder decoder;
        QCOMPARE(int(Drive(decoder, bad, bad.size(), 1 << 20).end), int(End::Corrupt));
        std::uint8_t room[16];
        QVERIFY_THROWS_EXCEPTION(zip::StreamError, decoder.Decode(bad.data(), 1, room, 16));
        const Bytes& good = streams_.at("data.xz");
        Bytes more = good;
        more.insert(more.end(), 64, 'x');
        zip::XzDecoder xz(data_.size());
        const Decoded d = Drive(xz, good, good.size(), 1 << 20);
        QCOMPARE(int(d.end), int(End::Finished));
        QVERIFY(d.output == data_);
        const zip::DecodeStep after = xz.Decode(more.data(), more.size(), room, sizeof room);
        QVERIFY(after.finished && after.consumed == 0 && after.produced == 0);
    }
};

QTEST_APPLESS_MAIN(StreamDecodersTest)
#include "tst_stream_decoders.moc"
