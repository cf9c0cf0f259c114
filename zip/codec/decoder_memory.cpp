#include "zip/codec/decoder_memory.h"

#include "zip/format/records.h"

#include <lzma.h>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameHeader, ZSTD_estimateDStreamSize
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zip {

namespace {

// The state beside the big tables: a library's stream, its small buffers.
constexpr std::uint64_t kStateAllowance = 1u << 20;
// liblzma's smallest dictionary.
constexpr std::uint64_t kMinDictionary = 4096;
// As the XZ decoder bounds later blocks (lzma_decoder.cpp): at least xz's largest preset.
constexpr std::uint64_t kXzPresetDictionary = 64u << 20;

std::uint64_t LzmaNeed(const EntryRecord& entry, const std::uint8_t* h, std::size_t n) {
    // Version (2), properties size (2), lc/lp/pb, dictionary (LE32): see LzmaDecoder.
    if (n < 9 || h[4] >= 9 * 5 * 5)
        return kStateAllowance;
    lzma_options_lzma options{};
    unsigned props = h[4];
    options.lc = props % 9;
    props /= 9;
    options.lp = props % 5;
    options.pb = props / 5;
    const std::uint32_t declared = std::uint32_t(h[5]) | std::uint32_t(h[6]) << 8 |
                                   std::uint32_t(h[7]) << 16 | std::uint32_t(h[8]) << 24;
    options.dict_size = std::uint32_t(
        std::min<std::uint64_t>(declared, std::max(entry.uncompressedSize, kMinDictionary)));
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const std::uint64_t usage = lzma_raw_decoder_memusage(filters);
    return usage == UINT64_MAX ? kStateAllowance : usage + kStateAllowance;
}

// The smallest LZMA2 dictionary (2 or 3 times a power of two, 4 KiB and up) at least cap: what
// the XZ decoder lowers a bigger one to.
std::uint64_t Lzma2DictionaryFor(std::uint64_t cap) {
    for (unsigned b = 0; b < 40; ++b) {
        const std::uint64_t d = std::uint64_t(2 | (b & 1)) << (b / 2 + 11);
        if (d >= cap)
            return d;
    }
    return 0xffffffffu;
}

std::uint64_t XzNeed(const EntryRecord& entry, const std::uint8_t* h, std::size_t n) {
    // As XzDecoder: dictionaries no bigger than the entry needs, later blocks within its limit.
    const std::uint64_t cap =
        std::clamp<std::uint64_t>(entry.uncompressedSize, kMinDictionary, 0xffffffffu);
    const std::uint64_t limit =
        std::max(kXzPresetDictionary, std::min<std::uint64_t>(cap * 2, 0xffffffffu)) +
        kStateAllowance;
    lzma_stream_flags flags{};
    if (n < LZMA_STREAM_HEADER_SIZE + 1 || lzma_stream_header_decode(&flags, h) != LZMA_OK)
        return limit;
    const std::uint8_t* header = h + LZMA_STREAM_HEADER_SIZE;
    if (header[0] == 0)
        return kStateAllowance; // no block: the index follows
    const std::size_t headerSize = lzma_block_header_size_decode(header[0]);
    if (n - LZMA_STREAM_HEADER_SIZE < headerSize)
        return limit;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = flags.check;
    block.header_size = std::uint32_t(headerSize);
    block.filters = filters;
    if (lzma_block_header_decode(&block, nullptr, header) != LZMA_OK)
        return limit;
    const std::uint64_t dictionaryCap = Lzma2DictionaryFor(cap);
    for (lzma_filter* f = filters; f->id != LZMA_VLI_UNKNOWN; ++f)
        if (f->id == LZMA_FILTER_LZMA2 && f->options) {
            auto* options = static_cast<lzma_options_lzma*>(f->options);
            options->dict_size =
                std::uint32_t(std::min<std::uint64_t>(options->dict_size, dictionaryCap));
        }
    const std::uint64_t usage = lzma_raw_decoder_memusage(filters);
    for (lzma_filter* f = filters; f->id != LZMA_VLI_UNKNOWN; ++f)
        std::free(f->options); // liblzma's default allocator is malloc
    return usage == UINT64_MAX ? limit : std::min(usage + kStateAllowance, limit);
}

std::uint64_t ZstdNeed(const std::uint8_t* h, std::size_t n) {
    // Skippable frames before the first frame are passed over where the head holds them.
    std::size_t at = 0;
    for (;;) {
        ZSTD_frameHeader frame{};
        if (at >= n || ZSTD_getFrameHeader(&frame, h + at, n - at) != 0)
            break;
        if (frame.frameType == ZSTD_skippableFrame) {
            const std::uint64_t skip = std::uint64_t(frame.headerSize) + frame.frameContentSize;
            if (skip > n - at)
                break;
            at += std::size_t(skip);
            continue;
        }
        std::uint64_t window = frame.windowSize;
        // A frame that says its size keeps no more than that of its window.
        if (frame.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN)
            window =
                std::min<std::uint64_t>(window, std::max<std::uint64_t>(frame.frameContentSize, 1));
        return ZSTD_estimateDStreamSize(std::size_t(window));
    }
    // Not a frame header, or one the head does not hold whole: what the decoder takes for its
    // default largest window (128 MiB); a frame asking for more is refused by it.
    return ZSTD_estimateDStreamSize(std::size_t(1) << 27);
}

std::uint64_t Bzip2Need(const std::uint8_t* h, std::size_t n) {
    // "BZh" and the block size in 100 kB; libbz2 keeps 4 bytes a byte of block (not "small").
    if (n < 4 || std::memcmp(h, "BZh", 3) != 0 || h[3] < '1' || h[3] > '9')
        return kStateAllowance;
    return std::uint64_t(h[3] - '0') * 100000 * 4 + kStateAllowance;
}

std::uint64_t PpmdNeed(const EntryRecord& entry, const std::uint8_t* h, std::size_t n) {
    // Order - 1 (4 bits), model size in MB - 1 (8 bits), restoration method (4 bits).
    if (n < 2)
        return kStateAllowance;
    const unsigned parameters = unsigned(h[0]) | unsigned(h[1]) << 8;
    const std::uint64_t model = (std::uint64_t((parameters >> 4) & 0xff) + 1) * (1u << 20);
    // The model is allocated whole but filled as the text is read: each byte adds at most
    // `order` contexts (12 bytes each) and a state to as many contexts, whose states, grown two
    // at a time and moved each time, take under 400 bytes a state over a context's life. A
    // small file never fills what 7-Zip's strongest setting (256 MB) allocates.
    constexpr std::uint64_t kPerByteAndOrder = 420;
    const std::uint64_t order = (parameters & 0xf) + 1;
    const std::uint64_t filled = entry.uncompressedSize > model / (order * kPerByteAndOrder)
                                     ? model
                                     : entry.uncompressedSize * order * kPerByteAndOrder + 65536;
    return std::min(model, filled) + kStateAllowance;
}

} // namespace

std::uint64_t DecoderMemoryNeed(const EntryRecord& entry, const std::uint8_t* head, std::size_t n) {
    switch (entry.method) {
    case method::kLzma:
        return LzmaNeed(entry, head, n);
    case method::kXz:
        return XzNeed(entry, head, n);
    case method::kZstd:
        return ZstdNeed(head, n);
    case method::kBzip2:
        return Bzip2Need(head, n);
    case method::kPpmd:
        return PpmdNeed(entry, head, n);
    default:
        return 0;
    }
}

} // namespace zip
