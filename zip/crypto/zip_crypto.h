#pragma once
// The two ciphers of encrypted ZIP entries, over bytes in memory: the traditional PKWARE cipher
// (ZipCrypto) and WinZip AES. No file and no text for the user here: the entry decoder reads the
// data and says what a failed check means.

#include "zip/os/crypto.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zip {

// Traditional PKWARE encryption: three 32-bit keys, set from the password and then advanced by
// every plain byte through CRC-32 steps and a linear congruence; each byte is XORed with one
// drawn from the third key. The data starts with a 12-byte header of random bytes whose last
// one, decrypted, is a check byte: wrong passwords show there 255 times in 256.
class ZipCrypto {
public:
    static constexpr std::size_t kHeaderSize = 12;

    explicit ZipCrypto(std::string_view password);
    ~ZipCrypto();
    ZipCrypto(const ZipCrypto&) = delete;
    ZipCrypto& operator=(const ZipCrypto&) = delete;

    // What the header's last byte decrypts to with the right password: the CRC's high byte, or,
    // where the sizes and CRC follow the data (flag bit 3) because the writer did not know the
    // CRC before encrypting, the high byte of the DOS time.
    static std::uint8_t CheckByte(bool dataDescriptor, std::uint32_t crc32, std::uint16_t dosTime);

    // Decrypts in place, in order: the header first, then the data.
    void Decrypt(std::uint8_t* data, std::size_t size);

private:
    void Update(std::uint8_t plain);
    std::uint8_t StreamByte() const;
    std::uint32_t keys_[3];
};

// WinZip AES (AE-1 and AE-2): PBKDF2-HMAC-SHA1 over the password and the entry's salt, 1000
// rounds, gives the AES key, the HMAC key and a 2-byte check value; the data is AES in counter
// mode (little-endian counter from 1), authenticated by the first 10 bytes of HMAC-SHA1 over
// the encrypted data.
class WinZipAes {
public:
    static constexpr std::size_t kCheckSize = 2;
    static constexpr std::size_t kMacSize = 10;
    // Key length in bytes for strength 1, 2, 3 (128, 192, 256 bits), 0 for any other.
    static std::size_t KeySize(std::uint8_t strength);
    static std::size_t SaltSize(std::uint8_t strength) { return KeySize(strength) / 2; }

    // strength is 1, 2 or 3; salt holds SaltSize(strength) bytes.
    WinZipAes(std::uint8_t strength, std::string_view password, const std::uint8_t* salt);
    ~WinZipAes();
    WinZipAes(const WinZipAes&) = delete;
    WinZipAes& operator=(const WinZipAes&) = delete;

    // Whether the password matches the check value stored after the salt.
    bool PasswordMatches(const std::uint8_t check[kCheckSize]) const;
    // Decrypts in place, in order, taking the encrypted bytes into the authentication code.
    void Decrypt(std::uint8_t* data, std::size_t size);
    // Whether the stored code matches the one over all the data decrypted.
    bool Authentic(const std::uint8_t stored[kMacSize]);

private:
    // Counter blocks encrypted at a time: one call to the cipher per 256 bytes of data.
    static constexpr std::size_t kBatchBlocks = 16;
    static constexpr std::size_t kStreamSize = kBatchBlocks * os::AesEncryptor::kBlockSize;
    void NextStream();
    std::uint8_t check_[kCheckSize] = {};
    std::optional<os::AesEncryptor> cipher_;
    std::optional<os::HmacSha1> mac_;
    std::uint8_t counter_[16] = {};
    std::uint8_t stream_[kStreamSize] = {};
    std::size_t used_ = kStreamSize;
};

} // namespace zip
