#pragma once
// Reads of a file served from a window of it, for records that come a few bytes at a time and in
// order: one read of the disk brings the next megabyte.

#include "zip/io/exact_io.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zip {

class WindowedReader {
public:
    // Reads the first size bytes of file; a failed read leaves its errno in errors, which readers
    // of the same file may share.
    WindowedReader(os::HandleRef file, std::uint64_t size, ReadErrorRecord& errors)
        : file_(file), size_(size), errors_(errors) {}

    // Exactly n bytes at offset; false when they lie beyond size or a read fails.
    bool Read(std::uint64_t offset, void* out, std::size_t n);

private:
    static constexpr std::size_t kWindow = 1u << 20;

    bool ReadFile(std::uint64_t offset, void* out, std::size_t n);

    os::HandleRef file_;
    std::uint64_t size_;
    ReadErrorRecord& errors_;
    std::uint64_t start_ = 0;
    std::vector<std::uint8_t> window_;
};

} // namespace zip
