#pragma once
// The random part of the names that files being made carry until they are complete. Each caller
// keeps its own pattern around it; these digits only make a clash with another name unlikely.

#include <string>

namespace zip {

// 16 lowercase hexadecimal digits, from a generator of the calling thread's own.
std::string RandomHex16();

} // namespace zip
