#pragma once
// The calls of Linux that a few engine cases make themselves (modes, times of links, pipes,
// descriptor checks, the user the test runs as). On Windows each stands in as failing, and the
// case that needs one is skipped first with PROJECT1_NEEDS_POSIX, which says what it needs.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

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
// Sets the modification time of p itself (a link's own time, not its target's).
inline bool SetMtime(const std::filesystem::path& p, std::int64_t seconds) {
    const timeval tv[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    return ::lutimes(p.c_str(), tv) == 0;
}
inline bool MakeFifo(const std::filesystem::path& p) {
    return ::mkfifo(p.c_str(), 0644) == 0;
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

#else

inline bool RunningAsRoot() {
    return false;
}
inline bool SetMtime(const std::filesystem::path&, std::int64_t) {
    return false;
}
inline bool MakeFifo(const std::filesystem::path&) {
    return false;
}
inline bool DescriptorIsOpen(int) {
    return false;
}
inline long PeakResidentKiB() {
    return -1;
}

#endif

} // namespace support

#ifdef _WIN32
#define PROJECT1_NEEDS_POSIX(what) GTEST_SKIP() << "needs " << (what) << ", which is Linux only"
#else
#define PROJECT1_NEEDS_POSIX(what) static_cast<void>(what)
#endif
