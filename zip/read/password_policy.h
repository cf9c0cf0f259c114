#pragma once
// The passwords of one extraction: asked once for the smallest encrypted entry, then again only
// for entries that no password given so far opens, never again once the user has cancelled a
// question. Every copy is wiped when it is no longer needed.

#include "zip/codec/entry_decoder.h"
#include "zip/job_context.h"
#include "zip/read/extraction_plan.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zip::reader {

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

    // Runs attempt (true when it failed only for a wrong password) with the password given
    // first, then with each one PasswordFor finds, until one opens the entry or none is left.
    template <class Attempt> void WithPassword(Item& item, EntryDecoder& decoder, Attempt attempt) {
        std::optional<std::string> password;
        if (item.entry->Encrypted() && havePassword_)
            password = password_; // set before the workers start, never changed after
        std::vector<std::string> tried;
        struct Wipe {
            std::vector<std::string>& passwords;
            ~Wipe() {
                for (std::string& p : passwords)
                    os::Wipe(p.data(), p.size());
            }
        } wipe{tried};
        for (;;) {
            const bool wrongPassword = attempt(password);
            if (!wrongPassword || !password) {
                if (password)
                    os::Wipe(password->data(), password->size());
                return;
            }
            tried.push_back(*password);
            std::optional<std::string> next = PasswordFor(item, tried, decoder);
            os::Wipe(password->data(), password->size());
            if (!next)
                return;
            password = std::move(next);
            plan_.ClearProblem(item);
        }
    }

private:
    std::optional<std::string> PasswordFor(const Item& item, const std::vector<std::string>& tried,
                                           EntryDecoder& decoder);
    bool DecodesCleanly(EntryDecoder& decoder, const Item& item, const std::string& password);

    ExtractionPlan& plan_;
    os::HandleRef archive_;
    std::string archiveName_;
    JobContext& ctx_;
    std::string password_;
    bool havePassword_ = false;
    std::vector<std::string> extraPasswords_; // further passwords that opened some entry
    bool passwordsDeclined_ = false;          // the user cancelled a password question
    std::mutex passwordMutex_;
};

} // namespace zip::reader
