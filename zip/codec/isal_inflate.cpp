#include "zip/codec/isal_inflate.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>

namespace zip {

IsalInflate::IsalInflate() : state_(std::make_unique<inflate_state>()) {
    Reset();
}

IsalInflate::~IsalInflate() = default;

void IsalInflate::Reset(const std::uint8_t* dictionary, std::size_t size) {
    isal_inflate_init(state_.get());
    // Raw deflate, with the gzip CRC of the output kept up to date and no trailer expected.
    state_->crc_flag = ISAL_GZIP_NO_HDR;
    if (size > kWindow) {
        dictionary += size - kWindow;
        size = kWindow;
    }
    if (size > 0 && isal_inflate_set_dict(state_.get(), const_cast<std::uint8_t*>(dictionary),
                                          std::uint32_t(size)) != COMP_OK)
        throw std::logic_error("isal_inflate_set_dict");
}

IsalInflate::Step IsalInflate::Decode(const std::uint8_t* input, std::size_t inputSize,
                                      std::uint8_t* output, std::size_t outputSize) {
    // ISA-L counts in 32 bits: larger buffers are taken in pieces.
    constexpr std::size_t kMaxPiece = std::numeric_limits<std::uint32_t>::max() / 2;
    inflate_state& s = *state_;
    Step step;
    for (;;) {
        if (s.block_state == ISAL_BLOCK_FINISH) {
            step.finished = true;
            return step;
        }
        const std::size_t inPiece = std::min(inputSize - step.consumed, kMaxPiece);
        const std::size_t outPiece = std::min(outputSize - step.produced, kMaxPiece);
        // Between blocks with no input and nothing held back, a call would start on the next
        // block's header and leave that state behind: there is nothing to do.
        if (outPiece == 0 || (inPiece == 0 && s.block_state == ISAL_BLOCK_NEW_HDR && Drained()))
            return step;
        s.next_in = const_cast<std::uint8_t*>(input + step.consumed);
        s.avail_in = std::uint32_t(inPiece);
        s.next_out = output + step.produced;
        s.avail_out = std::uint32_t(outPiece);
        const int rc = isal_inflate(&s);
        const std::size_t took = inPiece - s.avail_in;
        const std::size_t gave = outPiece - s.avail_out;
        step.consumed += took;
        step.produced += gave;
        switch (rc) {
        case ISAL_DECOMP_OK:
            break;
        case ISAL_INVALID_LOOKBACK:
            throw InflateError(InflateError::Kind::ReachesBack, "invalid distance");
        case ISAL_INVALID_SYMBOL:
            throw InflateError(InflateError::Kind::Malformed, "invalid symbol");
        default:
            throw InflateError(InflateError::Kind::Malformed, "invalid block");
        }
        if (took == 0 && gave == 0) {
            step.finished = s.block_state == ISAL_BLOCK_FINISH;
            return step;
        }
    }
}

bool IsalInflate::Drained() const {
    const inflate_state& s = *state_;
    return s.tmp_out_valid == s.tmp_out_processed && s.write_overflow_len == 0 &&
           s.copy_overflow_length == 0;
}

bool IsalInflate::AtBlockBoundary() const {
    const inflate_state& s = *state_;
    // ISA-L may already have moved on to the next header when the input ran out there; with no
    // bit of it taken (none buffered, none set aside), that is still the boundary.
    const bool betweenBlocks =
        s.block_state == ISAL_BLOCK_NEW_HDR || s.block_state == ISAL_BLOCK_HDR;
    return s.avail_in == 0 && betweenBlocks && s.read_in_length == 0 && s.tmp_in_size == 0 &&
           s.bfinal == 0 && Drained();
}

std::uint32_t IsalInflate::Crc() const {
    return state_->crc;
}

} // namespace zip
