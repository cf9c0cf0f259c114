#pragma once
// Streaming decoder for Deflate64 (ZIP method 9): deflate with a 64 KiB window, length code 285
// carrying 16 extra bits, and distance codes 30 and 31. Bounded memory, no recursion.

#include "zip/codec/stream_decoder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace zip {

class Inflate64Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Inflate64 {
public:
    Inflate64();
    ~Inflate64();
    Inflate64(const Inflate64&) = delete;
    Inflate64& operator=(const Inflate64&) = delete;

    // finished: the final block has ended.
    using Step = DecodeStep;
    // Decodes as much as the buffers allow: returns when the input is used up, the output is full
    // or the stream has ended. Throws Inflate64Error on malformed data, and again on every later
    // call. A call that neither consumes nor produces had no input left or no room. Nothing past
    // output + produced is written, and once finished, consumed stops at the stream's last byte
    // (what follows is not taken). Output beyond what the entry declares shows as a full output
    // without finished; the caller, who knows the size, reports it.
    Step Decode(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                std::size_t outputSize);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace zip
