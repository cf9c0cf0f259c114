#pragma once
// A job context for engine tests that ask nothing: no password is ever given, nothing is
// cancelled, problems are kept for the test to read.

#include "zip/job_context.h"

#include <optional>
#include <string>

namespace support {

class PlainContext : public zip::JobContext {
public:
    std::optional<std::string> AskPassword(const std::string&, bool) override {
        return std::nullopt;
    }
};

} // namespace support
