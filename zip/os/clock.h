#pragma once
// Local time, as the system's zone gives it: ZIP records its DOS times in local time.

#include <cstdint>
#include <ctime>
#include <optional>

namespace zip::os {

// Reads the system's zone once, so that the conversions below on worker threads neither read it
// again nor race over it. Called first in main(), before any thread starts, and by every job;
// idempotent. A zone set for the process before the first call (TZ on POSIX) is kept.
void PrepareLocalTime();

// The local time of seconds since the epoch in std::tm's fields (tm_year counted from 1900,
// tm_mon from 0); false where the system cannot say. Filled in place, as localtime_r does: this
// runs for every entry written, and a copy into a struct of our own cost a fifth of its time.
bool ToLocalTime(std::int64_t unixSeconds, std::tm& local);

// Seconds since the epoch of the local time in tm_year, tm_mon, tm_mday, tm_hour, tm_min and
// tm_sec, daylight saving time found from the zone's rules; a field past its range counts on
// into the next (a day past the end of its month is in the next month), as mktime does.
// nullopt where the system cannot say.
std::optional<std::int64_t> FromLocalTime(const std::tm& local);

} // namespace zip::os
