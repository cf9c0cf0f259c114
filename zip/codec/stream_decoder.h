#pragma once
// What every streaming decoder of a method offers, so that one loop (EntryDecoder::Stream) reads
// the entry's data into any of them: a call takes what it can of the input, writes at most the
// output it is given and says whether the stream has ended. The loop is a template over the
// decoder, so a call costs no more than the decoder's own work on a chunk.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace zip {

struct DecodeStep {
    std::size_t consumed = 0; // input bytes taken
    std::size_t produced = 0; // output bytes written, never more than asked for
    bool finished = false;    // the stream has ended; what follows it is not taken
};

// A call that neither consumes nor produces had no input left or no room: with input left the
// stream has stalled, without any the data ended too early. Both are the caller's to judge.
// A call with no input at all says that the input has ended (the caller makes one only then,
// and gives no input after it): a method whose data may hold several frames or streams in a row
// (zstd, XZ) finishes there when the last one is whole.
// A stream decoder is a class with DecodeStep Decode(const uint8_t* input, size_t inputSize,
// uint8_t* output, size_t outputSize). (A trait, not a concept: moc reads these headers.)
template <class D>
constexpr bool kIsStreamDecoder =
    std::is_same_v<decltype(std::declval<D&>().Decode(std::declval<const std::uint8_t*>(),
                                                      std::size_t(), std::declval<std::uint8_t*>(),
                                                      std::size_t())),
                   DecodeStep>;

// Data a method's library refuses; what() is the library's words, prefixed with the method.
class StreamError : public std::runtime_error {
public:
    enum class Kind {
        Corrupt,     // not a stream of the method, or damaged
        Unsupported, // a valid stream asking for a feature the library lacks
    };
    StreamError(Kind kind, const std::string& detail) : std::runtime_error(detail), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

} // namespace zip
