// Feeds arbitrary bytes as a raw deflate stream to the parallel decoding, with the thread count,
// the piece sizes and the window chosen by the first byte, and to ISA-L's decoder in one piece.
// Both must accept the same streams and, when they do, give the same bytes with the right CRC.
#include "tests/fuzz/fuzz_check.h"
#include "zip/codec/chunked_inflate.h"
#include "zip/codec/isal_inflate.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

constexpr std::size_t kOutputCap = 1u << 20;

class Reader : public zip::SpanReader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    void ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t size) override {
        Check(offset <= size_ && size <= size_ - offset);
        std::memcpy(buffer, data_ + offset, size);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

class Sink : public zip::OffsetSink {
public:
    void WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
        if (offset > kOutputCap || size > kOutputCap - offset)
            throw std::length_error("cap");
        std::memcpy(bytes.data() + offset, data, size);
    }
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kOutputCap);
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t selector = data[0];
    ++data;
    --size;

    std::vector<std::uint8_t> whole(kOutputCap + 1);
    bool wholeOk = false;
    std::size_t wholeSize = 0;
    try {
        zip::IsalInflate decoder;
        const auto step = decoder.Decode(data, size, whole.data(), whole.size());
        wholeOk = step.finished && step.produced <= kOutputCap;
        wholeSize = step.produced;
        if (wholeOk)
            Check(decoder.Crc() == std::uint32_t(crc32(0, whole.data(), uInt(wholeSize))));
    } catch (const zip::InflateError&) {
    }

    zip::ChunkedInflateOptions o;
    o.maxHelpers = selector & 3;
    o.pieceInput = std::size_t(1) << ((selector >> 2) & 7); // 1 B to 128 B
    o.maxPieceInput = o.pieceInput * 4 + 64;
    o.maxPieceOutput = std::size_t(64) << ((selector >> 5) & 3) * 4; // 64 B to 256 KiB
    o.window = (selector & 0x80) ? 1 : 0;
    Reader reader(data, size);
    Sink sink;
    bool ok = false;
    zip::InflateTotals totals;
    try {
        totals = zip::ChunkedInflate(reader, sink, o);
        ok = true;
    } catch (const zip::InflateError&) {
    } catch (const std::length_error&) {
    }
    Check(ok == wholeOk);
    if (ok) {
        Check(totals.size == wholeSize);
        Check(std::memcmp(sink.bytes.data(), whole.data(), wholeSize) == 0);
        Check(totals.crc == std::uint32_t(crc32(0, whole.data(), uInt(wholeSize))));
    }
    return 0;
}
