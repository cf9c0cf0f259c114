#include "zip/codec/lzma_decoder.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace zip {

struct LzmaStream {
    lzma_stream s = LZMA_STREAM_INIT;
    ~LzmaStream() { lzma_end(&s); }
};

namespace {

// liblzma's smallest dictionary.
constexpr std::uint64_t kMinDictionary = 4096;
// Later XZ blocks may use a dictionary as big as xz's largest preset (-9) even in a small entry;
// above that, no more than the entry's size needs. The rest of the decoder's state is small.
constexpr std::uint64_t kXzPresetDictionary = 64u << 20;
constexpr std::uint64_t kXzStateAllowance = 1u << 20;

// One liblzma call on what is left of the buffers; StreamError (kept in failed) on a refusal.
// LZMA_FINISH once the input has ended: joined XZ streams end only there.
void Code(lzma_stream& s, const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
          std::size_t outputSize, bool xz, DecodeStep& step, bool& finished, const char*& failed,
          StreamError::Kind& failedKind, lzma_action action = LZMA_RUN) {
    s.next_in = input;
    s.avail_in = inputSize;
    s.next_out = output;
    s.avail_out = outputSize;
    const lzma_ret result = lzma_code(&s, action);
    step.consumed += inputSize - s.avail_in;
    step.produced += outputSize - s.avail_out;
    StreamError::Kind kind = StreamError::Kind::Corrupt;
    switch (result) {
    case LZMA_OK:
    case LZMA_BUF_ERROR: // no progress: the caller sees it in the step
        return;
    case LZMA_STREAM_END:
        finished = step.finished = true;
        return;
    case LZMA_MEM_ERROR:
        throw std::bad_alloc();
    case LZMA_MEMLIMIT_ERROR:
        failed = xz ? "XZ: a block's dictionary is larger than its entry needs"
                    : "LZMA: dictionary too large";
        break;
    case LZMA_FORMAT_ERROR:
        failed = xz ? "XZ: not an XZ stream" : "LZMA: not LZMA";
        break;
    case LZMA_OPTIONS_ERROR:
        kind = StreamError::Kind::Unsupported;
        failed = xz ? "XZ: unsupported options" : "LZMA: unsupported properties";
        break;
    case LZMA_DATA_ERROR:
        failed = xz ? "XZ: damaged data" : "LZMA: damaged data";
        break;
    default:
        failed = xz ? "XZ: decoder error" : "LZMA: decoder error";
        break;
    }
    failedKind = kind;
    throw StreamError(kind, failed);
}

std::unique_ptr<LzmaStream> NewStream() {
    return std::make_unique<LzmaStream>();
}

} // namespace

LzmaDecoder::LzmaDecoder(std::uint64_t uncompressedSize, bool endMarker)
    : uncompressedSize_(uncompressedSize), endMarker_(endMarker), stream_(NewStream()) {}

LzmaDecoder::~LzmaDecoder() = default;

void LzmaDecoder::Start() {
    started_ = true;
    if (header_[2] != 5 || header_[3] != 0) {
        failed_ = "LZMA: properties size is not 5";
        throw StreamError(failedKind_, failed_);
    }
    unsigned props = header_[4];
    if (props >= 9 * 5 * 5) {
        failed_ = "LZMA: invalid properties";
        throw StreamError(failedKind_, failed_);
    }
    lzma_options_lzma options{};
    options.lc = props % 9;
    props /= 9;
    options.lp = props % 5;
    options.pb = props / 5;
    const std::uint32_t declared = std::uint32_t(header_[5]) | std::uint32_t(header_[6]) << 8 |
                                   std::uint32_t(header_[7]) << 16 |
                                   std::uint32_t(header_[8]) << 24;
    options.dict_size = std::uint32_t(
        std::min<std::uint64_t>(declared, std::max(uncompressedSize_, kMinDictionary)));
    // With the marker the stream says where it ends; without, it ends at the entry's size (a
    // marker there is taken too).
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(options, endMarker_ ? UINT64_MAX : uncompressedSize_);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret result = lzma_raw_decoder(&stream_->s, filters);
    if (result == LZMA_MEM_ERROR)
        throw std::bad_alloc();
    if (result != LZMA_OK) {
        failedKind_ = StreamError::Kind::Unsupported;
        failed_ = "LZMA: unsupported properties";
        throw StreamError(failedKind_, failed_);
    }
}

DecodeStep LzmaDecoder::Decode(const std::uint8_t* input, std::size_t inputSize,
                               std::uint8_t* output, std::size_t outputSize) {
    if (failed_)
        throw StreamError(failedKind_, failed_);
    DecodeStep step;
    if (finished_) {
        step.finished = true;
        return step;
    }
    if (!started_) {
        const std::size_t n = std::min(kHeaderSize - headerHave_, inputSize);
        if (n > 0)
            std::memcpy(header_ + headerHave_, input, n);
        headerHave_ += n;
        step.consumed = n;
        if (headerHave_ < kHeaderSize)
            return step;
        Start();
    }
    Code(stream_->s, input + step.consumed, inputSize - step.consumed, output, outputSize, false,
         step, finished_, failed_, failedKind_);
    return step;
}

XzDecoder::XzDecoder(std::uint64_t uncompressedSize)
    : dictionaryCap_(std::clamp<std::uint64_t>(uncompressedSize, kMinDictionary, 0xffffffffu)),
      stream_(NewStream()) {
    // The first block's dictionary is lowered to at least the cap, at most half as much again.
    const std::uint64_t dictionaries =
        std::max(kXzPresetDictionary, std::min<std::uint64_t>(dictionaryCap_ * 2, 0xffffffffu));
    // Streams joined one after another, with padding between them, are one entry's data, as
    // xz -d reads a file of them.
    const lzma_ret result =
        lzma_stream_decoder(&stream_->s, dictionaries + kXzStateAllowance, LZMA_CONCATENATED);
    if (result == LZMA_MEM_ERROR)
        throw std::bad_alloc();
    if (result != LZMA_OK)
        throw StreamError(StreamError::Kind::Corrupt, "XZ: decoder error");
}

XzDecoder::~XzDecoder() = default;

DecodeStep XzDecoder::Decode(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                             std::size_t outputSize) {
    if (failed_)
        throw StreamError(failedKind_, failed_);
    DecodeStep step;
    if (finished_) {
        step.finished = true;
        return step;
    }
    static const std::uint8_t magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0};
    while (!headWhole_) {
        const std::size_t n = std::min(headNeed_ - headHave_, inputSize - step.consumed);
        if (n > 0)
            std::memcpy(head_ + headHave_, input + step.consumed, n);
        headHave_ += n;
        step.consumed += n;
        if (headHave_ < headNeed_)
            return step;
        if (headNeed_ == 13 && std::memcmp(head_, magic, 6) == 0 && head_[12] != 0)
            headNeed_ = 12 + (std::size_t(head_[12]) + 1) * 4; // the first block's header
        else
            headWhole_ = true;
        if (headWhole_ && !CapXzDictionary(head_, headHave_, dictionaryCap_)) {
            failed_ = "XZ: damaged block header";
            throw StreamError(failedKind_, failed_);
        }
    }
    if (headSent_ < headHave_) {
        DecodeStep held;
        Code(stream_->s, head_ + headSent_, headHave_ - headSent_, output, outputSize, true, held,
             finished_, failed_, failedKind_);
        headSent_ += held.consumed;
        step.produced = held.produced;
        step.finished = held.finished;
        if (headSent_ < headHave_ || step.finished)
            return step;
    }
    inputEnded_ = inputEnded_ || inputSize == 0;
    Code(stream_->s, input + step.consumed, inputSize - step.consumed, output + step.produced,
         outputSize - step.produced, true, step, finished_, failed_, failedKind_,
         inputEnded_ ? LZMA_FINISH : LZMA_RUN);
    return step;
}

bool CapXzDictionary(std::uint8_t* p, std::size_t n, std::uint64_t cap) {
    // Stream header (12 bytes), then the first block header: its size, its flags, optional
    // sizes, the filters (id, properties size, properties), padding, CRC32 of the header.
    static const std::uint8_t magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0};
    if (n < 13 || std::memcmp(p, magic, 6) != 0 || p[12] == 0)
        return true;
    std::uint8_t* header = p + 12;
    const std::size_t headerSize = (std::size_t(header[0]) + 1) * 4;
    if (n - 12 < headerSize)
        return true;
    // The CRC written below would vouch for whatever the header holds: a damaged one must fail
    // here, as it would have failed in liblzma.
    const std::uint32_t stored =
        std::uint32_t(header[headerSize - 4]) | std::uint32_t(header[headerSize - 3]) << 8 |
        std::uint32_t(header[headerSize - 2]) << 16 | std::uint32_t(header[headerSize - 1]) << 24;
    if (lzma_crc32(header, headerSize - 4, 0) != stored)
        return false;
    auto varint = [&](std::size_t& at, std::uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 63 && at < headerSize - 4; shift += 7) {
            const std::uint8_t b = header[at++];
            value |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80))
                return true;
        }
        return false;
    };
    std::size_t at = 2;
    std::uint64_t ignored = 0;
    const std::uint8_t flags = header[1];
    if ((flags & 0x40) && !varint(at, ignored))
        return true;
    if ((flags & 0x80) && !varint(at, ignored))
        return true;
    bool changed = false;
    for (int filter = 0; filter <= (flags & 3); ++filter) {
        std::uint64_t id = 0, size = 0;
        if (!varint(at, id) || !varint(at, size) || size > headerSize - 4 - at)
            return true;
        if (id == LZMA_FILTER_LZMA2 && size == 1 && header[at] <= 40) {
            // 2 or 3 times a power of two, 4 KiB and up; 40 means 4 GiB - 1.
            auto dictionary = [](std::uint8_t b) {
                return b == 40 ? 0xffffffffull : std::uint64_t(2 | (b & 1)) << (b / 2 + 11);
            };
            std::uint8_t b = header[at];
            while (b > 0 && dictionary(std::uint8_t(b - 1)) >= cap)
                --b;
            if (b != header[at]) {
                header[at] = b;
                changed = true;
            }
        }
        at += std::size_t(size);
    }
    if (changed) {
        const std::uint32_t crc = lzma_crc32(header, headerSize - 4, 0);
        for (int i = 0; i < 4; ++i)
            header[headerSize - 4 + i] = std::uint8_t(crc >> (8 * i));
    }
    return true;
}

} // namespace zip
