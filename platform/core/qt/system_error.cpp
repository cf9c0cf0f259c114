#include "platform/core/exceptions.h"

#include <QString>
#include <cstring>

namespace core {

String SystemErrorMessage(int errorCode) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be in buffer.
    const char* text = strerror_r(errorCode, buffer, sizeof buffer);
    return QString::fromLocal8Bit(text);
}

} // namespace core
