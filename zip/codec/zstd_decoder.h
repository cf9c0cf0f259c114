#pragma once
// Zstandard (ZIP method 93) through libzstd: every frame of the entry's data, one after another,
// skippable frames included (joined files, seekable streams); the stream ends where the data
// ends, at a frame's end. A frame declares its window, which the library allocates; the window
// is bounded by what the entry's size needs, and never refused below the library's own default
// limit (128 MiB), which is what zstd's tools accept.

#include "zip/codec/stream_decoder.h"

#include <cstdint>
#include <string>

struct ZSTD_DCtx_s;

namespace zip {

class ZstdDecoder {
public:
    explicit ZstdDecoder(std::uint64_t uncompressedSize);
    ~ZstdDecoder();
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;

    // See DecodeStep. Throws StreamError on damaged data, and again on every later call.
    DecodeStep Decode(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                      std::size_t outputSize);

private:
    ZSTD_DCtx_s* context_;
    bool finished_ = false;
    bool atFrameEnd_ = false; // the last call ended a frame
    std::string failed_;
};

} // namespace zip
