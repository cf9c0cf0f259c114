// Feeds arbitrary bytes to the central-directory reader as a whole file: it must return a
// directory or nothing, never read outside the file, and every entry it yields must point
// inside the file; the local header of each entry is read too.
#include "tests/fuzz/fuzz_check.h"
#include "zip/format/directory.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const zip::ReadAt read = [&](std::uint64_t offset, void* buffer, std::size_t n) {
        if (offset > size || size - offset < n)
            return false;
        std::memcpy(buffer, data + offset, n);
        return true;
    };
    const auto directory = zip::ParseZipDirectory(read, size);
    if (!directory)
        return 0;
    Check(directory->centralDirectoryStart <= size);
    Check(directory->prefix <= directory->centralDirectoryStart);
    for (const zip::ZipEntry& entry : directory->entries) {
        Check(entry.localHeaderOffset <= directory->centralDirectoryStart);
        if (const auto local = zip::ReadLocalHeader(read, size, entry))
            Check(local->dataOffset <= size);
    }
    return 0;
}
