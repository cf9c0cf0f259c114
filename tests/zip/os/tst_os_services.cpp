// The system services the engine takes from zip/os, against published vectors and the tables of
// the code pages: the same cases must pass on every system, whichever library stands behind them.

#include "zip/format/entry_names.h"
#include "zip/os/clock.h"
#include "zip/os/crypto.h"
#include "zip/os/os.h"
#include "zip/os/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using zip::os::CodePage;

// Each char is converted to an unsigned byte, so '\xdd' arrives as 0xdd even where char is signed.
// The length comes from the view, so a NUL inside a std::string is kept.
std::vector<std::uint8_t> Bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// Writes two lower-case digits a byte, high half first, so 0x0c gives "0c". The expected values
// below are spelled the same way and can be compared as text.
std::string Hex(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Reads two digits at a time, high half first. A single digit left over at the end is dropped by
// the loop's condition.
std::vector<std::uint8_t> Unhex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// An empty optional means the decoder must refuse the whole input. It differs from an empty
// string, which is the successful decoding of no bytes.
struct DecodeCase {
    const char* what;
    CodePage page;
    std::string bytes;
    std::optional<std::string> utf8;
};

// The rows compare optionals, so a refusal expected and text returned is a failure, and so is the
// reverse. A good start does not save a bad end: "ab\x95" must give nothing, not "ab".
TEST(OsText, DecodesCodePagesStrictly) {
    // A hexadecimal escape takes in every hexadecimal digit that follows it. The literal with \x5c
    // before a "b" is therefore split in two, or it would be read as \x5cb.
    const DecodeCase cases[] = {
        // 0x5C as the second byte of a character is no backslash.
        {"hyo", CodePage::Cp932, "\x95\x5c", "表"},
        {"so juu nou", CodePage::Cp932, "\x83\x5c\x8f\x5c\x94\x5c", "ソ十能"},
        {"ascii 0x5c and 0x7e", CodePage::Cp932,
         "a\x5c"
         "b~",
         "a\\b~"},
        {"NEC and IBM rows, half-width kana, user area", CodePage::Cp932,
         "\x87\x40\xfa\x40\xb1\xf0\x40", "①ⅰｱ\xee\x80\x80"},
        {"0x80 as a second byte", CodePage::Cp932, "\x81\x80", "÷"},
        {"NUL inside", CodePage::Cp932, std::string("a\0b", 3), std::string("a\0b", 3)},
        {"lead byte at the end", CodePage::Cp932, "ab\x95", std::nullopt},
        {"second byte out of range", CodePage::Cp932, "\x81\x20", std::nullopt},
        {"unassigned row", CodePage::Cp932, "\x85\x40", std::nullopt},
        {"lone 0x80", CodePage::Cp932, "a\x80", std::nullopt},
        {"cp437", CodePage::Cp437, "\x80\x81\xe1\xe6", "Çüßμ"},
        {"empty", CodePage::Cp932, "", ""},
    };
    for (const DecodeCase& c : cases)
        EXPECT_EQ(zip::os::DecodeStrict(c.page, c.bytes), c.utf8) << c.what;
    // Every byte has a character in CP437.
    for (int b = 0; b < 256; ++b)
        EXPECT_TRUE(zip::os::DecodeStrict(CodePage::Cp437, std::string(1, char(b)))) << b;
}

TEST(OsText, Utf16AndNormalisation) {
    // U+1F600 lies above U+FFFF and takes two units here, which must come out as one character of
    // four bytes.
    std::u16string units = u"表\U0001F600";
    // Added as a number because a literal cannot spell half a surrogate pair. The unit before it
    // ends a complete pair, so this one has no partner and becomes U+FFFD, the bytes ef bf bd.
    units += char16_t(0xdc00); // unpaired
    EXPECT_EQ(zip::os::Utf16ToUtf8(units), "表\xf0\x9f\x98\x80\xef\xbf\xbd");
    EXPECT_EQ(zip::os::Utf16ToUtf8(u""), "");

    // Decomposed (as macOS writes names) to composed: e + acute, ka + voiced mark, Hangul jamo.
    EXPECT_EQ(zip::os::ToNfc("e\xcc\x81 \xe3\x81\x8b\xe3\x82\x99 \xe1\x84\x80\xe1\x85\xa1"),
              "é が 가");
    // Text that has nothing to compose must come back unchanged.
    EXPECT_EQ(zip::os::ToNfc("表ソ"), "表ソ");
    // NFC itself replaces a compatibility ideograph; the name's normaliser keeps it and still
    // composes what stands beside it.
    EXPECT_EQ(zip::os::ToNfc("\xef\xa4\xa9"), "\xe6\x9c\x97");
    // Covers a compatibility ideograph of three bytes, U+F929, and one of four, U+2F800, each
    // right after a pair that must be composed.
    EXPECT_EQ(zip::NormalizeName("a\xcc\x8a\xef\xa4\xa9"
                                 "e\xcc\x81\xf0\xaf\xa0\x80"),
              "å\xef\xa4\xa9"
              "é\xf0\xaf\xa0\x80");
}

// SHA-1 gives 20 bytes a block, so the row of 25 bytes needs a second block cut to 5, and the row
// of 16 a first block cut short.
TEST(OsCrypto, Pbkdf2HmacSha1Rfc6070) {
    struct Case {
        // The row with NULs inside gives its lengths explicitly. Built from plain literals, the
        // strings would end at "pass" and "sa".
        std::string password, salt;
        unsigned iterations;
        std::size_t size;
        const char* key;
    } const cases[] = {
        {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
         "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const Case& c : cases) {
        // Larger than the longest key of the table, 25 bytes. Only the first c.size bytes are
        // compared.
        std::uint8_t key[32];
        const auto salt = Bytes(c.salt);
        zip::os::Pbkdf2HmacSha1(c.password, salt.data(), salt.size(), c.iterations, key, c.size);
        EXPECT_EQ(Hex(key, c.size), c.key) << c.password << " " << c.iterations;
    }
}

// One plaintext under keys of 16, 24 and 32 bytes, so that AES-128, AES-192 and AES-256 are each
// covered.
TEST(OsCrypto, AesFips197) {
    const auto plain = Unhex("00112233445566778899aabbccddeeff");
    const std::pair<const char*, const char*> cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& [keyHex, cipherHex] : cases) {
        const auto key = Unhex(keyHex);
        zip::os::AesEncryptor aes(key.data(), key.size());
        std::uint8_t one[16];
        aes.EncryptBlocks(plain.data(), one, 1);
        EXPECT_EQ(Hex(one, 16), cipherHex);
        // Many blocks in one call, in place, each on its own (no chaining), the key kept.
        std::uint8_t three[48];
        for (int i = 0; i < 3; ++i)
            std::copy(plain.begin(), plain.end(), three + 16 * i);
        // Three equal blocks go in and three equal blocks must come out. Chaining or a running
        // counter would change the second and third.
        aes.EncryptBlocks(three, three, 3);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Hex(three + 16 * i, 16), cipherHex) << keyHex << " block " << i;
    }
}

// SHA-1 works on blocks of 64 bytes. The keys of 80 bytes are longer than that, so HMAC must hash
// them first, and the last message of 73 bytes runs over a block too.
TEST(OsCrypto, HmacSha1Rfc2202) {
    struct Case {
        std::vector<std::uint8_t> key;
        std::string data;
        const char* mac;
    } const cases[] = {
        {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {Bytes("Jefe"), "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<std::uint8_t>(20, 0xaa), std::string(50, '\xdd'),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::vector<std::uint8_t>(80, 0xaa),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::vector<std::uint8_t>(80, 0xaa),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const Case& c : cases) {
        const auto data = Bytes(c.data);
        std::uint8_t mac[zip::os::HmacSha1::kSize];
        zip::os::HmacSha1 whole(c.key.data(), c.key.size());
        whole.Update(data.data(), data.size());
        whole.Final(mac);
        EXPECT_EQ(Hex(mac, sizeof mac), c.mac) << c.data;
        // A new object with the same key, so that nothing of the first calculation can carry over.
        zip::os::HmacSha1 pieces(c.key.data(), c.key.size());
        // Seven does not divide 64, so a piece can straddle the end of a block. The 73 bytes go in
        // as ten pieces of seven and one of three.
        for (std::size_t at = 0; at < data.size(); at += 7)
            pieces.Update(data.data() + at, std::min<std::size_t>(7, data.size() - at));
        // An empty update with a null pointer must be accepted and leave the result as it was.
        pieces.Update(nullptr, 0);
        pieces.Final(mac);
        EXPECT_EQ(Hex(mac, sizeof mac), c.mac) << c.data << " in pieces";
    }
}

TEST(OsCrypto, ComparesAndWipes) {
    std::uint8_t a[10] = {1, 2, 3}, b[10] = {1, 2, 3};
    EXPECT_TRUE(zip::os::EqualInConstantTime(a, b, sizeof a));
    // The difference is in the last byte, where a comparison that stops too soon would miss it.
    // With a length of 9 the same arrays are equal again.
    b[9] = 1;
    EXPECT_FALSE(zip::os::EqualInConstantTime(a, b, sizeof a));
    EXPECT_TRUE(zip::os::EqualInConstantTime(a, b, 9));
    zip::os::Wipe(b, sizeof b);
    // Ten bytes are twenty digits, all zero once the buffer is wiped.
    EXPECT_EQ(Hex(b, sizeof b), std::string(20, '0'));
}

TEST(OsClock, LocalTimeBothWays) {
#ifdef _WIN32
    GTEST_SKIP() << "the zone is a setting of the system, not of the process";
#else
    // Central European rules: the zone's offset and its daylight saving time both show.
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    // Comes after TZ is set and read by tzset, so that the conversions below work with this zone.
    zip::os::PrepareLocalTime();
    // The local fields hold ordinary years and months. Winter is one hour ahead of UTC and summer
    // two: 1688212800 is noon UTC on 1 July 2023, so 14:00 here. The last row exceeds 32 bits,
    // even unsigned.
    struct Case {
        std::int64_t unix;
        std::vector<int> local; // year, month, day, hour, minute, second
    } const cases[] = {
        {0, {1970, 1, 1, 1, 0, 0}},
        {1700000000, {2023, 11, 14, 23, 13, 20}},
        {1688212800, {2023, 7, 1, 14, 0, 0}},  // summer time
        {1679792400, {2023, 3, 26, 3, 0, 0}},  // the first second of summer time
        {1698544800, {2023, 10, 29, 3, 0, 0}}, // after the hour that repeats
        {4354819199, {2108, 1, 1, 0, 59, 59}},
    };
    for (const Case& c : cases) {
        std::tm local{};
        ASSERT_TRUE(zip::os::ToLocalTime(c.unix, local)) << c.unix;
        // std::tm counts years from 1900 and months from 0, hence the two additions.
        EXPECT_EQ((std::vector<int>{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                    local.tm_hour, local.tm_min, local.tm_sec}),
                  c.local)
            << c.unix;
        // The July row shows it: 14:00 taken as winter time would give a result 3600 seconds too
        // late.
        local.tm_isdst = 0; // found again from the rules, whatever it says
        EXPECT_EQ(zip::os::FromLocalTime(local), c.unix) << c.unix;
    }
    // A day past the end of the month counts on into the next, and so does a month.
    auto at = [](int year, int month, int day) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        // Noon keeps clear of the hours at which the clocks change.
        tm.tm_hour = 12;
        return zip::os::FromLocalTime(tm);
    };
    // February 2023 has 28 days, so its day 30 is 2 March. In the leap year 2024 it is 1 March.
    EXPECT_EQ(at(2023, 2, 30), at(2023, 3, 2));
    EXPECT_EQ(at(2023, 13, 1), at(2024, 1, 1));
    EXPECT_EQ(at(2024, 2, 30), at(2024, 3, 1));
#endif
}

} // namespace
