// Feeds arbitrary bytes to the Deflate64 decoder twice: in one piece and in small pieces of input
// and output chosen by the first two bytes. Both runs must agree, keep the progress promise of
// Decode and end in output, a stall on missing input, or Inflate64Error.
#include "tests/fuzz/fuzz_check.h"
#include "zip/codec/inflate64.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr std::size_t kOutputCap = 256 * 1024;

enum class End { Finished, Stalled, Capped, Failed };

struct Run {
    std::vector<std::uint8_t> output;
    std::size_t consumed = 0;
    End end = End::Stalled;
};

// Sizes of successive pieces: a fixed size, or varying ones from a small generator.
class Pieces {
public:
    explicit Pieces(std::uint8_t selector)
        : fixed_(selector & 0x80 ? 0 : 1 + (selector & 0x3F)), state_(selector | 1u) {}
    std::size_t Next() {
        if (fixed_)
            return fixed_;
        state_ = state_ * 1103515245u + 12345u;
        return 1 + ((state_ >> 16) % 97);
    }

private:
    std::size_t fixed_;
    std::uint32_t state_;
};

Run Decode(const std::uint8_t* data, std::size_t size, Pieces* inPieces, Pieces* outPieces) {
    Run run;
    zip::Inflate64 decoder;
    std::vector<std::uint8_t> buffer(kOutputCap);
    std::size_t produced = 0;
    try {
        for (;;) {
            const std::size_t inLeft = size - run.consumed;
            const std::size_t outLeft = kOutputCap - produced;
            if (outLeft == 0) {
                run.end = End::Capped;
                break;
            }
            const std::size_t inSize = inPieces ? std::min(inLeft, inPieces->Next()) : inLeft;
            const std::size_t outSize = outPieces ? std::min(outLeft, outPieces->Next()) : outLeft;
            const auto step =
                decoder.Decode(data + run.consumed, inSize, buffer.data() + produced, outSize);
            Check(step.consumed <= inSize && step.produced <= outSize);
            run.consumed += step.consumed;
            produced += step.produced;
            if (step.finished) {
                run.end = End::Finished;
                break;
            }
            if (step.consumed == 0 && step.produced == 0) {
                // Allowed only with the input used up or the output full.
                Check(inSize == 0 || step.produced == outSize);
                if (inSize == 0) {
                    run.end = End::Stalled;
                    break;
                }
            }
        }
    } catch (const zip::Inflate64Error&) {
        run.end = End::Failed;
    }
    buffer.resize(produced);
    run.output = std::move(buffer);
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    Pieces inPieces(data[0]);
    Pieces outPieces(data[1]);
    data += 2;
    size -= 2;

    const Run whole = Decode(data, size, nullptr, nullptr);
    const Run pieces = Decode(data, size, &inPieces, &outPieces);

    const std::size_t common = std::min(whole.output.size(), pieces.output.size());
    Check(std::equal(whole.output.begin(), whole.output.begin() + common, pieces.output.begin()));
    // Past the cap the whole run may read further than the pieced one; before it both see the
    // same bits and must end the same way.
    if (whole.end == End::Failed)
        Check(pieces.end == End::Failed || pieces.end == End::Capped);
    if (pieces.end == End::Failed)
        Check(whole.end == End::Failed);
    if (whole.end == End::Finished || whole.end == End::Stalled) {
        if (whole.output.size() < kOutputCap) {
            Check(pieces.end == whole.end);
            Check(pieces.output.size() == whole.output.size());
            Check(pieces.consumed == whole.consumed);
        }
    }
    return 0;
}
