#include "zip/format/dos_time.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace zip {

void PrepareTimeZone() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!std::getenv("TZ"))
            ::setenv("TZ", ::access("/etc/localtime", R_OK) == 0 ? ":/etc/localtime" : "UTC0", 1);
        ::tzset();
    });
}

std::uint32_t DosDateTime(std::int64_t mtime) {
    const time_t t = static_cast<time_t>(mtime);
    std::tm tm{};
    if (!::localtime_r(&t, &tm) || tm.tm_year < 80)
        return (1u << 5 | 1u) << 16; // 1980-01-01 00:00
    if (tm.tm_year > 207)
        return ((127u << 9 | 12u << 5 | 31u) << 16) | (23u << 11 | 59u << 5 | 29u);
    const std::uint32_t date =
        static_cast<std::uint32_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    const std::uint32_t time =
        static_cast<std::uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    return date << 16 | time;
}

std::optional<std::int64_t> DosTimeToUnix(std::uint16_t date, std::uint16_t time) {
    std::tm tm{};
    tm.tm_year = ((date >> 9) & 0x7f) + 80;
    tm.tm_mon = ((date >> 5) & 0x0f) - 1;
    tm.tm_mday = date & 0x1f;
    tm.tm_hour = (time >> 11) & 0x1f;
    tm.tm_min = (time >> 5) & 0x3f;
    tm.tm_sec = (time & 0x1f) * 2;
    tm.tm_isdst = -1;
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 59)
        return std::nullopt;
    const std::time_t t = std::mktime(&tm);
    if (t == std::time_t(-1))
        return std::nullopt;
    return std::int64_t(t);
}

} // namespace zip
