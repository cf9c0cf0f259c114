#include "zip/io/windowed_reader.h"

#include <algorithm>
#include <cstring>

namespace zip {

bool WindowedReader::Read(std::uint64_t offset, void* out, std::size_t n) {
    if (offset > size_ || n > size_ - offset)
        return false;
    if (n == 0)
        return true;
    // A big read gains nothing from the window and would only push out what it holds.
    if (n >= kWindow / 4)
        return ReadFile(offset, out, n);
    if (offset < start_ || offset + n > start_ + window_.size()) {
        window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size_ - offset)));
        start_ = offset;
        if (!ReadFile(offset, window_.data(), window_.size())) {
            window_.clear();
            return false;
        }
    }
    std::memcpy(out, window_.data() + (offset - start_), n);
    return true;
}

bool WindowedReader::ReadFile(std::uint64_t offset, void* out, std::size_t n) {
    const ReadResult read = ReadExactlyAt(file_, offset, out, n);
    if (read.error)
        errors_.Keep(read.error);
    return read.complete;
}

} // namespace zip
