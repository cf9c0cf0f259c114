#pragma once
// Answers password questions from a fixed list: a wrong password first, then the right ones of the
// archives made for the fuzz seeds and fixtures, then a refusal. Shared by the archive fuzzer and
// the suite that replays what it found, so a replayed input meets the same answers.

#include "zip/job_context.h"

#include <QString>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>

class ListedPasswordsContext : public zip::JobContext {
public:
    std::optional<std::string> AskPassword(const std::string&, bool) override {
        static const char* const answers[] = {"wrong",  "password",  "12345678",
                                              "secret", "foofoofoo", "1234"};
        if (asked_ >= std::size(answers))
            return std::nullopt;
        return std::string(answers[asked_++]);
    }

private:
    std::size_t asked_ = 0;
};
