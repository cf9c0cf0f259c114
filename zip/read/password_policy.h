#pragma once
// The passwords of one extraction: asked once for the smallest encrypted entry, then again only
// for entries that no password given so far opens, never again once the user has cancelled a
// question. Archives can mix passwords, so every answer is kept and tried on the entries that
// follow, and a password is judged by the entry's data, not only by its check value: ZipCrypto
// checks one byte, which 1 wrong password in 256 passes. Every copy is wiped when it is no longer
// needed.

#include "zip/codec/entry_decoder.h"
#include "zip/job_context.h"
#include "zip/read/extraction_plan.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zip::reader {

// What one attempt at an entry came to.
enum class AttemptResult {
    Done,          // opened, or failed in a way no other password changes
    WrongPassword, // the check value refused the password
    WrongData,     // the check value passed but the data did not come out as the entry says (size,
                   // CRC, authentication code, damaged stream): a wrong password that passed by
                   // chance, or a damaged entry
};

// The result of an attempt that failed with failure; withPassword: one was used.
inline AttemptResult FailedAttempt(const EntryFailure& failure, bool withPassword) {
    if (failure.WrongPassword())
        return AttemptResult::WrongPassword;
    return withPassword ? AttemptResult::WrongData : AttemptResult::Done;
}

class PasswordPolicy {
public:
    PasswordPolicy(ExtractionPlan& plan, os::HandleRef archive, std::string archiveName,
                   JobContext& ctx)
        : plan_(plan), archive_(archive), archiveName_(std::move(archiveName)), ctx_(ctx) {}
    ~PasswordPolicy();
    PasswordPolicy(const PasswordPolicy&) = delete;
    PasswordPolicy& operator=(const PasswordPolicy&) = delete;

    // Asks until a password opens the smallest encrypted entry among the items without a
    // problem; nothing is asked when none is encrypted. Call before the workers start.
    void AskFirst();

    // Runs attempt (an AttemptResult) with the password that opened the first entry, then with
    // each one PasswordFor finds, until one opens the entry or none is left.
    template <class Attempt> void WithPassword(Item& item, EntryDecoder& decoder, Attempt attempt) {
        std::optional<std::string> password;
        std::vector<Tried> tried;
        struct Wipe {
            std::vector<Tried>& passwords;
            ~Wipe() {
                for (Tried& p : passwords)
                    os::Wipe(p.password.data(), p.password.size());
            }
        } wipe{tried};
        if (item.entry->Encrypted()) {
            if (havePassword_)
                password = password_; // set before the workers start, never changed after
            else
                password = PasswordFor(item, tried, decoder); // the first question was cancelled
        }
        for (;;) {
            const AttemptResult result = attempt(password);
            if (result == AttemptResult::Done || !password) {
                if (password)
                    os::Wipe(password->data(), password->size());
                return;
            }
            tried.push_back({*password, result == AttemptResult::WrongData});
            std::optional<std::string> next = PasswordFor(item, tried, decoder);
            os::Wipe(password->data(), password->size());
            if (!next)
                return;
            password = std::move(next);
            plan_.ClearProblem(item);
        }
    }

private:
    struct Tried {
        std::string password;
        bool wrongData; // passed the check value, then the data failed
    };
    std::optional<std::string> PasswordFor(const Item& item, std::vector<Tried>& tried,
                                           EntryDecoder& decoder);
    void Keep(const std::string& answer);
    bool DecodesCleanly(EntryDecoder& decoder, const Item& item, const std::string& password);

    ExtractionPlan& plan_;
    os::HandleRef archive_;
    std::string archiveName_;
    JobContext& ctx_;
    std::string password_;
    bool havePassword_ = false;
    std::vector<std::string> answers_; // every answer given, in order, each once
    bool passwordsDeclined_ = false;   // the user cancelled a password question
    std::mutex passwordMutex_;         // answers_ and the questions once the workers run
};

} // namespace zip::reader
