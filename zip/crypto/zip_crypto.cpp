#include "zip/crypto/zip_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zlib.h>

#include <new>
#include <stdexcept>

namespace zip {

namespace {

// zlib's CRC-32 table (reflected 0xEDB88320), one step of the register without the inversions
// that zlib's crc32() adds at both ends: the keys are advanced by this bare step.
inline std::uint32_t CrcStep(std::uint32_t crc, std::uint8_t byte) {
    static const z_crc_t* const table = get_crc_table();
    return std::uint32_t(table[(crc ^ byte) & 0xff]) ^ (crc >> 8);
}

} // namespace

ZipCrypto::ZipCrypto(std::string_view password) : keys_{0x12345678, 0x23456789, 0x34567890} {
    for (const char c : password)
        Update(std::uint8_t(c));
}

ZipCrypto::~ZipCrypto() {
    OPENSSL_cleanse(keys_, sizeof keys_);
}

std::uint8_t ZipCrypto::CheckByte(bool dataDescriptor, std::uint32_t crc32, std::uint16_t dosTime) {
    return dataDescriptor ? std::uint8_t(dosTime >> 8) : std::uint8_t(crc32 >> 24);
}

void ZipCrypto::Update(std::uint8_t plain) {
    keys_[0] = CrcStep(keys_[0], plain);
    keys_[1] = (keys_[1] + (keys_[0] & 0xff)) * 134775813u + 1;
    keys_[2] = CrcStep(keys_[2], std::uint8_t(keys_[1] >> 24));
}

std::uint8_t ZipCrypto::StreamByte() const {
    const std::uint32_t t = (keys_[2] & 0xffff) | 2;
    return std::uint8_t((t * (t ^ 1)) >> 8);
}

void ZipCrypto::Decrypt(std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        data[i] ^= StreamByte();
        Update(data[i]);
    }
}

std::size_t WinZipAes::KeySize(std::uint8_t strength) {
    switch (strength) {
    case 1:
        return 16;
    case 2:
        return 24;
    case 3:
        return 32;
    default:
        return 0;
    }
}

WinZipAes::WinZipAes(std::uint8_t strength, std::string_view password, const std::uint8_t* salt) {
    const std::size_t keySize = KeySize(strength);
    if (keySize == 0)
        throw std::invalid_argument("WinZip AES strength"); // the caller checks it first
    // The AES key, the HMAC key, the check value.
    std::uint8_t derived[2 * 32 + kCheckSize];
    struct Wipe {
        std::uint8_t* p;
        std::size_t n;
        ~Wipe() { OPENSSL_cleanse(p, n); }
    } wipe{derived, sizeof derived};
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), int(password.size()), salt, int(keySize / 2), 1000,
                               int(2 * keySize + kCheckSize), derived) != 1)
        throw std::bad_alloc();
    check_[0] = derived[2 * keySize];
    check_[1] = derived[2 * keySize + 1];
    cipher_.reset(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* ecb = keySize == 16   ? EVP_aes_128_ecb()
                            : keySize == 24 ? EVP_aes_192_ecb()
                                            : EVP_aes_256_ecb();
    if (!cipher_ || EVP_EncryptInit_ex(cipher_.get(), ecb, nullptr, derived, nullptr) != 1)
        throw std::bad_alloc();
    EVP_CIPHER_CTX_set_padding(cipher_.get(), 0);
    mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (mac_)
        macCtx_.reset(EVP_MAC_CTX_new(mac_.get()));
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (!macCtx_ || EVP_MAC_init(macCtx_.get(), derived + keySize, keySize, params) != 1)
        throw std::bad_alloc();
}

WinZipAes::~WinZipAes() {
    OPENSSL_cleanse(stream_, sizeof stream_);
}

void WinZipAes::Free::operator()(EVP_CIPHER_CTX* p) const {
    EVP_CIPHER_CTX_free(p);
}
void WinZipAes::Free::operator()(EVP_MAC* p) const {
    EVP_MAC_free(p);
}
void WinZipAes::Free::operator()(EVP_MAC_CTX* p) const {
    EVP_MAC_CTX_free(p);
}

bool WinZipAes::PasswordMatches(const std::uint8_t check[kCheckSize]) const {
    return check[0] == check_[0] && check[1] == check_[1];
}

void WinZipAes::Decrypt(std::uint8_t* data, std::size_t size) {
    EVP_MAC_update(macCtx_.get(), data, size);
    for (std::size_t i = 0; i < size; ++i) {
        if (used_ == 16) {
            NextBlock();
            used_ = 0;
        }
        data[i] ^= stream_[used_++];
    }
}

bool WinZipAes::Authentic(const std::uint8_t stored[kMacSize]) {
    std::uint8_t computed[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    return EVP_MAC_final(macCtx_.get(), computed, &length, sizeof computed) == 1 &&
           length >= kMacSize && CRYPTO_memcmp(stored, computed, kMacSize) == 0;
}

void WinZipAes::NextBlock() {
    for (int i = 0; i < 16; ++i)
        if (++counter_[i] != 0)
            break;
    int outLength = 0;
    EVP_EncryptUpdate(cipher_.get(), stream_, &outLength, counter_, 16);
}

} // namespace zip
