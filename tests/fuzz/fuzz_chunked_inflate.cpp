// Feeds arbitrary bytes as a raw deflate stream to the parallel decoding, with the thread count,
// the piece sizes and the window chosen by the first byte, and to ISA-L's decoder in one piece.
// Both must accept the same streams and, when they do, give the same bytes with the right CRC.
#include "tests/fuzz/fuzz_inflate.h"
#include "zip/codec/chunked_inflate.h"
#include "zip/codec/isal_inflate.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t selector = 0;
    if (!fuzzinflate::TakeSelector(data, size, selector))
        return 0;

    fuzzinflate::Judged judged;
    try {
        zip::IsalInflate decoder;
        const auto step = decoder.Decode(data, size, judged.bytes.data(), judged.bytes.size());
        judged.ok = step.finished && step.produced <= fuzzinflate::kOutputCap;
        judged.size = step.produced;
        if (judged.ok)
            Check(decoder.Crc() == std::uint32_t(crc32(0, judged.bytes.data(), uInt(judged.size))));
    } catch (const zip::InflateError&) {
    }

    zip::ChunkedInflateOptions o;
    o.maxHelpers = selector & 3;
    o.pieceInput = std::size_t(1) << ((selector >> 2) & 7); // 1 B to 128 B
    o.maxPieceInput = o.pieceInput * 4 + 64;
    o.maxPieceOutput = std::size_t(64) << ((selector >> 5) & 3) * 4; // 64 B to 256 KiB
    o.window = (selector & 0x80) ? 1 : 0;
    fuzzinflate::CheckLikeJudge(
        data, size, judged, [&](auto& in, auto& out) { return zip::ChunkedInflate(in, out, o); });
    return 0;
}
