#include "zip/crypto/zip_crypto.h"

#include "zip/os/os.h"

#include <zlib.h>

#include <algorithm>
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
    os::Wipe(keys_, sizeof keys_);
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
        ~Wipe() { os::Wipe(p, n); }
    } wipe{derived, sizeof derived};
    os::Pbkdf2HmacSha1(password, salt, keySize / 2, 1000, derived, 2 * keySize + kCheckSize);
    check_[0] = derived[2 * keySize];
    check_[1] = derived[2 * keySize + 1];
    cipher_.emplace(derived, keySize);
    mac_.emplace(derived + keySize, keySize);
}

WinZipAes::~WinZipAes() {
    os::Wipe(stream_, sizeof stream_);
}

bool WinZipAes::PasswordMatches(const std::uint8_t check[kCheckSize]) const {
    return check[0] == check_[0] && check[1] == check_[1];
}

void WinZipAes::Decrypt(std::uint8_t* data, std::size_t size) {
    mac_->Update(data, size);
    for (std::size_t i = 0; i < size; ++i) {
        if (used_ == kStreamSize) {
            NextStream();
            used_ = 0;
        }
        data[i] ^= stream_[used_++];
    }
}

bool WinZipAes::Authentic(const std::uint8_t stored[kMacSize]) {
    std::uint8_t computed[os::HmacSha1::kSize];
    mac_->Final(computed);
    return os::EqualInConstantTime(stored, computed, kMacSize);
}

// The keystream of the next kBatchBlocks counter values, the counter a little-endian number of
// 128 bits.
void WinZipAes::NextStream() {
    for (std::size_t block = 0; block < kBatchBlocks; ++block) {
        for (int i = 0; i < 16; ++i)
            if (++counter_[i] != 0)
                break;
        std::copy(counter_, counter_ + 16, stream_ + block * 16);
    }
    cipher_->EncryptBlocks(stream_, stream_, kBatchBlocks);
}

} // namespace zip
