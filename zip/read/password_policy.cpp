#include "zip/read/password_policy.h"

#include <libdeflate.h>

#include <algorithm>

namespace zip::reader {

PasswordPolicy::~PasswordPolicy() {
    if (!password_.empty())
        os::Wipe(password_.data(), password_.size());
    for (std::string& p : answers_)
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
    const EntryRecord& first = *probe->entry;
    const Item* smallestZipCrypto = probe->entry->aes ? nullptr : probe;
    EntryDecoder decoder(archive_, &ctx_);
    bool retry = false;
    std::string rejectedByContent;
    for (;;) {
        std::optional<std::string> answer = ctx_.AskPassword(archiveName_, retry);
        ctx_.ThrowIfCancelled();
        if (!answer) {
            // Entries that the answers given open are still read; the others are skipped with
            // a report.
            passwordsDeclined_ = true;
            return;
        }
        Keep(*answer); // it may open other entries than this one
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
    const EntryRecord& entry = *item.entry;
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

void PasswordPolicy::Keep(const std::string& answer) {
    if (std::find(answers_.begin(), answers_.end(), answer) == answers_.end())
        answers_.push_back(answer);
}

// An entry that the password tried last does not open (archives can mix passwords, and a wrong
// ZipCrypto password passes the check byte 1 time in 256): every answer given so far that its
// check value lets through is tried on it, then the user is asked again, one worker at a time;
// an answer is kept for the entries that follow whether it opens this one or not. The next
// password to try, or nullopt when none is left: the entry cannot be read at all, the user
// cancelled (then nobody is asked again, and every entry that needs a password not yet given is
// skipped), or the user gave again a password whose data already failed here, which says that
// the entry is damaged. A password is tried on an entry once, so that two passwords that pass
// the check value can never take turns forever.
std::optional<std::string> PasswordPolicy::PasswordFor(const Item& item, std::vector<Tried>& tried,
                                                       EntryDecoder& decoder) {
    std::lock_guard lock(passwordMutex_);
    const EntryRecord& entry = *item.entry;
    const std::uint64_t offset = item.entry->dataOffset;
    auto triedBefore = [&](const std::string& password) {
        return std::find_if(tried.begin(), tried.end(),
                            [&](const Tried& t) { return t.password == password; });
    };
    // A check value tells a wrong password from a right one; Unreadable: no password reads it.
    auto check = [&](const std::string& password) {
        const PasswordResult result = decoder.TryPassword(entry, offset, password);
        if (result == PasswordResult::Wrong)
            tried.push_back({password, false});
        return result;
    };
    if (!tried.empty() &&
        decoder.TryPassword(entry, offset, tried.back().password) == PasswordResult::Unreadable)
        return std::nullopt;
    for (const std::string& known : answers_) {
        if (triedBefore(known) != tried.end())
            continue;
        switch (check(known)) {
        case PasswordResult::Right:
            return known;
        case PasswordResult::Unreadable:
            return std::nullopt;
        case PasswordResult::Wrong:
            break;
        }
    }
    while (!passwordsDeclined_) {
        std::optional<std::string> answer = ctx_.AskPassword(archiveName_, true);
        ctx_.ThrowIfCancelled();
        if (!answer)
            break;
        Keep(*answer);
        const auto before = triedBefore(*answer);
        PasswordResult result = PasswordResult::Wrong;
        if (before == tried.end())
            result = check(*answer);
        else if (before->wrongData)
            result = PasswordResult::Unreadable; // the same answer again: the entry is damaged
        if (result == PasswordResult::Right)
            return answer;
        os::Wipe(answer->data(), answer->size());
        if (result == PasswordResult::Unreadable)
            return std::nullopt;
    }
    passwordsDeclined_ = true;
    return std::nullopt;
}

} // namespace zip::reader
