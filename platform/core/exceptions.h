#pragma once
// The program's error types. Failures travel as exceptions; each carries a UTF-16 message and,
// optionally, the error that caused it, so that the error report can show the innermost reason.

#include "platform/core/string.h"

#include <exception>
#include <memory>
#include <string>

namespace core {

class Exception : public std::exception {
public:
    explicit Exception(String message, std::shared_ptr<const Exception> inner = {});
    ~Exception() override;

    const String& Message() const noexcept { return message_; }
    const Exception* InnerException() const noexcept { return inner_.get(); }
    // The innermost error of the chain (this one when there is no inner error).
    const Exception& GetBaseException() const noexcept;
    const char* what() const noexcept override { return utf8_.c_str(); }

    virtual std::shared_ptr<const Exception> clone() const;

private:
    String message_;
    std::shared_ptr<const Exception> inner_;
    std::string utf8_;
};

// The silent abort: the error report shows nothing for it.
class EAbort : public Exception {
public:
    using Exception::Exception;
    std::shared_ptr<const Exception> clone() const override;
};

// A file could not be opened, written or removed: the message names the item and the reason.
class EInOutError : public Exception {
public:
    EInOutError(String message, int errorCode);
    int ErrorCode() const noexcept { return errorCode_; }
    std::shared_ptr<const Exception> clone() const override;

private:
    int errorCode_;
};

// The system's text for an error number (the errno values zip/os reports on both systems), in the
// user's language where the system has one.
String SystemErrorMessage(int errorCode);

} // namespace core
