#pragma once
// The seams of a decoding on several cores: the stream it reads at offsets, from several threads
// at once, and the sink it writes the output to at offsets.

#include <cstddef>
#include <cstdint>

namespace zip {

// The compressed stream, read at offsets from its start. Called from several threads at once.
class SpanReader {
public:
    virtual ~SpanReader() = default;
    virtual std::uint64_t Size() const = 0;
    // Exactly size bytes at offset (offset + size <= Size()).
    virtual void ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t size) = 0;
};

// Takes the decoded bytes at their offsets in the output, each byte once. The pieces are given
// in the output's order, to at most the decoding's writers (InflateThreads::writers) at once (so
// ranges given side by side never overlap). Throws to stop the decoding.
class OffsetSink {
public:
    virtual ~OffsetSink() = default;
    virtual void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) = 0;
};

} // namespace zip
