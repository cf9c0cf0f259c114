#pragma once
// A source file as a worker reads it: every read checked against what the walk saw of the file.

#include "zip/write/source_walk.h"

#include <cstddef>
#include <cstdint>

namespace zip::writer {

// Reads length bytes at offset and checks the file afterwards. Throws EntryFailure when the file
// cannot be read, is no longer what the walk saw, or is shorter than the walk saw.
void ReadChecked(const SourceFile& e, std::uint64_t offset, std::uint8_t* out, std::size_t length);

} // namespace zip::writer
