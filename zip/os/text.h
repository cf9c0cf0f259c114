#pragma once
// What entry names need of the system's text services: the two legacy code pages old archives
// were written in, UTF-16 names, and Unicode normalisation. ICU stands for these services on
// POSIX systems; Windows has them built in. Every function is safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace zip::os {

enum class CodePage {
    Cp932, // Windows Shift_JIS, as Japanese Windows writes names
    Cp437, // the original IBM PC set, the fallback of DOS-era tools
};

// The bytes in the code page, as UTF-8; nullopt when a byte or sequence has no mapping there
// (a lead byte without its trail byte, a trail byte out of range, an unassigned code).
std::optional<std::string> DecodeStrict(CodePage page, std::string_view bytes);

// UTF-16 code units (an Xceed name) as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view units);

// Valid UTF-8 in Unicode Normalization Form C; nullopt when the system cannot normalise it.
std::optional<std::string> ToNfc(std::string_view utf8);

} // namespace zip::os
