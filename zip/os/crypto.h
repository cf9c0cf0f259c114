#pragma once
// The primitives WinZip AES needs of the system's cryptography: PBKDF2-HMAC-SHA1, AES block
// encryption (the keystream of counter mode), incremental HMAC-SHA1, and the comparing that
// codes need (os.h wipes the secrets). OpenSSL stands for these services on POSIX systems; on
// Windows they are CNG's. A failure of the system's provider throws std::bad_alloc, the only
// way such a call fails that a caller could not have checked first.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zip::os {

// PBKDF2 (RFC 8018) with HMAC-SHA1: size bytes of key from the password and the salt.
void Pbkdf2HmacSha1(std::string_view password, const std::uint8_t* salt, std::size_t saltSize,
                    unsigned iterations, std::uint8_t* out, std::size_t size);

// AES with one key of 16, 24 or 32 bytes, encrypting 16-byte blocks each on its own (ECB): the
// counter blocks of CTR mode. One object per stream of data; its state lives as long as it.
class AesEncryptor {
public:
    static constexpr std::size_t kBlockSize = 16;
    AesEncryptor(const std::uint8_t* key, std::size_t keySize);
    ~AesEncryptor();
    AesEncryptor(const AesEncryptor&) = delete;
    AesEncryptor& operator=(const AesEncryptor&) = delete;

    // blocks blocks of 16 bytes from in to out; in and out may be the same.
    void EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// HMAC-SHA1 over data given piece by piece.
class HmacSha1 {
public:
    static constexpr std::size_t kSize = 20;
    HmacSha1(const std::uint8_t* key, std::size_t keySize);
    ~HmacSha1();
    HmacSha1(const HmacSha1&) = delete;
    HmacSha1& operator=(const HmacSha1&) = delete;

    void Update(const std::uint8_t* data, std::size_t size);
    // The code over everything given; called once, after the last Update.
    void Final(std::uint8_t out[kSize]);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Whether the two are equal, in a time that does not depend on where they differ.
bool EqualInConstantTime(const void* a, const void* b, std::size_t size);

} // namespace zip::os
