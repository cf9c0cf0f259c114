#include "zip/format/entry_names.h"

#include "zip/os/text.h"

#include <algorithm>
#include <climits>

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

bool IsMacMetadata(const std::string& topLevelName) {
    return topLevelName == "__MACOSX" || topLevelName == ".DS_Store";
}

EntryPath ParseEntryPath(const ZipEntry& entry) {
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
    const bool backslashSeparates = IsFatLikeHost(entry.Host());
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
        if (component.size() > NAME_MAX) {
            path.problem =
                Problem(ProblemKind::NameComponentTooLong).Values(component.size(), NAME_MAX);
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
    if (name.empty())
        path.problem = Problem(ProblemKind::NameIsEmpty);
    // A name of only "." and separators ("./" from bsdtar) is the folder itself: no entry.
    return path;
}

} // namespace zip
