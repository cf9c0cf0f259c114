// The ciphers alone, on the stored entries of archives that zip, 7zz and bsdtar encrypt at test
// time: each entry's bytes, decrypted in uneven pieces, must be the file that went in; a wrong
// password must not give them, and AES must notice a changed byte.
#include "engine/files.h"
#include "engine/rows.h"
#include "engine/run_command.h"
#include "zip/crypto/zip_crypto.h"
#include "zip/format/directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Entry {
    zip::ZipEntry entry;
    std::vector<std::uint8_t> data; // as stored: encryption header, data, authentication code
};

std::vector<Entry> ReadEntries(const std::filesystem::path& path) {
    const std::string bytes = enginetest::ReadFile(path);
    if (bytes.empty())
        return {};
    const zip::ReadAt read = [&](std::uint64_t offset, void* buffer, std::size_t size) {
        const auto total = std::uint64_t(bytes.size());
        if (offset > total || size > total - offset)
            return false;
        std::memcpy(buffer, bytes.data() + offset, size);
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

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The folder the archives are made in, beside the two files they hold: a.txt (seq 1 400) and
// r.bin (70,000 random bytes).
class ZipCryptoSuite : public testing::Test {
protected:
    static void SetUpTestSuite() {
        work_ = std::make_unique<enginetest::TempFolder>();
        std::string lines;
        for (int i = 1; i <= 400; ++i)
            lines += std::to_string(i) + "\n";
        std::mt19937 random(std::random_device{}());
        std::string bytes(70000, '\0');
        for (char& c : bytes)
            c = char(random());
        ASSERT_TRUE(enginetest::WriteFile(*work_ / "a.txt", lines));
        ASSERT_TRUE(enginetest::WriteFile(*work_ / "r.bin", bytes));
    }
    static void TearDownTestSuite() { work_.reset(); }

    static std::string Source(const std::string& entryName) {
        return enginetest::ReadFile(*work_ / (entryName == "-" ? "r.bin" : entryName));
    }
    // The archive the command makes (%1 stands for it), run in the work folder; its entries.
    static std::vector<Entry> Made(const std::string& command) {
        static int n = 0;
        const std::string archive =
            enginetest::Utf8(*work_ / ("made" + std::to_string(++n) + ".zip"));
        if (enginetest::RunShell("cd '" + enginetest::Utf8(work_->Path()) + "' && " +
                                 Replaced(command, "%1", "'" + archive + "'")) != 0)
            return {};
        return ReadEntries(enginetest::FromUtf8(archive));
    }

    static std::unique_ptr<enginetest::TempFolder> work_;
};
std::unique_ptr<enginetest::TempFolder> ZipCryptoSuite::work_;

struct ZipCryptoRow {
    std::string tag;
    std::string tool;
    std::string command; // %1 is the archive; the password is pw
    bool dataDescriptor;
};

const std::vector<ZipCryptoRow> kZipCrypto = {
    {"zip -P (time check)", "zip", "zip -q -0 -P pw %1 a.txt r.bin", true},
    {"zip -P from a pipe", "zip", "zip -q -0 -P pw - - < r.bin > %1", true},
    {"7zz (CRC check)", "7zz",
     "7zz a -bd -tzip -mem=ZipCrypto -mx=0 -ppw %1 a.txt r.bin >/dev/null", false},
    {"bsdtar", "bsdtar",
     "bsdtar --format zip --options zip:compression=store,zip:encryption=zipcrypt --passphrase pw "
     "-cf %1 a.txt r.bin",
     true},
};

class ZipCryptoTools : public ZipCryptoSuite, public testing::WithParamInterface<ZipCryptoRow> {};

TEST_P(ZipCryptoTools, ZipCrypto) {
    const ZipCryptoRow& row = GetParam();
    PROJECT1_NEED_TOOLS("sh", row.tool);
    const std::vector<Entry> entries = Made(row.command);
    ASSERT_FALSE(entries.empty());
    for (const Entry& e : entries) {
        const std::string source = Source(e.entry.rawName);
        ASSERT_FALSE(source.empty()) << e.entry.rawName;
        ASSERT_TRUE(e.entry.Encrypted() && !e.entry.aes && e.entry.method == 0);
        ASSERT_EQ(e.entry.HasDataDescriptor(), row.dataDescriptor);
        ASSERT_EQ(e.data.size(), zip::ZipCrypto::kHeaderSize + source.size());
        const std::uint8_t check =
            zip::ZipCrypto::CheckByte(row.dataDescriptor, e.entry.crc32, e.entry.dosTime);
        for (const char* password : {"pw", "pW"}) {
            SCOPED_TRACE(password);
            std::vector<std::uint8_t> data = e.data;
            zip::ZipCrypto cipher(password);
            DecryptInPieces(cipher, data.data(), data.size());
            constexpr std::size_t header = zip::ZipCrypto::kHeaderSize;
            const std::string plain(reinterpret_cast<const char*>(data.data()) + header,
                                    data.size() - header);
            const bool right = std::strcmp(password, "pw") == 0;
            if (right) {
                ASSERT_EQ(data[header - 1], check);
            }
            ASSERT_EQ(plain == source, right);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, ZipCryptoTools, testing::ValuesIn(kZipCrypto),
                         enginetest::TagName());

struct AesRow {
    std::string tag;
    int bits;
};

const std::vector<AesRow> kAes = {{"7zz AES128", 128}, {"7zz AES192", 192}, {"7zz AES256", 256}};

class WinZipAesTools : public ZipCryptoSuite, public testing::WithParamInterface<AesRow> {};

TEST_P(WinZipAesTools, WinZipAes) {
    const int bits = GetParam().bits;
    PROJECT1_NEED_TOOLS("sh", "7zz");
    const std::vector<Entry> entries = Made("7zz a -bd -tzip -mem=AES" + std::to_string(bits) +
                                            " -mx=0 -ppw %1 a.txt r.bin >/dev/null");
    ASSERT_EQ(entries.size(), std::size_t(2));
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.entry.rawName);
        const std::string source = Source(e.entry.rawName);
        ASSERT_TRUE(e.entry.aes && e.entry.method == 0);
        ASSERT_EQ(int(e.entry.aesStrength), bits / 64 - 1);
        const std::size_t salt = zip::WinZipAes::SaltSize(e.entry.aesStrength);
        ASSERT_EQ(salt, std::size_t(bits / 16));
        const std::size_t head = salt + zip::WinZipAes::kCheckSize;
        ASSERT_EQ(e.data.size(), head + source.size() + zip::WinZipAes::kMacSize);
        ASSERT_FALSE(zip::WinZipAes(e.entry.aesStrength, "pW", e.data.data())
                         .PasswordMatches(e.data.data() + salt));
        // As stored, then with one byte of the data changed.
        for (bool changed : {false, true}) {
            SCOPED_TRACE(changed ? "changed" : "as stored");
            std::vector<std::uint8_t> data = e.data;
            if (changed)
                data[head + source.size() / 2] ^= 0x01;
            zip::WinZipAes cipher(e.entry.aesStrength, "pw", data.data());
            ASSERT_TRUE(cipher.PasswordMatches(data.data() + salt));
            const std::size_t size = source.size();
            DecryptInPieces(cipher, data.data() + head, size);
            const std::string plain(reinterpret_cast<const char*>(data.data()) + head, size);
            ASSERT_EQ(plain == source, !changed);
            ASSERT_EQ(cipher.Authentic(data.data() + head + size), !changed);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, WinZipAesTools, testing::ValuesIn(kAes), enginetest::TagName());

} // namespace
