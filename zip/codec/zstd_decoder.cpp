#include "zip/codec/zstd_decoder.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <new>

namespace zip {

ZstdDecoder::ZstdDecoder(std::uint64_t uncompressedSize) : context_(ZSTD_createDCtx()) {
    if (!context_)
        throw std::bad_alloc();
    // zstd's default limit (without --long or --memory): 128 MiB.
    constexpr int kDefaultWindowLog = 27;
    const int maxWindowLog = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound;
    int windowLog = kDefaultWindowLog;
    while (windowLog < maxWindowLog && (std::uint64_t(1) << windowLog) < uncompressedSize)
        ++windowLog;
    const std::size_t result = ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, windowLog);
    if (ZSTD_isError(result)) {
        ZSTD_freeDCtx(context_);
        throw StreamError(StreamError::Kind::Corrupt,
                          std::string("zstd: ").append(ZSTD_getErrorName(result)));
    }
}

ZstdDecoder::~ZstdDecoder() {
    ZSTD_freeDCtx(context_);
}

DecodeStep ZstdDecoder::Decode(const std::uint8_t* input, std::size_t inputSize,
                               std::uint8_t* output, std::size_t outputSize) {
    if (!failed_.empty())
        throw StreamError(StreamError::Kind::Corrupt, failed_);
    DecodeStep step;
    // No input after a whole frame: the entry's data ends there, between frames.
    if (finished_ || (atFrameEnd_ && inputSize == 0)) {
        finished_ = step.finished = true;
        return step;
    }
    ZSTD_inBuffer in{input, inputSize, 0};
    ZSTD_outBuffer out{output, outputSize, 0};
    const std::size_t result = ZSTD_decompressStream(context_, &out, &in);
    step.consumed = in.pos;
    step.produced = out.pos;
    if (ZSTD_isError(result)) {
        if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation)
            throw std::bad_alloc();
        failed_ = std::string("zstd: ").append(ZSTD_getErrorName(result));
        throw StreamError(StreamError::Kind::Corrupt, failed_);
    }
    // 0: a frame (a skippable one too) has ended and all of it has been written out; the
    // library starts the next one on the next call, as zstd -d does with joined frames.
    atFrameEnd_ = result == 0;
    return step;
}

} // namespace zip
