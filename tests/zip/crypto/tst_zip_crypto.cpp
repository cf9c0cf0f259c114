// The ciphers alone, on the stored entries of archives that zip, 7zz and bsdtar encrypt at test
// time: each entry's bytes, decrypted in uneven pieces, must be the file that went in; a wrong
// password must not give them, and AES must notice a changed byte.
#include "reader_test_support.h"
#include "zip/crypto/zip_crypto.h"
#include "zip/format/directory.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <string>
#include <vector>

int Shell(const QString& command) {
    return readertest::Shell(command.toStdString());
}

namespace {

struct Entry {
    zip::ZipEntry entry;
    std::vector<std::uint8_t> data; // as stored: encryption header, data, authentication code
};

std::vector<Entry> ReadEntries(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    const zip::ReadAt read = [&](std::uint64_t offset, void* buffer, std::size_t size) {
        const auto total = std::uint64_t(bytes.size());
        if (offset > total || size > total - offset)
            return false;
        std::memcpy(buffer, bytes.constData() + offset, size);
        return true;
    };
    std::vector<Entry> entries;
    const auto directory = zip::ParseZipDirectory(read, std::uint64_t(bytes.size()));
    if (!directory)
        return {};
    for (const zip::ZipEntry& entry : directory->entries) {
        const auto local = zip::ReadLocalHeader(read, directory->fileSize, entry);
        if (!local)
            return {};
        Entry e{entry, std::vector<std::uint8_t>(entry.compressedSize)};
        if (!read(local->dataOffset, e.data.data(), e.data.size()))
            return {};
        entries.push_back(std::move(e));
    }
    return entries;
}

// Decrypts in pieces of 1, 7 and 4,096 bytes, then the rest: the cipher's state must carry over
// from one call to the next, as it does across the decoder's chunks.
template <typename Cipher> void DecryptInPieces(Cipher& cipher, std::uint8_t* p, std::size_t n) {
    for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096), n}) {
        piece = std::min(piece, n);
        cipher.Decrypt(p, piece);
        p += piece;
        n -= piece;
    }
}

} // namespace

class ZipCryptoSuite : public QObject {
    Q_OBJECT
    QTemporaryDir work_;

    QByteArray Source(const std::string& entryName) {
        QFile file(work_.filePath(entryName == "-" ? "r.bin" : QString::fromStdString(entryName)));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    std::vector<Entry> Made(const QString& command) {
        static int n = 0;
        const QString archive = work_.filePath(QStringLiteral("made%1.zip").arg(++n));
        if (Shell(QStringLiteral("cd '%1' && ").arg(work_.path()) +
                  command.arg("'" + archive + "'")) != 0)
            return {};
        return ReadEntries(archive);
    }

private slots:
    void initTestCase() {
        QVERIFY(work_.isValid());
        QCOMPARE(Shell(QStringLiteral("cd '%1' && seq 1 400 > a.txt && head -c 70000 /dev/urandom "
                                      "> r.bin")
                           .arg(work_.path())),
                 0);
    }

    void zipCrypto_data() {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("command"); // %1 is the archive; the password is pw
        QTest::addColumn<bool>("dataDescriptor");
        QTest::newRow("zip -P (time check)") << "zip"
                                             << "zip -q -0 -P pw %1 a.txt r.bin" << true;
        QTest::newRow("zip -P from a pipe") << "zip"
                                            << "zip -q -0 -P pw - - < r.bin > %1" << true;
        QTest::newRow("7zz (CRC check)")
            << "7zz"
            << "7zz a -bd -tzip -mem=ZipCrypto -mx=0 -ppw %1 a.txt r.bin >/dev/null" << false;
        QTest::newRow("bsdtar") << "bsdtar"
                                << "bsdtar --format zip --options "
                                   "zip:compression=store,zip:encryption=zipcrypt --passphrase pw "
                                   "-cf %1 a.txt r.bin"
                                << true;
    }
    void zipCrypto() {
        QFETCH(QString, tool);
        QFETCH(QString, command);
        QFETCH(bool, dataDescriptor);
        if (QStandardPaths::findExecutable(tool).isEmpty())
            QSKIP("tool not installed");
        const std::vector<Entry> entries = Made(command);
        QVERIFY(!entries.empty());
        for (const Entry& e : entries) {
            const QByteArray source = Source(e.entry.rawName);
            QVERIFY2(!source.isEmpty(), e.entry.rawName.c_str());
            QVERIFY(e.entry.Encrypted() && !e.entry.aes && e.entry.method == 0);
            QCOMPARE(e.entry.HasDataDescriptor(), dataDescriptor);
            QCOMPARE(e.data.size(), zip::ZipCrypto::kHeaderSize + std::size_t(source.size()));
            const std::uint8_t check =
                zip::ZipCrypto::CheckByte(dataDescriptor, e.entry.crc32, e.entry.dosTime);
            for (const char* password : {"pw", "pW"}) {
                std::vector<std::uint8_t> data = e.data;
                zip::ZipCrypto cipher(password);
                DecryptInPieces(cipher, data.data(), data.size());
                constexpr std::size_t header = zip::ZipCrypto::kHeaderSize;
                const QByteArray plain(reinterpret_cast<const char*>(data.data()) + header,
                                       qsizetype(data.size() - header));
                const bool right = std::strcmp(password, "pw") == 0;
                if (right)
                    QCOMPARE(data[header - 1], check);
                QCOMPARE(plain == source, right);
            }
        }
    }

    void winZipAes_data() {
        QTest::addColumn<int>("bits");
        for (int bits : {128, 192, 256})
            QTest::newRow(qPrintable(QStringLiteral("7zz AES%1").arg(bits))) << bits;
    }
    void winZipAes() {
        QFETCH(int, bits);
        if (QStandardPaths::findExecutable("7zz").isEmpty())
            QSKIP("7zz not installed");
        const std::vector<Entry> entries =
            Made(QStringLiteral("7zz a -bd -tzip -mem=AES%1 -mx=0 -ppw %2 a.txt r.bin "
                                ">/dev/null")
                     .arg(bits)
                     .arg("%1"));
        QCOMPARE(entries.size(), std::size_t(2));
        for (const Entry& e : entries) {
            const QByteArray source = Source(e.entry.rawName);
            QVERIFY(e.entry.aes && e.entry.method == 0);
            QCOMPARE(int(e.entry.aesStrength), bits / 64 - 1);
            const std::size_t salt = zip::WinZipAes::SaltSize(e.entry.aesStrength);
            QCOMPARE(salt, std::size_t(bits / 16));
            const std::size_t head = salt + zip::WinZipAes::kCheckSize;
            QCOMPARE(e.data.size(), head + std::size_t(source.size()) + zip::WinZipAes::kMacSize);
            QVERIFY(!zip::WinZipAes(e.entry.aesStrength, "pW", e.data.data())
                         .PasswordMatches(e.data.data() + salt));
            // As stored, then with one byte of the data changed.
            for (bool changed : {false, true}) {
                std::vector<std::uint8_t> data = e.data;
                if (changed)
                    data[head + std::size_t(source.size()) / 2] ^= 0x01;
                zip::WinZipAes cipher(e.entry.aesStrength, "pw", data.data());
                QVERIFY(cipher.PasswordMatches(data.data() + salt));
                const std::size_t size = std::size_t(source.size());
                DecryptInPieces(cipher, data.data() + head, size);
                const QByteArray plain(reinterpret_cast<const char*>(data.data()) + head,
                                       qsizetype(size));
                QCOMPARE(plain == source, !changed);
                QCOMPARE(cipher.Authentic(data.data() + head + size), !changed);
            }
        }
    }
};

QTEST_GUILESS_MAIN(ZipCryptoSuite)
#include "tst_zip_crypto.moc"
