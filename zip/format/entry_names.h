#pragma once
// How an entry's name bytes become a path: which encoding they are in, NFC, separators, and
// which names are refused before anything is written.

#include "zip/format/directory.h"
#include "zip/problem.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zip {

// The rules of the file system an extraction writes to. Names are checked as the system the
// extraction runs on will take them; tests run either set anywhere.
enum class NameRules : std::uint8_t { Posix, Windows };

constexpr NameRules ThisSystemNameRules() {
#ifdef _WIN32
    return NameRules::Windows;
#else
    return NameRules::Posix;
#endif
}

// Windows counts names in UTF-16 code units: 255 a component, 32,767 a full path in the "\\?\"
// form (longer than UNICODE_STRING can hold).
constexpr std::size_t kWindowsMaxComponent = 255;
constexpr std::size_t kWindowsMaxPath = 32'767;
// Linux counts bytes: 255 a component, 4,096 a path with its final NUL (NAME_MAX and PATH_MAX,
// which Windows' headers lack or set to other limits).
constexpr std::size_t kPosixMaxComponent = 255;
constexpr std::size_t kPosixMaxPath = 4096;

// UTF-16 code units of a UTF-8 text; a byte that begins no valid sequence counts as one.
std::size_t Utf16Length(std::string_view utf8);

// The code point that begins at utf8[i] and its length in bytes; a byte that begins no valid
// sequence stands for U+FFFD on its own. i < utf8.size().
std::pair<char32_t, std::size_t> NextCodePoint(std::string_view utf8, std::size_t i);

// Why Windows would take one component of a path (decoded, NFC, no separators) for something
// else than a plain name of its own, or nullopt: a device (CON, COM1, LPT¹, ... with any
// extension, trailing dots or spaces), a character Win32 reserves, a colon (an alternate data
// stream), trailing dots or spaces (Win32 drops them), or the shape of a generated short name
// (PROGRA~1), which may name another item of the folder. Control characters are refused for
// every system by ParseEntryPath, before this.
std::optional<Problem> CheckWindowsComponent(std::string_view component);

// The simple case fold (Unicode's C and S mappings) of each code point: two names with the same
// fold are one name on Windows. NTFS compares by its own upper-case table, one UTF-16 unit at a
// time; the fold joins every pair that table joins and a few more (capital sharp s and "ß",
// letters beyond the BMP), so a clash is never missed, at worst reported where Windows would
// have told the names apart.
// Appends the code point's UTF-8 bytes.
void AppendUtf8(std::string& out, char32_t c);

char32_t FoldCase(char32_t c);
std::string FoldCase(std::string_view utf8);

bool IsValidUtf8(std::string_view bytes);
// Strict CP932 (Windows Shift_JIS); nullopt when the bytes are not valid CP932.
std::optional<std::string> DecodeCp932(std::string_view bytes);
std::string DecodeCp437(std::string_view bytes);
// Valid UTF-8 in NFC, except that CJK compatibility ideographs stay as they are: NFC would
// replace them by their unified forms, which a Japanese user reads as a different character.
std::string NormalizeName(std::string_view utf8);

// The entry's full name as UTF-8 NFC: the Unicode Path field (0x7075) whose CRC matches the
// header name; else the header name when bit 11 says UTF-8; else an Xceed Unicode name; else
// the header name when its bytes are valid UTF-8; else CP932; else CP437.
std::string DecodeEntryName(const ZipEntry& entry);

struct EntryPath {
    std::string name;                    // decoded, for reports
    std::vector<std::string> components; // no empty, "." or ".." components
    bool isDirectory = false;
    std::optional<Problem> problem; // why the name is refused (no subject)
};

// Splits and checks the decoded name. Backslashes separate in names from FAT, HPFS or NTFS
// hosts, and under Windows rules in every name (Windows takes them for separators whoever
// wrote the name). Refused: absolute names, drive letters (where backslashes separate any
// leading "C:", else "C:" before a slash or backslash), "..", control characters (NUL too),
// components longer than the file system allows (NAME_MAX bytes; under Windows rules 255
// UTF-16 units), empty names, and under Windows rules each component CheckWindowsComponent
// refuses. A name that is only "." and separators yields no components and no problem: it
// stands for the folder itself.
EntryPath ParseEntryPath(const ZipEntry& entry, NameRules rules = ThisSystemNameRules());

// Whether the entry stands for a directory, a symbolic link or a file.
bool IsDirectoryEntry(const ZipEntry& entry, const std::string& decodedName);
bool IsSymlinkEntry(const ZipEntry& entry);

// What the Finder adds to an archive made on a Mac and nobody asked for: the __MACOSX folder
// at the top, and at any level a folder's .DS_Store and the "._" AppleDouble file that stands
// beside a file for its resource fork. A folder named so below the top is the user's own.
bool IsMacMetadata(const EntryPath& path);

} // namespace zip
