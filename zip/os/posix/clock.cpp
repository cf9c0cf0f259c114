/*
 * Converts between Unix seconds and local calendar fields with the C library, in a zone that is
 * fixed once for the whole process. PrepareLocalTime belongs before the first conversion, since
 * localtime_r is not required to load the zone itself.
 */
#include "zip/os/clock.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace zip::os {

void PrepareLocalTime() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Pinned, so that conversions on worker threads do not read the zone file again.
        if (!std::getenv("TZ"))
            ::setenv("TZ", ::access("/etc/localtime", R_OK) == 0 ? ":/etc/localtime" : "UTC0", 1);
        ::tzset();
    });
}

bool ToLocalTime(std::int64_t unixSeconds, std::tm& local) {
    const time_t t = static_cast<time_t>(unixSeconds);
    // A narrower time_t would cut the value, so it must survive the round trip.
    return std::int64_t(t) == unixSeconds && ::localtime_r(&t, &local);
}

std::optional<std::int64_t> FromLocalTime(const std::tm& local) {
    std::tm tm{};
    tm.tm_year = local.tm_year;
    tm.tm_mon = local.tm_mon;
    tm.tm_mday = local.tm_mday;
    tm.tm_hour = local.tm_hour;
    tm.tm_min = local.tm_min;
    tm.tm_sec = local.tm_sec;
    // Lets mktime work out whether summer time applies.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == std::time_t(-1))
        return std::nullopt;
    return std::int64_t(t);
}

} // namespace zip::os
