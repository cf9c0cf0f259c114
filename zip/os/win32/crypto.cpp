/*
 * Implements PBKDF2, AES block encryption and HMAC over SHA-1 with Windows CNG, plus a comparison
 * whose time does not depend on the data. The key derivation, the AES key and the hash draw on one
 * process-wide pair of providers, while each AES or HMAC object owns its own handle through its
 * State. An HMAC takes its key at construction, then any number of Update calls, then one Final.
 * Failures of the system calls and refused sizes surface as std::bad_alloc.
 */
#include "zip/os/crypto.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <new>

namespace zip::os {

namespace {

bool Ok(NTSTATUS status) {
    return status >= 0;
}

// Opening a provider is costly and its handle may be shared by every thread: one of each for the
// process, opened on first use and kept open to the end.
struct Providers {
    BCRYPT_ALG_HANDLE hmacSha1 = nullptr;
    BCRYPT_ALG_HANDLE aesEcb = nullptr;

    Providers() {
        if (!Ok(::BCryptOpenAlgorithmProvider(&hmacSha1, BCRYPT_SHA1_ALGORITHM, nullptr,
                                              BCRYPT_ALG_HANDLE_HMAC_FLAG)) ||
            !Ok(::BCryptOpenAlgorithmProvider(&aesEcb, BCRYPT_AES_ALGORITHM, nullptr, 0)) ||
            !Ok(::BCryptSetProperty(
                aesEcb, BCRYPT_CHAINING_MODE,
                reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                sizeof(BCRYPT_CHAIN_MODE_ECB), 0))) {
            // The destructor does not run for an object whose constructor throws, so whatever was
            // opened is closed here. The static in Shared() then stays uninitialised, and the next
            // call tries again.
            Close();
            throw std::bad_alloc();
        }
    }
    ~Providers() { Close(); }
    void Close() {
        if (hmacSha1)
            ::BCryptCloseAlgorithmProvider(hmacSha1, 0);
        if (aesEcb)
            ::BCryptCloseAlgorithmProvider(aesEcb, 0);
        hmacSha1 = aesEcb = nullptr;
    }
};

const Providers& Shared() {
    static const Providers providers;
    return providers;
}

// Refuses a size that the cast would cut: 4294967296 would become 0.
ULONG UlongSize(std::size_t size) {
    if (size > ULONG_MAX)
        throw std::bad_alloc();
    return ULONG(size);
}

// CNG declares its input buffers without const; the cast is only for parameters it reads.
PUCHAR Bytes(const void* p) {
    return static_cast<PUCHAR>(const_cast<void*>(p));
}

} // namespace

void Pbkdf2HmacSha1(std::string_view password, const std::uint8_t* salt, std::size_t saltSize,
                    unsigned iterations, std::uint8_t* out, std::size_t size) {
    if (!Ok(::BCryptDeriveKeyPBKDF2(Shared().hmacSha1, Bytes(password.data()),
                                    UlongSize(password.size()), Bytes(salt), UlongSize(saltSize),
                                    iterations, out, UlongSize(size), 0)))
        throw std::bad_alloc();
}

struct AesEncryptor::State {
    BCRYPT_KEY_HANDLE key = nullptr;
    ~State() {
        if (key)
            ::BCryptDestroyKey(key);
    }
};

AesEncryptor::AesEncryptor(const std::uint8_t* key, std::size_t keySize)
    : state_(std::make_unique<State>()) {
    // The key length is checked first, so the plain cast to ULONG below cannot lose bits.
    if ((keySize != 16 && keySize != 24 && keySize != 32) ||
        !Ok(::BCryptGenerateSymmetricKey(Shared().aesEcb, &state_->key, nullptr, 0, Bytes(key),
                                         ULONG(keySize), 0)))
        throw std::bad_alloc();
}

AesEncryptor::~AesEncryptor() = default;

void AesEncryptor::EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
    // ECB takes no IV and no padding is asked for, so the output is exactly as long as the input.
    const ULONG size = UlongSize(blocks * kBlockSize);
    ULONG done = 0;
    if (!Ok(::BCryptEncrypt(state_->key, Bytes(in), size, nullptr, nullptr, 0, out, size, &done,
                            0)) ||
        done != size)
        throw std::bad_alloc();
}

struct HmacSha1::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash)
            ::BCryptDestroyHash(hash);
    }
};

HmacSha1::HmacSha1(const std::uint8_t* key, std::size_t keySize)
    : state_(std::make_unique<State>()) {
    if (!Ok(::BCryptCreateHash(Shared().hmacSha1, &state_->hash, nullptr, 0, Bytes(key),
                               UlongSize(keySize), 0)))
        throw std::bad_alloc();
}

HmacSha1::~HmacSha1() = default;

void HmacSha1::Update(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // CNG takes a ULONG length, so larger input goes in pieces: 5368709120 bytes as
        // 4294967295, then 1073741825.
        const ULONG piece = ULONG(std::min<std::size_t>(size, ULONG_MAX));
        if (!Ok(::BCryptHashData(state_->hash, Bytes(data), piece, 0)))
            throw std::bad_alloc();
        data += piece;
        size -= piece;
    }
}

// Finishing ends the hash object, so a further message needs a new HmacSha1.
void HmacSha1::Final(std::uint8_t out[kSize]) {
    if (!Ok(::BCryptFinishHash(state_->hash, out, ULONG(kSize), 0)))
        throw std::bad_alloc();
}

bool EqualInConstantTime(const void* a, const void* b, std::size_t size) {
    // Volatile makes the compiler perform every read, so the loop cannot stop at the first
    // difference.
    const volatile std::uint8_t* x = static_cast<const volatile std::uint8_t*>(a);
    const volatile std::uint8_t* y = static_cast<const volatile std::uint8_t*>(b);
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < size; ++i)
        difference |= std::uint8_t(x[i] ^ y[i]);
    return difference == 0;
}

} // namespace zip::os
