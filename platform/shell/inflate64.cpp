#include "platform/shell/inflate64.h"

namespace shell {

struct Inflate64::State {};

Inflate64::Inflate64() : state_(std::make_unique<State>()) {}
Inflate64::~Inflate64() = default;

Inflate64::Step Inflate64::Decode(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t) {
    throw Inflate64Error("Deflate64 is not available yet");
}

} // namespace shell
