// Feeds arbitrary bytes as a raw deflate stream to the decoding of one stream in chunks found by
// their block starts, with the helpers, the chunk size, the chunk buffer and the window chosen by
// the first byte, and to zlib in one piece. Both must accept the same streams and, when they do,
// give the same bytes with the right CRC.
#include "tests/fuzz/fuzz_inflate.h"
#include "zip/codec/parallel_inflate.h"
#include "zip/memory_budget.h"
#include "zip/worker_pool.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t selector = 0;
    if (!fuzzinflate::TakeSelector(data, size, selector))
        return 0;

    fuzzinflate::Judged judged;
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<std::uint8_t*>(data);
    z.avail_in = uInt(size);
    z.next_out = judged.bytes.data();
    z.avail_out = uInt(judged.bytes.size());
    judged.ok = inflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out <= fuzzinflate::kOutputCap;
    judged.size = z.total_out;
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
    fuzzinflate::CheckLikeJudge(
        data, size, judged, [&](auto& in, auto& out) { return zip::ParallelInflate(in, out, o); });
    return 0;
}
