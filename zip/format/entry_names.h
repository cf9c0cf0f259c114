#pragma once
// How an entry's name bytes become a path: which encoding they are in, NFC, separators, and
// which names are refused before anything is written.

#include "zip/format/directory.h"
#include "zip/problem.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zip {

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

// Splits and checks the decoded name. Backslashes separate only in names from FAT, HPFS or
// NTFS hosts. Refused: absolute names, drive letters (from those hosts any leading "C:", from
// others "C:" before a slash or backslash), "..", control characters (NUL too), components
// longer than the file system allows, empty names. A name that is only "." and
// separators yields no components and no problem: it stands for the folder itself.
EntryPath ParseEntryPath(const ZipEntry& entry);

// Whether the entry stands for a directory, a symbolic link or a file.
bool IsDirectoryEntry(const ZipEntry& entry, const std::string& decodedName);
bool IsSymlinkEntry(const ZipEntry& entry);

// Apple's metadata that a Mac adds to archives and nobody asked for.
bool IsMacMetadata(const std::string& topLevelName);

} // namespace zip
