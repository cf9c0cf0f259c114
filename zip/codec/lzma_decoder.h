#pragma once
// LZMA (ZIP method 14) and XZ (method 95) through liblzma. Both formats declare their dictionary
// in their header, and liblzma allocates what is declared: a few hostile bytes could ask for
// 4 GiB, and an honest archive made with a huge dictionary could fail for want of memory. No
// match reaches back further than what was decoded before it, so a dictionary as big as the
// entry's uncompressed size decodes the same; both decoders use no more than that.

#include "zip/codec/stream_decoder.h"

#include <cstdint>
#include <memory>

namespace zip {

struct LzmaStream; // liblzma's stream

// ZIP's LZMA: version (2 bytes), properties size (2 bytes, 5), lc/lp/pb, dictionary size (LE32),
// then a raw LZMA1 stream that ends with an end marker, or without one at the uncompressed size.
class LzmaDecoder {
public:
    LzmaDecoder(std::uint64_t uncompressedSize, bool endMarker);
    ~LzmaDecoder();
    LzmaDecoder(const LzmaDecoder&) = delete;
    LzmaDecoder& operator=(const LzmaDecoder&) = delete;

    // See DecodeStep. Throws StreamError on damaged data, and again on every later call.
    DecodeStep Decode(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                      std::size_t outputSize);

    static constexpr std::size_t kHeaderSize = 9;

private:
    void Start();

    std::uint64_t uncompressedSize_;
    bool endMarker_;
    std::uint8_t header_[kHeaderSize] = {};
    std::size_t headerHave_ = 0;
    std::unique_ptr<LzmaStream> stream_;
    bool started_ = false, finished_ = false;
    const char* failed_ = nullptr;
    StreamError::Kind failedKind_ = StreamError::Kind::Corrupt;
};

// The .xz streams of an entry: one, or several joined with their padding (as xz -d reads a file
// of them); the data ends after the last one, at the entry's end. The first block's header is
// held back until it is whole and its LZMA2 dictionary lowered to the entry's size; later blocks
// and streams (rare, and each declaring the same dictionary in honest streams) are bounded by
// liblzma's memory limit instead.
class XzDecoder {
public:
    explicit XzDecoder(std::uint64_t uncompressedSize);
    ~XzDecoder();
    XzDecoder(const XzDecoder&) = delete;
    XzDecoder& operator=(const XzDecoder&) = delete;

    // See DecodeStep. Throws StreamError on damaged data, and again on every later call.
    DecodeStep Decode(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                      std::size_t outputSize);

private:
    std::uint64_t dictionaryCap_;
    // The stream header (12 bytes) and the first block's header (at most 1024).
    std::uint8_t head_[12 + 1024] = {};
    std::size_t headHave_ = 0, headNeed_ = 13, headSent_ = 0;
    bool headWhole_ = false;
    std::unique_ptr<LzmaStream> stream_;
    bool finished_ = false;
    bool inputEnded_ = false; // a call without input came: liblzma is told to finish
    const char* failed_ = nullptr;
    StreamError::Kind failedKind_ = StreamError::Kind::Corrupt;
};

// Lowers the LZMA2 dictionary that the first block header of an .xz stream declares to the
// smallest one at least cap, and fixes the header's CRC. p holds the stream header and the whole
// first block header; anything else is left as it is. False, with nothing changed, when the
// header's CRC is wrong: the header is damaged.
bool CapXzDictionary(std::uint8_t* p, std::size_t n, std::uint64_t cap);

} // namespace zip
