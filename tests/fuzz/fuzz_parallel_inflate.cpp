// Feeds arbitrary bytes as a raw deflate stream to the decoding of one stream in chunks found by
// their block starts, with the helpers, the chunk size, the chunk buffer and the window chosen by
// the first byte, and to zlib in one piece. Both must accept the same streams and, when they do,
// give the same bytes with the right CRC.
#include "tests/fuzz/fuzz_check.h"
#include "zip/codec/isal_inflate.h"
#include "zip/codec/parallel_inflate.h"
#include "zip/memory_budget.h"
#include "zip/worker_pool.h"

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
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<std::uint8_t*>(data);
    z.avail_in = uInt(size);
    z.next_out = whole.data();
    z.avail_out = uInt(whole.size());
    const bool wholeOk = inflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out <= kOutputCap;
    const std::size_t wholeSize = z.total_out;
    inflateEnd(&z);

    static zip::WorkerPool pool(3);
    static zip::MemoryBudget budget(1u << 30, 1u << 30);
    zip::ParallelInflateOptions o;
    o.pool = &pool;
    o.budget = &budget;
    o.maxHelpers = selector & 3;
    o.chunkInput = std::size_t(16) << ((selector >> 2) & 7);            // 16 B to 2 KiB
    o.chunkOutput = std::size_t(1) << (12 + ((selector >> 5) & 3) * 3); // 4 KiB to 2 MiB
    o.window = (selector & 0x80) ? 1 : 0;
    o.leaveToHelpers = selector & 0x10;
    Reader reader(data, size);
    Sink sink;
    bool ok = false;
    zip::InflateTotals totals;
    try {
        totals = zip::ParallelInflate(reader, sink, o);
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
