// Feeds arbitrary bytes to the name decoder and sanitiser as one central-directory entry: the
// first bytes choose the flags, the host, the attributes and which extra names are present, the
// rest is split into the header name, the Unicode Path name and the Xceed name. Whatever comes
// out must be valid UTF-8, and a name that is not refused must yield only safe components.
#include "tests/fuzz/fuzz_check.h"
#include "zip/format/entry_names.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t Byte() {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    std::string Take(std::size_t n) {
        n = std::min(n, size);
        std::string out(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        return out;
    }
};

void CheckComponents(const zip::ZipEntry& entry, const zip::EntryPath& path) {
    Check(zip::IsValidUtf8(path.name));
    if (path.problem)
        return;
    const int host = entry.Host();
    const bool fatLike = host == 0 || host == 6 || host == 10 || host == 11 || host == 14;
    for (const std::string& component : path.components) {
        Check(!component.empty() && component != "." && component != "..");
        Check(component.find('/') == std::string::npos);
        Check(!fatLike || component.find('\\') == std::string::npos);
        for (unsigned char c : component)
            Check(c >= 0x20 && c != 0x7f);
        Check(component.size() <= 255);
    }
    Check(path.name.empty() || path.name.front() != '/');
}

// Under Windows rules a name taken leaves no component that Windows reads as more than a name.
void CheckWindowsComponents(const zip::EntryPath& path) {
    Check(zip::IsValidUtf8(path.name));
    if (path.problem)
        return;
    for (const std::string& component : path.components) {
        Check(!component.empty() && component != "." && component != "..");
        Check(component.find_first_of("/\\<>:\"|?*") == std::string::npos);
        for (unsigned char c : component)
            Check(c >= 0x20 && c != 0x7f);
        Check(component.back() != '.' && component.back() != ' ');
        Check(zip::Utf16Length(component) <= zip::kWindowsMaxComponent);
        Check(!zip::CheckWindowsComponent(component));
        const std::string folded = zip::FoldCase(component);
        Check(zip::IsValidUtf8(folded) && zip::FoldCase(folded) == folded);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    zip::ZipEntry entry;
    const std::uint8_t choice = in.Byte();
    entry.flags = (choice & 1) ? 0x0800 : 0;
    static constexpr std::uint8_t hosts[] = {0, 3, 6, 10, 11, 14, 19, 7};
    entry.versionMadeBy = std::uint16_t(hosts[(choice >> 1) & 7] << 8 | 20);
    entry.externalAttributes =
        std::uint32_t(in.Byte()) | std::uint32_t(in.Byte()) << 24 | std::uint32_t(in.Byte()) << 16;
    const std::size_t nameSize = in.Byte();
    entry.rawName = in.Take(nameSize);
    if (choice & 0x10)
        entry.unicodePath = in.Take(in.Byte());
    if (choice & 0x20) {
        const std::string bytes = in.Take(std::size_t(in.Byte()) * 2);
        std::u16string utf16(bytes.size() / 2, u'\0');
        std::memcpy(utf16.data(), bytes.data(), utf16.size() * 2);
        entry.xceedName = std::move(utf16);
    }
    const std::string rest = in.Take(in.size);

    const zip::EntryPath path = zip::ParseEntryPath(entry, zip::NameRules::Posix);
    CheckComponents(entry, path);
    CheckWindowsComponents(zip::ParseEntryPath(entry, zip::NameRules::Windows));
    Check(path.name == zip::DecodeEntryName(entry));
    (void)zip::IsSymlinkEntry(entry);
    (void)zip::IsMacMetadata(path);

    // The converters and the normaliser on their own, on the remaining bytes.
    if (const auto cp932 = zip::DecodeCp932(rest))
        Check(zip::IsValidUtf8(*cp932));
    Check(zip::IsValidUtf8(zip::DecodeCp437(rest)));
    if (zip::IsValidUtf8(rest)) {
        const std::string once = zip::NormalizeName(rest);
        Check(zip::IsValidUtf8(once));
        Check(zip::NormalizeName(once) == once);
    }
    return 0;
}
