#pragma once
// Joining independently compressed raw deflate streams into one stream. A whole-buffer
// compressor always marks its last block final; such a stream can go before another one only
// once that mark is cleared and the stream is ended on a byte boundary, the way a sync flush
// ends it. Finding the last block means walking every block of the stream, so the walk checks
// the stream's whole structure on the way.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zip {

// Turns a complete raw deflate stream into one that continues: clears the final mark of its
// last block and appends an empty stored block, so that it ends byte-aligned. Returns false,
// leaving the data as it was, if the data is not exactly one well-formed deflate stream that
// stands for `expectedSize` bytes and refers to nothing before its own start.
bool MakeDeflateStreamContinue(std::vector<std::uint8_t>& stream, std::uint64_t expectedSize);

// Appends the bytes as stored deflate blocks; the last of them is final when `final` is set.
// The output ends byte-aligned. Nothing is appended for no bytes unless `final` is set.
void AppendStoredBlocks(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size,
                        bool final);

} // namespace zip
