/*
 * Converts names with ICU, going through UTF-16 in a UnicodeString and from there to UTF-8. The
 * functions share no state: the converter is opened and closed within one call.
 */
#include "zip/os/text.h"

#include <unicode/normalizer2.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

namespace zip::os {

std::optional<std::string> DecodeStrict(CodePage page, std::string_view bytes) {
    // ICU's names for the tables Windows uses for these code pages.
    const char* const name = page == CodePage::Cp932 ? "ibm-943_P15A-2003" : "ibm-437_P100-1995";
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    // By default ICU puts a substitute character where bytes do not map; the stop callback makes
    // that an error in status instead.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    // ICU does nothing when status already holds a failure, so one check after the close covers
    // both steps.
    icu::UnicodeString text(bytes.data(), std::int32_t(bytes.size()), converter, status);
    ucnv_close(converter);
    if (U_FAILURE(status))
        return std::nullopt;
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string Utf16ToUtf8(std::u16string_view units) {
    std::string out;
    icu::UnicodeString(units.data(), std::int32_t(units.size())).toUTF8String(out);
    return out;
}

std::optional<std::string> ToNfc(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it is not deleted.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return std::nullopt;
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), std::int32_t(utf8.size())));
    const icu::UnicodeString normalized = nfc->normalize(text, status);
    if (U_FAILURE(status))
        return std::nullopt;
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

} // namespace zip::os
