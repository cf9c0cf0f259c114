// Archives whose entries are under several passwords, made by zip -P and 7zz (ZipCrypto and
// WinZip AES), extracted with a user whose answers are scripted. A password is judged by the
// entry's data: one that passes ZipCrypto's check byte by chance and then fails leads to the
// question again, every answer given is tried on every entry before anyone is asked, and an
// entry whose data fails under the right password (a damaged CRC, a damaged authentication
// code) is refused once the user gives that password again, or cancels; nothing that failed is
// left in the folder.
#include "engine_tools.h"

#include "zip/crypto/zip_crypto.h"
#include "zip/format/directory.h"
#include "zip/read/extractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using support::Bytes;

// Answers the questions from a list, then cancels; counts the questions.
class ScriptedUser : public zip::JobContext {
public:
    explicit ScriptedUser(std::vector<std::string> answers) : answers_(std::move(answers)) {}
    std::optional<std::string> AskPassword(const std::string&, bool) override {
        std::lock_guard lock(mutex_);
        ++asked_;
        if (next_ >= answers_.size())
            return std::nullopt;
        return answers_[next_++];
    }
    std::size_t Asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> answers_;
    std::size_t next_ = 0, asked_ = 0;
};

struct Result {
    std::map<std::string, zip::ProblemKind> problems; // by entry
    std::set<std::string> files;                      // what the folder holds afterwards
    std::size_t asked = 0;
};

Result Extract(const std::filesystem::path& archive, const std::filesystem::path& folder,
               std::vector<std::string> answers, unsigned threads = 4) {
    std::filesystem::create_directories(folder);
    zip::WorkerPool pool(threads);
    ScriptedUser user(std::move(answers));
    user.UsePool(pool);
    zip::ExtractArchive(archive, {}, folder, user);
    Result r;
    for (const zip::Problem& p : user.Problems())
        r.problems.emplace(p.subject, p.kind);
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        r.files.insert(std::filesystem::relative(e.path(), folder).string());
    r.asked = user.Asked();
    return r;
}

std::string Describe(const Result& r) {
    std::string s =
        "asked " + std::to_string(r.asked) + "; " + std::to_string(r.problems.size()) + " refused:";
    int shown = 0;
    for (const auto& [entry, kind] : r.problems)
        if (shown++ < 5)
            s.append(" ").append(entry).append("=").append(zip::KindName(kind));
    return s;
}

// Where an entry's data starts, and its central record.
struct Located {
    zip::ZipEntry entry;
    std::uint64_t dataOffset = 0;
};

Located Locate(const Bytes& archive, const std::string& name) {
    const zip::ReadAt read = [&](std::uint64_t offset, void* buffer, std::size_t size) {
        if (offset > archive.size() || size > archive.size() - offset)
            return false;
        std::memcpy(buffer, archive.data() + offset, size);
        return true;
    };
    const auto directory = zip::ParseZipDirectory(read, archive.size());
    if (!directory)
        throw std::runtime_error("not an archive");
    for (const zip::ZipEntry& entry : directory->entries)
        if (entry.rawName == name)
            if (const auto local = zip::ReadLocalHeader(read, archive.size(), entry))
                return {entry, local->dataOffset};
    throw std::runtime_error("no entry " + name);
}

// Whether password gets past the ZipCrypto check byte of the entry.
bool PassesCheckByte(const Bytes& archive, const Located& at, const std::string& password) {
    std::uint8_t header[zip::ZipCrypto::kHeaderSize];
    std::memcpy(header, archive.data() + at.dataOffset, sizeof header);
    zip::ZipCrypto cipher(password);
    cipher.Decrypt(header, sizeof header);
    return header[sizeof header - 1] == zip::ZipCrypto::CheckByte(at.entry.HasDataDescriptor(),
                                                                  at.entry.crc32, at.entry.dosTime);
}

class Passwords : public ::testing::Test {
protected:
    void SetUp() override {
        if (!support::HaveTools("zip awk"))
            GTEST_SKIP() << "zip not installed";
    }
    // A text file of about size bytes, different for every seed.
    void MakeText(const std::string& name, int size, int seed) {
        ASSERT_EQ(support::Shell(src_.Path(),
                                 "awk 'BEGIN { n = 0; while (n < " + std::to_string(size) +
                                     ") { s = sprintf(\"%d row %d\\n\", " + std::to_string(seed) +
                                     ", n); printf \"%s\", s; n += length(s) } }'"
                                     " > " +
                                     name),
                  0);
    }
    bool SameAsSource(const std::filesystem::path& folder, const std::string& name) {
        return support::ReadFile(folder / name) == support::ReadFile(src_ / name);
    }

    support::TempFolder src_, out_;
};

// small.txt under alpha, big.txt under bravo; the user answers alpha, then a wrong password
// that passes big.txt's check byte, then bravo. Stored, the wrong data fails the CRC; deflated,
// it mostly fails as a damaged stream first.
class CheckByteCollision : public Passwords, public ::testing::WithParamInterface<const char*> {};

TEST_P(CheckByteCollision, AsksAgainAndOpensWithTheNextAnswer) {
    MakeText("big.txt", 20000, 1);
    ASSERT_EQ(support::Shell(src_.Path(), std::string("echo small > small.txt && "
                                                      "zip -q -P alpha x.zip small.txt && "
                                                      "zip -q ") +
                                              GetParam() + " -P bravo x.zip big.txt"),
              0);
    const Bytes archive = support::ReadFile(src_ / "x.zip");
    const Located big = Locate(archive, "big.txt");
    std::string lucky;
    for (int i = 0; lucky.empty(); ++i) {
        const std::string candidate = std::string("p").append(std::to_string(i));
        if (PassesCheckByte(archive, big, candidate))
            lucky = candidate;
    }
    ASSERT_TRUE(PassesCheckByte(archive, big, "bravo"));

    const Result r = Extract(src_ / "x.zip", out_.Path(), {"alpha", lucky, "bravo"});
    EXPECT_TRUE(r.problems.empty()) << Describe(r);
    EXPECT_EQ(r.asked, 3u) << Describe(r);
    EXPECT_TRUE(SameAsSource(out_.Path(), "big.txt"));
    EXPECT_TRUE(SameAsSource(out_.Path(), "small.txt"));
}

INSTANTIATE_TEST_SUITE_P(StoredOrDeflated, CheckByteCollision, ::testing::Values("-0", "-6"));

// 200 entries under four passwords besides the smallest entry's (three ZipCrypto, one AES from
// 7zz), their sizes mixed so that the entries asking come in no order of their passwords; the
// user gives each password once, in an order of its own. Every entry opens, with one question
// a password.
class ManyPasswords : public Passwords, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ManyPasswords, EveryAnswerIsTriedOnEveryEntry) {
    if (!support::HaveTools("7zz"))
        GTEST_SKIP() << "7zz not installed";
    const char* passwords[] = {"bravo", "charlie", "delta", "echo"};
    std::string lists[4];
    for (int i = 0; i < 200; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d.txt", i);
        MakeText(name, 300 + (i * 7919 % 200) * 40, i);
        lists[i % 4].append(" ").append(name);
    }
    ASSERT_EQ(support::Shell(src_.Path(), "echo a > a.txt && zip -q -P alpha x.zip a.txt && "
                                          "zip -q -P bravo x.zip" +
                                              lists[0] + " && zip -q -0 -P charlie x.zip" +
                                              lists[1] + " && zip -q -P delta x.zip" + lists[2] +
                                              " && 7zz a -tzip -mem=AES256 -pecho x.zip" +
                                              lists[3]),
              0);
    const Result r =
        Extract(src_ / "x.zip", out_.Path(),
                {"alpha", passwords[2], passwords[0], passwords[3], passwords[1]}, GetParam());
    EXPECT_TRUE(r.problems.empty()) << Describe(r);
    EXPECT_EQ(r.asked, 5u) << Describe(r);
    EXPECT_EQ(r.files.size(), 201u);
    int same = 0;
    for (int i = 0; i < 200; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d.txt", i);
        same += SameAsSource(out_.Path(), name);
    }
    EXPECT_EQ(same, 200);
}

INSTANTIATE_TEST_SUITE_P(Workers, ManyPasswords, ::testing::Values(1u, 8u));

// good.txt, bad1.txt and bad2.txt under alpha; the two bad ones damaged where only the right
// password shows it: a byte of stored ZipCrypto data (the CRC fails) or of an AES entry's
// authentication code. The user is asked again for each; giving alpha again refuses it, and a
// Cancel refuses it and every later one without a question.
struct Damage {
    const char* name;
    bool aes;
    zip::ProblemKind kind;
    bool cancel; // the user cancels the question that follows the failure
    std::size_t asked;
};

void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

class DamagedEntry : public Passwords, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedEntry, IsAskedForAgainThenRefused) {
    const Damage& d = GetParam();
    if (d.aes && !support::HaveTools("7zz"))
        GTEST_SKIP() << "7zz not installed";
    MakeText("bad1.txt", 5000, 1);
    MakeText("bad2.txt", 6000, 2);
    const std::string make = d.aes ? "7zz a -tzip -mx0 -mem=AES256 -palpha x.zip good.txt bad1.txt "
                                     "bad2.txt"
                                   : "zip -q -0 -P alpha x.zip good.txt bad1.txt bad2.txt";
    ASSERT_EQ(support::Shell(src_.Path(), "echo good > good.txt && " + make), 0);
    Bytes archive = support::ReadFile(src_ / "x.zip");
    for (const char* name : {"bad1.txt", "bad2.txt"}) {
        const Located at = Locate(archive, name);
        // The last byte of the authentication code, or a byte of the data.
        archive[d.aes ? at.dataOffset + at.entry.compressedSize - 1 : at.dataOffset + 12 + 100] ^=
            0x20;
    }
    support::WriteFile(src_ / "damaged.zip", archive);

    std::vector<std::string> answers(d.cancel ? 1 : 10, "alpha");
    const Result r = Extract(src_ / "damaged.zip", out_.Path(), answers);
    const std::map<std::string, zip::ProblemKind> expected = {{"bad1.txt", d.kind},
                                                              {"bad2.txt", d.kind}};
    EXPECT_EQ(r.problems, expected) << Describe(r);
    EXPECT_EQ(r.asked, d.asked) << Describe(r);
    EXPECT_EQ(r.files, std::set<std::string>{"good.txt"});
}

using zip::ProblemKind;
INSTANTIATE_TEST_SUITE_P(
    CrcOrCode, DamagedEntry,
    ::testing::Values(Damage{"ZipCryptoCrcSameAnswer", false, ProblemKind::CrcDiffers, false, 3},
                      Damage{"ZipCryptoCrcCancel", false, ProblemKind::CrcDiffers, true, 2},
                      Damage{"AesCodeSameAnswer", true, ProblemKind::AuthenticationFailed, false,
                             3},
                      Damage{"AesCodeCancel", true, ProblemKind::AuthenticationFailed, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
