#include "zip/format/dos_time.h"

#include "zip/os/clock.h"

namespace zip {

namespace {

constexpr std::uint32_t kEarliest = (1u << 5 | 1u) << 16; // 1980-01-01 00:00:00
constexpr std::uint32_t kLatest =
    ((127u << 9 | 12u << 5 | 31u) << 16) | (23u << 11 | 59u << 5 | 29u); // 2107-12-31 23:59:58

// Two days inside 1980-01-01 and 2108-01-01 UTC: past these every zone's local time is out of
// the DOS range, so the system is not asked (nor handed a time it cannot represent).
constexpr std::int64_t kBeforeAnyZone = 315532800 - 2 * 86400;
constexpr std::int64_t kAfterAnyZone = 4354819200 + 2 * 86400;

} // namespace

void PrepareTimeZone() {
    os::PrepareLocalTime();
}

std::uint32_t DosDateTime(std::int64_t mtime) {
    if (mtime < kBeforeAnyZone)
        return kEarliest;
    if (mtime > kAfterAnyZone)
        return kLatest;
    std::tm tm{};
    if (!os::ToLocalTime(mtime, tm) || tm.tm_year < 80)
        return kEarliest;
    if (tm.tm_year > 207)
        return kLatest;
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
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 59)
        return std::nullopt;
    return os::FromLocalTime(tm);
}

} // namespace zip
