/*
 * Wraps OpenSSL's PBKDF2, AES in ECB mode and HMAC-SHA1. The two classes load their key into an
 * OpenSSL context in the constructor, and later calls go on using that context. A failure inside
 * OpenSSL, like a size that does not fit its int parameters, comes out as std::bad_alloc.
 */
#include "zip/os/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <new>

namespace zip::os {

namespace {

struct FreeCipher {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct FreeMac {
    void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct FreeMacContext {
    void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

// A size above INT_MAX would turn negative or wrap in the cast, so it is refused instead.
int IntSize(std::size_t size) {
    if (size > INT_MAX)
        throw std::bad_alloc();
    return int(size);
}

} // namespace

void Pbkdf2HmacSha1(std::string_view password, const std::uint8_t* salt, std::size_t saltSize,
                    unsigned iterations, std::uint8_t* out, std::size_t size) {
    if (iterations > INT_MAX ||
        PKCS5_PBKDF2_HMAC_SHA1(password.data(), IntSize(password.size()), salt, IntSize(saltSize),
                               int(iterations), IntSize(size), out) != 1)
        throw std::bad_alloc();
}

struct AesEncryptor::State {
    std::unique_ptr<EVP_CIPHER_CTX, FreeCipher> context;
};

AesEncryptor::AesEncryptor(const std::uint8_t* key, std::size_t keySize)
    : state_(std::make_unique<State>()) {
    // The key size in bytes picks the variant; any other size leaves a null pointer, which the
    // check below turns into an exception.
    const EVP_CIPHER* ecb = keySize == 16   ? EVP_aes_128_ecb()
                            : keySize == 24 ? EVP_aes_192_ecb()
                            : keySize == 32 ? EVP_aes_256_ecb()
                                            : nullptr;
    state_->context.reset(EVP_CIPHER_CTX_new());
    if (!ecb || !state_->context ||
        EVP_EncryptInit_ex(state_->context.get(), ecb, nullptr, key, nullptr) != 1)
        throw std::bad_alloc();
    // Input comes in whole blocks, so no padding block is wanted.
    EVP_CIPHER_CTX_set_padding(state_->context.get(), 0);
}

AesEncryptor::~AesEncryptor() = default;

void AesEncryptor::EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
    int outLength = 0;
    // ECB encrypts each block on its own, so a run of blocks may be split over several calls with
    // the same result.
    if (EVP_EncryptUpdate(state_->context.get(), out, &outLength, in,
                          IntSize(blocks * kBlockSize)) != 1)
        throw std::bad_alloc();
}

struct HmacSha1::State {
    std::unique_ptr<EVP_MAC, FreeMac> mac;
    std::unique_ptr<EVP_MAC_CTX, FreeMacContext> context;
};

HmacSha1::HmacSha1(const std::uint8_t* key, std::size_t keySize)
    : state_(std::make_unique<State>()) {
    state_->mac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (state_->mac)
        state_->context.reset(EVP_MAC_CTX_new(state_->mac.get()));
    char digest[] = "SHA1";
    // The parameter points at the digest array rather than copying it, so the array must outlive
    // the init call. Length 0 makes OpenSSL measure the string.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // A failed fetch also ends here, because the context is then still null.
    if (!state_->context || EVP_MAC_init(state_->context.get(), key, keySize, params) != 1)
        throw std::bad_alloc();
}

HmacSha1::~HmacSha1() = default;

void HmacSha1::Update(const std::uint8_t* data, std::size_t size) {
    if (EVP_MAC_update(state_->context.get(), data, size) != 1)
        throw std::bad_alloc();
}

// Ends the computation: Update must not follow on the same object.
void HmacSha1::Final(std::uint8_t out[kSize]) {
    std::size_t length = 0;
    if (EVP_MAC_final(state_->context.get(), out, &length, kSize) != 1 || length != kSize)
        throw std::bad_alloc();
}

// The time taken depends on the size alone, not on where the first difference lies, as it may with
// memcmp.
bool EqualInConstantTime(const void* a, const void* b, std::size_t size) {
    return CRYPTO_memcmp(a, b, size) == 0;
}

} // namespace zip::os
