#pragma once
// DOS dates and times, which ZIP records in local time.

#include <cstdint>
#include <optional>

namespace zip {

// Reads the system's zone once (os::PrepareLocalTime), so that time conversions on worker threads
// do not read it again. Called first in main(), before any thread starts, and by every job.
// Idempotent.
void PrepareTimeZone();

// DOS date (high half) and time (low half) of the local time, seconds rounded down to even ones;
// 1980-01-01 00:00:00 for earlier times, 2107-12-31 23:59:58 for later ones.
std::uint32_t DosDateTime(std::int64_t mtime);

// Seconds since the epoch for a DOS date and time taken as local time; nullopt when invalid.
std::optional<std::int64_t> DosTimeToUnix(std::uint16_t date, std::uint16_t time);

} // namespace zip
