#include "zip/io/exact_io.h"

#include <cerrno>
#include <sys/types.h>
#include <unistd.h>

namespace zip {

ReadResult ReadExactlyAt(int fd, std::uint64_t offset, void* buffer, std::size_t size) noexcept {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {false, errno};
        if (got == 0)
            return {false, 0};
        p += got;
        offset += static_cast<std::uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return {true, 0};
}

namespace {

// offset null: at the file's position.
int WriteAll(int fd, const std::uint64_t* offset, const void* data, std::size_t size) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t at = offset ? *offset : 0;
    while (size > 0) {
        const ssize_t n =
            offset ? ::pwrite(fd, p, size, static_cast<off_t>(at)) : ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        p += n;
        at += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace

int WriteAllAt(int fd, std::uint64_t offset, const void* data, std::size_t size) noexcept {
    return WriteAll(fd, &offset, data, size);
}

int WriteAllAtPosition(int fd, const void* data, std::size_t size) noexcept {
    return WriteAll(fd, nullptr, data, size);
}

} // namespace zip
