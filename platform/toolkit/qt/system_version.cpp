/*
 * Reports the fixed version 10, 0 without asking the system.
 */
#include "platform/toolkit/system_version.h"

namespace toolkit {

SystemVersion CurrentSystemVersion() {
    return SystemVersion{10, 0};
}

} // namespace toolkit
