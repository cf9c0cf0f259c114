#pragma once
// For the fuzz targets of the deflate decodings on several cores: the input read from memory, a
// sink that holds at most kOutputCap bytes, and the check that a decoding accepts exactly what
// the judge accepted and, when it does, gives the same bytes with the right CRC.

#include "tests/fuzz/fuzz_check.h"
#include "zip/codec/chunked_inflate.h"
#include "zip/codec/isal_inflate.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace fuzzinflate {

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

// The first byte chooses the options, the rest is the stream; false when there is no first byte.
inline bool TakeSelector(const std::uint8_t*& data, std::size_t& size, std::uint8_t& selector) {
    if (size < 1)
        return false;
    selector = data[0];
    ++data;
    --size;
    return true;
}

// What the judge made of the input: whether it took it as one stream of at most kOutputCap
// bytes, and those bytes.
struct Judged {
    bool ok = false;
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kOutputCap + 1);
    std::size_t size = 0;
};

// decode(reader, sink) returns the decoding's totals; it must agree with the judge.
template <class Decode>
void CheckLikeJudge(const std::uint8_t* data, std::size_t size, const Judged& judged,
                    Decode decode) {
    Reader reader(data, size);
    Sink sink;
    bool ok = false;
    zip::InflateTotals totals;
    try {
        totals = decode(reader, sink);
        ok = true;
    } catch (const zip::InflateError&) {
    } catch (const std::length_error&) {
    }
    Check(ok == judged.ok);
    if (ok) {
        Check(totals.size == judged.size);
        Check(std::memcmp(sink.bytes.data(), judged.bytes.data(), judged.size) == 0);
        Check(totals.crc == std::uint32_t(crc32(0, judged.bytes.data(), uInt(judged.size))));
    }
}

} // namespace fuzzinflate
