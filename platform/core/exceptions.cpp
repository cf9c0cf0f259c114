#include "platform/core/exceptions.h"

namespace core {

Exception::Exception(String message, std::shared_ptr<const Exception> inner)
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

std::shared_ptr<const Exception> EAbort::clone() const {
    return std::make_shared<EAbort>(*this);
}

EInOutError::EInOutError(String message, int errorCode)
    : Exception(std::move(message)), errorCode_(errorCode) {}

std::shared_ptr<const Exception> EInOutError::clone() const {
    return std::make_shared<EInOutError>(*this);
}

} // namespace core
