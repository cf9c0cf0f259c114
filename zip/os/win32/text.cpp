#include "zip/os/text.h"

#include <windows.h>

#include <climits>

namespace zip::os {

namespace {

std::string Utf8Of(const wchar_t* units, std::size_t count) {
    if (count == 0 || count > INT_MAX)
        return {};
    // Without WC_ERR_INVALID_CHARS an unpaired surrogate becomes U+FFFD.
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, units, int(count), nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string out(std::size_t(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, units, int(count), out.data(), size, nullptr, nullptr);
    return out;
}

// The text as UTF-16; nullopt when a byte has no mapping in the code page.
std::optional<std::wstring> WideOf(UINT page, std::string_view bytes) {
    if (bytes.empty())
        return std::wstring();
    if (bytes.size() > INT_MAX)
        return std::nullopt;
    const int size = ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(),
                                           int(bytes.size()), nullptr, 0);
    if (size <= 0)
        return std::nullopt;
    std::wstring out(std::size_t(size), L'\0');
    if (::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()),
                              out.data(), size) != size)
        return std::nullopt;
    return out;
}

// Whether a byte 0x80 stands where a character starts (not as a second byte).
bool HasLone80(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x80)
            return true;
        if ((c >= 0x81 && c <= 0x9f) || (c >= 0xe0 && c <= 0xfc))
            ++i;
    }
    return false;
}

} // namespace

// Both editions must decode a name alike, and the POSIX one uses ICU's tables. Those differ from
// Windows' in two places that matter: a lone 0x80 in CP932, which Windows passes through as
// U+0080 and ICU refuses (no character of Shift_JIS: the name then falls to CP437), and 0xE6 in
// CP437, MICRO SIGN U+00B5 for Windows, GREEK SMALL LETTER MU U+03BC for ICU. (ICU also swaps the
// controls 0x1A, 0x1C and 0x7F; a name with any control is refused on both.)
std::optional<std::string> DecodeStrict(CodePage page, std::string_view bytes) {
    if (page == CodePage::Cp932 && HasLone80(bytes))
        return std::nullopt;
    auto wide = WideOf(page == CodePage::Cp932 ? 932 : 437, bytes);
    if (!wide)
        return std::nullopt;
    if (page == CodePage::Cp437)
        for (wchar_t& c : *wide)
            if (c == L'\u00b5')
                c = L'\u03bc';
    return Utf8Of(wide->data(), wide->size());
}

std::string Utf16ToUtf8(std::u16string_view units) {
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    return Utf8Of(reinterpret_cast<const wchar_t*>(units.data()), units.size());
}

std::optional<std::string> ToNfc(std::string_view utf8) {
    const auto wide = WideOf(CP_UTF8, utf8);
    if (!wide)
        return std::nullopt;
    if (wide->empty())
        return std::string();
    // The first answer is an estimate; a smaller buffer than needed is reported and retried with
    // the size the call then asks for.
    int size = ::NormalizeString(NormalizationC, wide->data(), int(wide->size()), nullptr, 0);
    for (int attempt = 0; attempt < 10 && size > 0; ++attempt) {
        std::wstring out(std::size_t(size), L'\0');
        const int length =
            ::NormalizeString(NormalizationC, wide->data(), int(wide->size()), out.data(), size);
        if (length > 0)
            return Utf8Of(out.data(), std::size_t(length));
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return std::nullopt;
        size = -length;
    }
    return std::nullopt;
}

} // namespace zip::os
