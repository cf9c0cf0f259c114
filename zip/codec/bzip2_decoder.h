#pragma once
// BZip2 (ZIP method 12) through libbz2: one stream, its blocks' CRCs checked by the library.
// Memory is bounded by the format (at most 900 kB blocks).

#include "zip/codec/stream_decoder.h"

#include <memory>

namespace zip {

class Bzip2Decoder {
public:
    Bzip2Decoder();
    ~Bzip2Decoder();
    Bzip2Decoder(const Bzip2Decoder&) = delete;
    Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

    // See DecodeStep. Throws StreamError on damaged data, and again on every later call.
    DecodeStep Decode(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                      std::size_t outputSize);

private:
    struct State; // libbz2's stream
    std::unique_ptr<State> state_;
    bool finished_ = false;
    const char* failed_ = nullptr;
};

} // namespace zip
