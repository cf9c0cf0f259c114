#include "zip/format/entry_names.h"

#include "zip/os/text.h"

#include <algorithm>

namespace zip {

namespace {

bool IsCompatibilityIdeograph(std::uint32_t c) {
    return (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The length of the UTF-8 sequence that starts with lead, and the bits of the code point it holds.
std::size_t SequenceLength(unsigned char lead, std::uint32_t& bits) {
    if (lead < 0xc0) {
        bits = lead;
        return 1;
    }
    if (lead < 0xe0) {
        bits = lead & 0x1f;
        return 2;
    }
    if (lead < 0xf0) {
        bits = lead & 0x0f;
        return 3;
    }
    bits = lead & 0x07;
    return 4;
}

// The file type bits of the Unix mode that Unix hosts store in the external attributes, the same
// on every system that reads them.
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixDirectory = 0040000;
constexpr std::uint32_t kUnixSymlink = 0120000;

bool IsFatLikeHost(int host) {
    // MS-DOS/FAT, OS/2 HPFS, Windows NTFS (10 by the note, 11 as Info-ZIP writes it), VFAT.
    return host == 0 || host == 6 || host == 10 || host == 11 || host == 14;
}

// Whether a name whose first component is first begins with a drive letter where it could mean
// one: from a FAT or NTFS host any "C:" ("C:x" is relative to that drive's current folder
// there); from other hosts "C:" followed by a separator, a backslash included, since Windows
// reads such a name as a drive path. "a:b.txt" or "c:config" from a Unix host is an ordinary
// name. followed: another component or a final separator comes after first.
bool MeansDrive(const std::string& first, bool followed, bool fatHost) {
    if (first.size() < 2 || first[1] != ':' ||
        !((first[0] >= 'A' && first[0] <= 'Z') || (first[0] >= 'a' && first[0] <= 'z')))
        return false;
    return fatHost || (first.size() == 2 && followed) || (first.size() > 2 && first[2] == '\\');
}

} // namespace

std::pair<char32_t, std::size_t> NextCodePoint(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80             ? 0
                          : (c & 0xe0) == 0xc0 ? 1
                          : (c & 0xf0) == 0xe0 ? 2
                          : (c & 0xf8) == 0xf0 ? 3
                                               : 4;
    if (n == 0)
        return {c, 1};
    if (n == 4 || !IsValidUtf8(s.substr(i, n + 1)))
        return {0xfffd, 1};
    char32_t cp = c & (0x3f >> n);
    for (std::size_t k = 1; k <= n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    return {cp, n + 1};
}

namespace {

// Unicode 15's simple case folding (CaseFolding.txt, statuses C and S), as runs: from first to
// last, every stride-th code point folds to itself plus delta. Made from ICU 72's u_foldCase
// over every code point; a table of our own so that both systems fold alike without a library.
struct FoldRun {
    char32_t first, last;
    std::int32_t delta;
    std::uint8_t stride;
};
constexpr FoldRun kFoldRuns[] = {
    {0x0041, 0x005A, 32, 1},     {0x00B5, 0x00B5, 775, 1},    {0x00C0, 0x00D6, 32, 1},
    {0x00D8, 0x00DE, 32, 1},     {0x0100, 0x012E, 1, 2},      {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2},      {0x014A, 0x0176, 1, 2},      {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2},      {0x017F, 0x017F, -268, 1},   {0x0181, 0x0181, 210, 1},
    {0x0182, 0x0184, 1, 2},      {0x0186, 0x0186, 206, 1},    {0x0187, 0x0187, 1, 1},
    {0x0189, 0x018A, 205, 1},    {0x018B, 0x018B, 1, 1},      {0x018E, 0x018E, 79, 1},
    {0x018F, 0x018F, 202, 1},    {0x0190, 0x0190, 203, 1},    {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 205, 1},    {0x0194, 0x0194, 207, 1},    {0x0196, 0x0196, 211, 1},
    {0x0197, 0x0197, 209, 1},    {0x0198, 0x0198, 1, 1},      {0x019C, 0x019C, 211, 1},
    {0x019D, 0x019D, 213, 1},    {0x019F, 0x019F, 214, 1},    {0x01A0, 0x01A4, 1, 2},
    {0x01A6, 0x01A6, 218, 1},    {0x01A7, 0x01A7, 1, 1},      {0x01A9, 0x01A9, 218, 1},
    {0x01AC, 0x01AC, 1, 1},      {0x01AE, 0x01AE, 218, 1},    {0x01AF, 0x01AF, 1, 1},
    {0x01B1, 0x01B2, 217, 1},    {0x01B3, 0x01B5, 1, 2},      {0x01B7, 0x01B7, 219, 1},
    {0x01B8, 0x01B8, 1, 1},      {0x01BC, 0x01BC, 1, 1},      {0x01C4, 0x01C4, 2, 1},
    {0x01C5, 0x01C5, 1, 1},      {0x01C7, 0x01C7, 2, 1},      {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 2, 1},      {0x01CB, 0x01DB, 1, 2},      {0x01DE, 0x01EE, 1, 2},
    {0x01F1, 0x01F1, 2, 1},      {0x01F2, 0x01F4, 1, 2},      {0x01F6, 0x01F6, -97, 1},
    {0x01F7, 0x01F7, -56, 1},    {0x01F8, 0x021E, 1, 2},      {0x0220, 0x0220, -130, 1},
    {0x0222, 0x0232, 1, 2},      {0x023A, 0x023A, 10795, 1},  {0x023B, 0x023B, 1, 1},
    {0x023D, 0x023D, -163, 1},   {0x023E, 0x023E, 10792, 1},  {0x0241, 0x0241, 1, 1},
    {0x0243, 0x0243, -195, 1},   {0x0244, 0x0244, 69, 1},     {0x0245, 0x0245, 71, 1},
    {0x0246, 0x024E, 1, 2},      {0x0345, 0x0345, 116, 1},    {0x0370, 0x0372, 1, 2},
    {0x0376, 0x0376, 1, 1},      {0x037F, 0x037F, 116, 1},    {0x0386, 0x0386, 38, 1},
    {0x0388, 0x038A, 37, 1},     {0x038C, 0x038C, 64, 1},     {0x038E, 0x038F, 63, 1},
    {0x0391, 0x03A1, 32, 1},     {0x03A3, 0x03AB, 32, 1},     {0x03C2, 0x03C2, 1, 1},
    {0x03CF, 0x03CF, 8, 1},      {0x03D0, 0x03D0, -30, 1},    {0x03D1, 0x03D1, -25, 1},
    {0x03D5, 0x03D5, -15, 1},    {0x03D6, 0x03D6, -22, 1},    {0x03D8, 0x03EE, 1, 2},
    {0x03F0, 0x03F0, -54, 1},    {0x03F1, 0x03F1, -48, 1},    {0x03F4, 0x03F4, -60, 1},
    {0x03F5, 0x03F5, -64, 1},    {0x03F7, 0x03F7, 1, 1},      {0x03F9, 0x03F9, -7, 1},
    {0x03FA, 0x03FA, 1, 1},      {0x03FD, 0x03FF, -130, 1},   {0x0400, 0x040F, 80, 1},
    {0x0410, 0x042F, 32, 1},     {0x0460, 0x0480, 1, 2},      {0x048A, 0x04BE, 1, 2},
    {0x04C0, 0x04C0, 15, 1},     {0x04C1, 0x04CD, 1, 2},      {0x04D0, 0x052E, 1, 2},
    {0x0531, 0x0556, 48, 1},     {0x10A0, 0x10C5, 7264, 1},   {0x10C7, 0x10C7, 7264, 1},
    {0x10CD, 0x10CD, 7264, 1},   {0x13F8, 0x13FD, -8, 1},     {0x1C80, 0x1C80, -6222, 1},
    {0x1C81, 0x1C81, -6221, 1},  {0x1C82, 0x1C82, -6212, 1},  {0x1C83, 0x1C84, -6210, 1},
    {0x1C85, 0x1C85, -6211, 1},  {0x1C86, 0x1C86, -6204, 1},  {0x1C87, 0x1C87, -6180, 1},
    {0x1C88, 0x1C88, 35267, 1},  {0x1C90, 0x1CBA, -3008, 1},  {0x1CBD, 0x1CBF, -3008, 1},
    {0x1E00, 0x1E94, 1, 2},      {0x1E9B, 0x1E9B, -58, 1},    {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2},      {0x1F08, 0x1F0F, -8, 1},     {0x1F18, 0x1F1D, -8, 1},
    {0x1F28, 0x1F2F, -8, 1},     {0x1F38, 0x1F3F, -8, 1},     {0x1F48, 0x1F4D, -8, 1},
    {0x1F59, 0x1F5F, -8, 2},     {0x1F68, 0x1F6F, -8, 1},     {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1},     {0x1FA8, 0x1FAF, -8, 1},     {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1},    {0x1FBC, 0x1FBC, -9, 1},     {0x1FBE, 0x1FBE, -7173, 1},
    {0x1FC8, 0x1FCB, -86, 1},    {0x1FCC, 0x1FCC, -9, 1},     {0x1FD8, 0x1FD9, -8, 1},
    {0x1FDA, 0x1FDB, -100, 1},   {0x1FE8, 0x1FE9, -8, 1},     {0x1FEA, 0x1FEB, -112, 1},
    {0x1FEC, 0x1FEC, -7, 1},     {0x1FF8, 0x1FF9, -128, 1},   {0x1FFA, 0x1FFB, -126, 1},
    {0x1FFC, 0x1FFC, -9, 1},     {0x2126, 0x2126, -7517, 1},  {0x212A, 0x212A, -8383, 1},
    {0x212B, 0x212B, -8262, 1},  {0x2132, 0x2132, 28, 1},     {0x2160, 0x216F, 16, 1},
    {0x2183, 0x2183, 1, 1},      {0x24B6, 0x24CF, 26, 1},     {0x2C00, 0x2C2F, 48, 1},
    {0x2C60, 0x2C60, 1, 1},      {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1},
    {0x2C64, 0x2C64, -10727, 1}, {0x2C67, 0x2C6B, 1, 2},      {0x2C6D, 0x2C6D, -10780, 1},
    {0x2C6E, 0x2C6E, -10749, 1}, {0x2C6F, 0x2C6F, -10783, 1}, {0x2C70, 0x2C70, -10782, 1},
    {0x2C72, 0x2C72, 1, 1},      {0x2C75, 0x2C75, 1, 1},      {0x2C7E, 0x2C7F, -10815, 1},
    {0x2C80, 0x2CE2, 1, 2},      {0x2CEB, 0x2CED, 1, 2},      {0x2CF2, 0x2CF2, 1, 1},
    {0xA640, 0xA66C, 1, 2},      {0xA680, 0xA69A, 1, 2},      {0xA722, 0xA72E, 1, 2},
    {0xA732, 0xA76E, 1, 2},      {0xA779, 0xA77B, 1, 2},      {0xA77D, 0xA77D, -35332, 1},
    {0xA77E, 0xA786, 1, 2},      {0xA78B, 0xA78B, 1, 1},      {0xA78D, 0xA78D, -42280, 1},
    {0xA790, 0xA792, 1, 2},      {0xA796, 0xA7A8, 1, 2},      {0xA7AA, 0xA7AA, -42308, 1},
    {0xA7AB, 0xA7AB, -42319, 1}, {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1},
    {0xA7AE, 0xA7AE, -42308, 1}, {0xA7B0, 0xA7B0, -42258, 1}, {0xA7B1, 0xA7B1, -42282, 1},
    {0xA7B2, 0xA7B2, -42261, 1}, {0xA7B3, 0xA7B3, 928, 1},    {0xA7B4, 0xA7C2, 1, 2},
    {0xA7C4, 0xA7C4, -48, 1},    {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1},
    {0xA7C7, 0xA7C9, 1, 2},      {0xA7D0, 0xA7D0, 1, 1},      {0xA7D6, 0xA7D8, 1, 2},
    {0xA7F5, 0xA7F5, 1, 1},      {0xAB70, 0xABBF, -38864, 1}, {0xFF21, 0xFF3A, 32, 1},
    {0x10400, 0x10427, 40, 1},   {0x104B0, 0x104D3, 40, 1},   {0x10570, 0x1057A, 39, 1},
    {0x1057C, 0x1058A, 39, 1},   {0x1058C, 0x10592, 39, 1},   {0x10594, 0x10595, 39, 1},
    {0x10C80, 0x10CB2, 64, 1},   {0x118A0, 0x118BF, 32, 1},   {0x16E40, 0x16E5F, 32, 1},
    {0x1E900, 0x1E921, 34, 1},
};

std::string_view AsciiUpper(std::string_view s, std::string& buffer) {
    buffer.assign(s);
    for (char& c : buffer)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return buffer;
}

// Whether Win32 takes the component for a device: the part before the first dot, without the
// spaces that end it, is one of the device names in any ASCII case. COM0 and LPT0 are listed as
// reserved too; the superscript digits are those of Latin-1, which Win32 accepts for 1 to 3.
bool IsDeviceName(std::string_view component) {
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    std::string buffer;
    const std::string_view upper = AsciiUpper(base, buffer);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
        upper == "CONOUT$")
        return true;
    if (upper.size() < 4 || !(upper.substr(0, 3) == "COM" || upper.substr(0, 3) == "LPT"))
        return false;
    const std::string_view digit = upper.substr(3);
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00b9" ||
           digit == "\u00b2" || digit == "\u00b3";
}

// Whether the component has the shape of a short name Windows makes for a long one: 1 to 6
// characters, '~', digits, 8 characters at most before an extension of 1 to 3 characters. On a
// volume that makes short names, such a name may open another item of the folder.
bool IsShortNameShape(std::string_view component) {
    const std::size_t dot = component.find('.');
    const std::string_view base = component.substr(0, dot);
    if (dot != std::string_view::npos) {
        const std::string_view extension = component.substr(dot + 1);
        if (extension.find('.') != std::string_view::npos)
            return false;
        std::size_t characters = 0;
        for (std::size_t i = 0; i < extension.size(); i += NextCodePoint(extension, i).second)
            ++characters;
        if (characters < 1 || characters > 3)
            return false;
    }
    const std::size_t tilde = base.rfind('~');
    if (tilde == std::string_view::npos || tilde + 1 == base.size())
        return false;
    const std::string_view digits = base.substr(tilde + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::size_t stem = 0;
    for (std::size_t i = 0; i < tilde; i += NextCodePoint(base, i).second)
        ++stem;
    return stem >= 1 && stem <= 6 && stem + 1 + digits.size() <= 8;
}

} // namespace

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xc0 | (c >> 6));
        out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += char(0xe0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    } else {
        out += char(0xf0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3f));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    }
}

bool IsValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (s.size() - i <= n)
            return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (t & 0x3f);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n + 1;
    }
    return true;
}

std::size_t Utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto [c, size] = NextCodePoint(utf8, i);
        units += c >= 0x10000 ? 2 : 1;
        i += size;
    }
    return units;
}

char32_t FoldCase(char32_t c) {
    const FoldRun* run = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), c,
                                          [](char32_t v, const FoldRun& r) { return v < r.first; });
    if (run == std::begin(kFoldRuns))
        return c;
    --run;
    if (c > run->last || (c - run->first) % run->stride != 0)
        return c;
    return char32_t(std::int32_t(c) + run->delta);
}

std::string FoldCase(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto [c, size] = NextCodePoint(utf8, i);
        if (c < 0x80) {
            out += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
        } else if (const char32_t folded = FoldCase(c); folded != c) {
            AppendUtf8(out, folded);
        } else {
            out.append(utf8.substr(i, size));
        }
        i += size;
    }
    return out;
}

std::optional<Problem> CheckWindowsComponent(std::string_view component) {
    for (char c : component) {
        if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
            return Problem(ProblemKind::NameHasReservedCharacter).Detail(std::string(1, c));
    }
    if (component.find(':') != std::string_view::npos)
        return Problem(ProblemKind::NameHasStream);
    if (IsDeviceName(component))
        return Problem(ProblemKind::NameIsDeviceName).Detail(std::string(component));
    if (!component.empty() && (component.back() == '.' || component.back() == ' '))
        return Problem(ProblemKind::NameEndsWithDotOrSpace).Detail(std::string(component));
    if (IsShortNameShape(component))
        return Problem(ProblemKind::NameIsShortName).Detail(std::string(component));
    return std::nullopt;
}

std::optional<std::string> DecodeCp932(std::string_view bytes) {
    return os::DecodeStrict(os::CodePage::Cp932, bytes);
}

std::string DecodeCp437(std::string_view bytes) {
    if (auto out = os::DecodeStrict(os::CodePage::Cp437, bytes))
        return std::move(*out);
    std::string ascii(bytes);
    for (char& c : ascii)
        if (static_cast<unsigned char>(c) >= 0x80)
            c = '_';
    return ascii;
}

std::string NormalizeName(std::string_view utf8) {
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; }))
        return std::string(utf8);
    // Normalised a run at a time, the runs split at the ideographs that stay as they are.
    std::string out;
    std::size_t runStart = 0;
    auto flush = [&](std::size_t end) {
        const std::string_view run = utf8.substr(runStart, end - runStart);
        if (run.empty())
            return;
        if (auto normalized = os::ToNfc(run))
            out += *normalized;
        else
            out += run;
    };
    for (std::size_t i = 0; i < utf8.size();) {
        std::uint32_t c;
        const std::size_t n = std::min(SequenceLength(std::uint8_t(utf8[i]), c), utf8.size() - i);
        for (std::size_t k = 1; k < n; ++k)
            c = (c << 6) | (std::uint8_t(utf8[i + k]) & 0x3f);
        if (IsCompatibilityIdeograph(c)) {
            flush(i);
            out += utf8.substr(i, n);
            runStart = i + n;
        }
        i += n;
    }
    flush(utf8.size());
    return out;
}

std::string DecodeEntryName(const ZipEntry& entry) {
    std::string name;
    if (entry.unicodePath && IsValidUtf8(*entry.unicodePath)) {
        name = *entry.unicodePath;
    } else if (entry.Utf8Flag() && IsValidUtf8(entry.rawName)) {
        name = entry.rawName;
    } else if (entry.xceedName) {
        name = os::Utf16ToUtf8(*entry.xceedName);
    } else if (IsValidUtf8(entry.rawName)) {
        name = entry.rawName;
    } else if (auto cp932 = DecodeCp932(entry.rawName)) {
        name = std::move(*cp932);
    } else {
        name = DecodeCp437(entry.rawName);
    }
    return NormalizeName(name);
}

bool IsDirectoryEntry(const ZipEntry& entry, const std::string& decodedName) {
    if (!decodedName.empty() && decodedName.back() == '/')
        return true;
    if (!decodedName.empty() && decodedName.back() == '\\' && IsFatLikeHost(entry.Host()))
        return true;
    const int host = entry.Host();
    if ((host == 3 || host == 19) && (entry.UnixMode() & kUnixTypeMask) == kUnixDirectory)
        return true;
    // FAT and NTFS hosts mark a directory by its attribute alone, with or without the slash.
    return IsFatLikeHost(host) && (entry.DosAttributes() & 0x10) != 0;
}

bool IsSymlinkEntry(const ZipEntry& entry) {
    const int host = entry.Host();
    return (host == 3 || host == 19) && (entry.UnixMode() & kUnixTypeMask) == kUnixSymlink;
}

bool IsMacMetadata(const EntryPath& path) {
    if (path.components.empty())
        return false;
    if (path.components.front() == "__MACOSX")
        return true;
    if (path.isDirectory)
        return false;
    const std::string& last = path.components.back();
    return last == ".DS_Store" || (last.size() > 2 && last.starts_with("._"));
}

EntryPath ParseEntryPath(const ZipEntry& entry, NameRules rules) {
    const bool windows = rules == NameRules::Windows;
    EntryPath path;
    path.name = DecodeEntryName(entry);
    path.isDirectory = IsDirectoryEntry(entry, path.name);
    const std::string& name = path.name;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            path.problem = Problem(ProblemKind::NameHasControlCharacter);
            return path;
        }
    }
    const bool backslashSeparates = windows || IsFatLikeHost(entry.Host());
    auto isSeparator = [&](char c) { return c == '/' || (backslashSeparates && c == '\\'); };
    if (!name.empty() && isSeparator(name.front())) {
        path.problem = Problem(ProblemKind::NameIsAbsolute);
        return path;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !isSeparator(name[i]))
            continue;
        std::string component = name.substr(start, i - start);
        start = i + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            path.problem = Problem(ProblemKind::NameHasDotDot);
            return path;
        }
        if (windows) {
            if (const std::size_t units = Utf16Length(component); units > kWindowsMaxComponent) {
                path.problem = Problem(ProblemKind::NameComponentTooLongUtf16)
                                   .Values(units, kWindowsMaxComponent);
                return path;
            }
        } else if (component.size() > kPosixMaxComponent) {
            path.problem = Problem(ProblemKind::NameComponentTooLong)
                               .Values(component.size(), kPosixMaxComponent);
            return path;
        }
        path.components.push_back(std::move(component));
    }
    if (!path.components.empty() &&
        MeansDrive(path.components.front(), path.components.size() > 1 || isSeparator(name.back()),
                   backslashSeparates)) {
        path.problem = Problem(ProblemKind::NameHasDrive);
        return path;
    }
    // After the drive: "C:" is a drive before it is a stream.
    if (windows) {
        for (const std::string& component : path.components) {
            if (auto problem = CheckWindowsComponent(component)) {
                path.problem = std::move(problem);
                return path;
            }
        }
    }
    if (name.empty())
        path.problem = Problem(ProblemKind::NameIsEmpty);
    // A name of only "." and separators ("./" from bsdtar) is the folder itself: no entry.
    return path;
}

} // namespace zip
