#include "zip/read/password_policy.h"

#include <libdeflate.h>

#include <algorithm>

namespace zip::reader {

PasswordPolicy::~PasswordPolicy() {
    if (!password_.empty())
        os::Wipe(password_.data(), password_.size());
    for (std::string& p : extraPasswords_)
        os::Wipe(p.data(), p.size());
}

// AES checks a 16-bit value; ZipCrypto only one byte, so a ZipCrypto entry is also decoded in
// full: garbage there means the password was wrong.
void PasswordPolicy::AskFirst() {
    // The smallest encrypted entry is the one the password is tried on.
    const Item* probe = nullptr;
    for (const Item& item : plan_.Items()) {
        if (item.hasProblem || item.kind == Kind::Directory || !item.entry->Encrypted())
            continue;
        if (!probe || item.entry->compressedSize < probe->entry->compressedSize)
            probe = &item;
    }
    if (!probe)
        return;
    const ZipEntry first = EntryOf(*probe);
    const Item* smallestZipCrypto = probe->entry->aes ? nullptr : probe;
    EntryDecoder decoder(archive_);
    bool retry = false;
    std::string rejectedByContent;
    for (;;) {
        std::optional<std::string> answer = ctx_.AskPassword(archiveName_, retry);
        ctx_.ThrowIfCancelled();
        if (!answer)
            return; // the encrypted entries are skipped with a report
        PasswordResult result = decoder.TryPassword(first, probe->entry->dataOffset, *answer);
        if (result == PasswordResult::Right && smallestZipCrypto &&
            !(rejectedByContent == *answer && !answer->empty()) &&
            !DecodesCleanly(decoder, *smallestZipCrypto, *answer)) {
            // The same answer twice: the entry is damaged, not the password wrong.
            rejectedByContent = *answer;
            result = PasswordResult::Wrong;
        }
        if (result != PasswordResult::Wrong) {
            password_ = std::move(*answer);
            havePassword_ = true;
            if (!rejectedByContent.empty())
                os::Wipe(rejectedByContent.data(), rejectedByContent.size());
            return;
        }
        os::Wipe(answer->data(), answer->size());
        retry = true;
    }
}

bool PasswordPolicy::DecodesCleanly(EntryDecoder& decoder, const Item& item,
                                    const std::string& password) {
    const ZipEntry entry = EntryOf(item);
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    try {
        decoder.Decode(entry, item.entry->dataOffset, &password,
                       [&](const std::uint8_t* data, std::size_t n) {
                           if (n > entry.uncompressedSize - size)
                               throw EntryFailure(ProblemKind::DataLongerThanSize);
                           size += n;
                           crc = libdeflate_crc32(crc, data, n);
                           ctx_.ThrowIfCancelled();
                       });
    } catch (const EntryFailure&) {
        return false;
    }
    return size == entry.uncompressedSize && crc == entry.crc32;
}

// An entry that the current password does not open (archives can mix passwords): the
// passwords already given are tried on it, then the user is asked again, one worker at a
// time. The password that opens it, or nullopt when the user gives up. Once the user has
// cancelled a question, nobody is asked again: every entry that needs a password not yet
// given is skipped. A password already tried on the entry is not tried again: the check
// value can pass where the data then fails, and two such passwords would otherwise take
// turns forever.
std::optional<std::string> PasswordPolicy::PasswordFor(const Item& item,
                                                       const std::vector<std::string>& tried,
                                                       EntryDecoder& decoder) {
    std::lock_guard lock(passwordMutex_);
    const ZipEntry entry = EntryOf(item);
    auto untried = [&](const std::string& known) {
        return std::find(tried.begin(), tried.end(), known) == tried.end();
    };
    const std::uint64_t offset = item.entry->dataOffset;
    for (const std::string& known : extraPasswords_)
        if (untried(known) && decoder.TryPassword(entry, offset, known) != PasswordResult::Wrong)
            return known;
    if (untried(password_) &&
        decoder.TryPassword(entry, offset, password_) != PasswordResult::Wrong)
        return password_;
    while (!passwordsDeclined_) {
        std::optional<std::string> answer = ctx_.AskPassword(archiveName_, true);
        ctx_.ThrowIfCancelled();
        if (!answer)
            break;
        if (decoder.TryPassword(entry, offset, *answer) != PasswordResult::Wrong) {
            extraPasswords_.push_back(*answer);
            return answer;
        }
        os::Wipe(answer->data(), answer->size());
    }
    passwordsDeclined_ = true;
    return std::nullopt;
}

} // namespace zip::reader
