#pragma once
// What the decoder of an entry's method will allocate, judged from the head of its stream before
// anything is allocated, so that it can be reserved from the memory budget (memory_budget.h):
// LZMA's dictionary from its properties, XZ's from the first block's filters, zstd's window from
// its frame header, bzip2's blocks from their size digit, PPMd's model from its two header
// bytes. Each figure is what that decoder allocates for the entry, with the caps it applies
// (a dictionary no bigger than the entry needs). A head too short or damaged gives the most the
// decoder could allocate for it; the decoder itself then says what is wrong.

#include "zip/format/directory.h"

#include <cstddef>
#include <cstdint>

namespace zip {

// Enough for every method: XZ's stream header (12 bytes) and first block header (at most 1024).
constexpr std::size_t kDecoderHeadSize = 12 + 1024;

// head: the first n bytes of the entry's (decrypted) data, n = min(kDecoderHeadSize, its size).
// 0 for the methods whose decoders' memory is small and fixed (stored, deflate, Deflate64).
std::uint64_t DecoderMemoryNeed(const EntryRecord& entry, const std::uint8_t* head, std::size_t n);

} // namespace zip
