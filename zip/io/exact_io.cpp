#include "zip/io/exact_io.h"

namespace zip {

ReadResult ReadExactlyAt(os::HandleRef file, std::uint64_t offset, void* buffer,
                         std::size_t size) noexcept {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const os::Result<std::size_t> got = os::ReadAt(file, offset, p, size);
        if (!got)
            return {false, got.error};
        if (got.value == 0)
            return {false, 0};
        p += got.value;
        offset += got.value;
        size -= got.value;
    }
    return {true, 0};
}

int WriteAllAt(os::HandleRef file, std::uint64_t offset, const void* data,
               std::size_t size) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const os::Result<std::size_t> n = os::WriteAt(file, offset, p, size);
        if (!n)
            return n.error;
        p += n.value;
        offset += n.value;
        size -= n.value;
    }
    return 0;
}

} // namespace zip
