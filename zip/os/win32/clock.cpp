/*
 * Converts between Unix seconds and local calendar fields with the Win32 time calls, using
 * FILETIME ticks as the link to UTC. On the way back, out-of-range fields are first brought into
 * range by plain day arithmetic. Both directions use the zone rules that Zone() caches on first
 * use.
 */
#include "zip/os/clock.h"

#include <windows.h>

#include <cstdint>
#include <limits>

namespace zip::os {

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000; // FILETIME counts 100 ns
constexpr std::int64_t kEpochOffset = 11644473600; // seconds from 1601-01-01 to 1970-01-01
constexpr std::int64_t kSecondsPerDay = 86400;

// The zone, read once: the conversions then use the same rules on every thread, as on POSIX
// where TZ is pinned. Null when the system could not say, and the calls read it themselves.
const TIME_ZONE_INFORMATION* Zone() {
    // The order of the members matters: the initialiser of valid fills zone, which must already
    // have been set up.
    static const struct Cached {
        TIME_ZONE_INFORMATION zone{};
        bool valid = ::GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID;
    } cached;
    return cached.valid ? &cached.zone : nullptr;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and back.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
    z += 719468;
    // Division truncates toward zero, so negative days are shifted first to round down.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. Day 0 gives doe 135080, and (135080 - 92 + 3
    // - 0) / 365 is 369.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

} // namespace

void PrepareLocalTime() {
    (void)Zone();
}

bool ToLocalTime(std::int64_t unixSeconds, std::tm& local) {
    // The lower bound is 1601, where FILETIME starts; the upper one keeps the multiplication below
    // from overflowing.
    if (unixSeconds < -kEpochOffset ||
        unixSeconds > std::numeric_limits<std::int64_t>::max() / kTicksPerSecond - kEpochOffset)
        return false;
    const auto ticks = std::uint64_t((unixSeconds + kEpochOffset) * kTicksPerSecond);
    const FILETIME file{DWORD(ticks), DWORD(ticks >> 32)};
    SYSTEMTIME utc, wall;
    // With a null zone the system uses its current one.
    if (!::FileTimeToSystemTime(&file, &utc) ||
        !::SystemTimeToTzSpecificLocalTime(Zone(), &utc, &wall))
        return false;
    local = std::tm{};
    local.tm_year = wall.wYear - 1900;
    local.tm_mon = wall.wMonth - 1;
    local.tm_mday = wall.wDay;
    local.tm_hour = wall.wHour;
    local.tm_min = wall.wMinute;
    local.tm_sec = wall.wSecond;
    local.tm_wday = wall.wDayOfWeek;
    local.tm_isdst = -1;
    return true;
}

std::optional<std::int64_t> FromLocalTime(const std::tm& local) {
    // Normalised first, as mktime does: the system takes only valid dates.
    std::int64_t firstYear = std::int64_t(local.tm_year) + 1900 + local.tm_mon / 12;
    // The remainder keeps the sign of tm_mon: -1 becomes 11, and the year goes back by one, which
    // is December of the year before.
    int firstMonth = local.tm_mon % 12;
    if (firstMonth < 0) {
        firstMonth += 12;
        --firstYear;
    }
    // Days and times are simply added to the first of the month, so day 0 is the last day of the
    // month before.
    const std::int64_t wall = DaysFromCivil(firstYear, firstMonth + 1, 1) * kSecondsPerDay +
                              std::int64_t(local.tm_mday - 1) * kSecondsPerDay +
                              std::int64_t(local.tm_hour) * 3600 + std::int64_t(local.tm_min) * 60 +
                              local.tm_sec;
    std::int64_t days = wall / kSecondsPerDay;
    std::int64_t rest = wall % kSecondsPerDay;
    // Rounds down for times before 1970: -1 gives day -1 and 86399 seconds, which is 1969-12-31
    // 23:59:59.
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    std::int64_t year;
    int month, day;
    CivilFromDays(days, year, month, day);
    // The years SYSTEMTIME allows; the check also keeps the cast to WORD from cutting the year.
    if (year < 1601 || year > 30827)
        return std::nullopt;
    SYSTEMTIME wallTime{};
    wallTime.wYear = WORD(year);
    wallTime.wMonth = WORD(month);
    wallTime.wDay = WORD(day);
    wallTime.wHour = WORD(rest / 3600);
    wallTime.wMinute = WORD(rest / 60 % 60);
    wallTime.wSecond = WORD(rest % 60);
    SYSTEMTIME utc;
    FILETIME file;
    if (!::TzSpecificLocalTimeToSystemTime(Zone(), &wallTime, &utc) ||
        !::SystemTimeToFileTime(&utc, &file))
        return std::nullopt;
    const std::uint64_t ticks = std::uint64_t(file.dwHighDateTime) << 32 | file.dwLowDateTime;
    return std::int64_t(ticks / kTicksPerSecond) - kEpochOffset;
}

} // namespace zip::os
