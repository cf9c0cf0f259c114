#include "platform/core/exceptions.h"

#include <cstring>

namespace core {

Exception::Exception(QString message, std::shared_ptr<const Exception> inner)
    : message_(std::move(message)), inner_(std::move(inner)), utf8_(message_.toStdString()) {}

Exception::~Exception() = default;

const Exception& Exception::GetBaseException() const noexcept {
    const Exception* e = this;
    while (e->inner_)
        e = e->inner_.get();
    return *e;
}

std::shared_ptr<const Exception> Exception::clone() const {
    return std::make_shared<Exception>(*this);
}

std::shared_ptr<const Exception> EAbort::clone() const { return std::make_shared<EAbort>(*this); }

EInOutError::EInOutError(QString message, int errorCode)
    : Exception(std::move(message)), errorCode_(errorCode) {}

std::shared_ptr<const Exception> EInOutError::clone() const {
    return std::make_shared<EInOutError>(*this);
}

QString SystemErrorMessage(int errorCode) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be in buffer.
    const char* text = strerror_r(errorCode, buffer, sizeof buffer);
    return QString::fromLocal8Bit(text);
}

} // namespace core
