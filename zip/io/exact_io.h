#pragma once
// Reads and writes of an exact number of bytes, retried across interruptions and partial
// transfers. A read that meets the end of the file is told apart from one that fails, whose errno
// is kept.

#include "zip/os/os.h"

#include <cstddef>
#include <cstdint>

namespace zip {

// How an exact read ended: every byte read, the file ended first (error 0), or a read failed
// (error holds its errno).
struct ReadResult {
    bool complete = false;
    int error = 0;

    explicit operator bool() const noexcept { return complete; }
    bool EndedEarly() const noexcept { return !complete && error == 0; }
};

// size bytes at offset; never moves the file's position, so threads may share the file.
ReadResult ReadExactlyAt(os::HandleRef file, std::uint64_t offset, void* buffer,
                         std::size_t size) noexcept;

// Every byte at offset: 0, or the errno of the write that failed (ENOSPC for one that stored
// nothing).
int WriteAllAt(os::HandleRef file, std::uint64_t offset, const void* data,
               std::size_t size) noexcept;

// The errno of the first failed read among readers of one file that answer only "read" or "not
// read": whoever is told "not read" asks here whether the file failed or only ended early.
class ReadErrorRecord {
public:
    void Keep(int error) noexcept {
        if (error_ == 0)
            error_ = error;
    }
    int Error() const noexcept { return error_; }

private:
    int error_ = 0;
};

} // namespace zip
