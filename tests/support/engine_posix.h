#pragma once
// More of what only a POSIX system gives an engine suite, beside posix_only.h: the user the suite
// runs as, a FIFO at a path, a link's own time, whether a descriptor is open, the peak resident
// memory, the space a file takes. On Windows each stands in as failing or unknown; a case that
// needs one says PROJECT1_POSIX_ONLY first.

#include "engine/posix_only.h"

#include <cstdint>
#include <filesystem>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace support {

#ifndef _WIN32

inline bool RunningAsRoot() {
    return ::geteuid() == 0;
}
inline bool MakeFifo(const std::filesystem::path& p) {
    return enginetest::MakeFifo(p.string());
}
// Sets the modification time of p itself (a link's own time, not its target's).
inline bool SetMtime(const std::filesystem::path& p, std::int64_t seconds) {
    const timeval tv[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    return ::lutimes(p.c_str(), tv) == 0;
}
inline bool DescriptorIsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}
// The most memory the process has held resident so far, in KiB.
inline long PeakResidentKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}
// The bytes the file system holds for the file (less than its size where it has holes); -1 when
// it cannot be seen.
inline std::int64_t AllocatedBytes(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? std::int64_t(st.st_blocks) * 512 : -1;
}

#else

inline bool RunningAsRoot() {
    return false;
}
inline bool MakeFifo(const std::filesystem::path&) {
    return false;
}
inline bool SetMtime(const std::filesystem::path&, std::int64_t) {
    return false;
}
inline bool DescriptorIsOpen(int) {
    return false;
}
inline long PeakResidentKiB() {
    return -1;
}
inline std::int64_t AllocatedBytes(const std::filesystem::path&) {
    return -1;
}

#endif

} // namespace support
