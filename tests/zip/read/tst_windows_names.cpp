// Windows' name rules, run on any system: the names Windows would take for something else than a
// file of their own (a device, a stream, another item), names that are one name there, and how
// long its paths may be; and that under Posix rules the same names go through where Linux takes
// them.
#include "engine/planned_archive.h"
#include "zip/format/entry_names.h"
#include "zip/format/records.h"
#include "zip/read/extraction_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace zip;
using namespace zip::reader;

namespace {

constexpr std::uint32_t kFileMode = 0100644;
constexpr std::uint32_t kLinkMode = 0120777;

ZipEntry UnixEntry(const std::string& name, std::size_t index = 0, bool link = false) {
    ZipEntry entry;
    entry.index = index;
    entry.rawName = name;
    entry.flags = flag::kUtf8;
    entry.versionMadeBy = (3 << 8) | 20;
    entry.crc32 = 0x1234;
    entry.compressedSize = 10;
    entry.uncompressedSize = 10;
    entry.localHeaderOffset = index * 1000;
    entry.externalAttributes = (link ? kLinkMode : kFileMode) << 16;
    return entry;
}

std::string KindOf(const std::optional<Problem>& problem) {
    return problem ? KindName(problem->kind) : "-";
}

std::string Repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// One name of a Unix host's archive, with the kind each set of rules refuses it with ("-": taken).
struct NameCase {
    std::string name;
    std::string windows;
    std::string posix = "-";
};

std::vector<NameCase> NameCases() {
    const std::string device = "NameIsDeviceName", reserved = "NameHasReservedCharacter",
                      stream = "NameHasStream", trailing = "NameEndsWithDotOrSpace",
                      shortName = "NameIsShortName";
    return {
        // Devices: any ASCII case, any extension, trailing dots and spaces, in any component.
        {"CON", device},
        {"con", device},
        {"Con.txt", device},
        {"con.tar.gz", device},
        {"CON ", device},
        {"CON.", device},
        {"CON .txt", device},
        {"nul", device},
        {"AUX.h", device},
        {"prn.doc", device},
        {"COM1", device},
        {"com9.log", device},
        {"COM0", device},
        {"LPT1", device},
        {"lpt9.txt", device},
        {"COM\u00b9", device},
        {"LPT\u00b2", device},
        {"com\u00b3.txt", device},
        {"CONIN$", device},
        {"conout$.txt", device},
        {"d/NUL/x", device},
        {"d/e/aux", device},
        // Names that only look like devices.
        {"CONSOLE", "-"},
        {"COM10", "-"},
        {"COM", "-"},
        {"LPT", "-"},
        {"NULL", "-"},
        {"xCON", "-"},
        {"con-fig", "-"},
        {"auxiliary.txt", "-"},
        {"COM\u2074", "-"},          // superscript four: no port
        {"\uff23\uff2f\uff2e", "-"}, // full-width CON
        {"d.CON", "-"},              // the device is the part before the first dot
        // Characters Win32 reserves, and the colon of a stream.
        {"a<b", reserved},
        {"a>b", reserved},
        {"a\"b", reserved},
        {"a|b", reserved},
        {"what?.txt", reserved},
        {"d/star*/x", reserved},
        {"file.txt:stream", stream},
        {"d/x:$DATA", stream},
        {"ab:c", stream},
        {"a:b", "NameHasDrive"},   // drive a:, relative to its current folder
        {"\uff1a\uff1f.txt", "-"}, // full-width colon and question mark are plain letters
        // Trailing dots and spaces: Win32 drops them, and "x." would open "x".
        {"a.", trailing},
        {"a ", trailing},
        {"d./x", trailing},
        {"d /x", trailing},
        {"...", trailing},
        {".. ", trailing},
        {". /x", trailing},
        {"a\u3000", "-"}, // an ideographic space is kept
        {" lead", "-"},
        {".hidden", "-"},
        // Shapes of generated short names.
        {"PROGRA~1", shortName},
        {"progra~1", shortName},
        {"A~1", shortName},
        {"ABCDEF~1.TXT", shortName},
        {"AB~12345", shortName},
        {"\u30c9\u30ad\u30e5\u30e1~1", shortName},
        {"x/MYDOCU~2/y", shortName},
        {"ABCDEF~12", "-"}, // nine characters before the extension
        {"ABCDEFG~1", "-"}, // seven before the tilde
        {"~1", "-"},
        {"PROGRA~1.html", "-"}, // a short name's extension has three characters at most
        {"a~b", "-"},
        {"a~1b", "-"},
        {"~$report.docx", "-"},
        {"backup~", "-"},
        // Backslashes separate under Windows rules, whoever wrote the name.
        {"a\\..\\..\\evil", "NameHasDotDot"},
        {"\\evil", "NameIsAbsolute"},
        {"C:\\evil", "NameHasDrive", "NameHasDrive"},
        {"d\\CON", device},
        // Refused under both.
        {"a\x01"
         "b",
         "NameHasControlCharacter", "NameHasControlCharacter"},
        {"../x", "NameHasDotDot", "NameHasDotDot"},
        // Components counted in UTF-16 under Windows rules, in bytes under Posix rules.
        {Repeat("a", 255), "-"},
        {Repeat("a", 256), "NameComponentTooLongUtf16", "NameComponentTooLong"},
        {Repeat("\u3042", 100), "-", "NameComponentTooLong"},
        {Repeat("\u3042", 255), "-", "NameComponentTooLong"},
        {Repeat("\u3042", 256), "NameComponentTooLongUtf16", "NameComponentTooLong"},
        {Repeat("\U0002000B", 127) + "a", "-", "NameComponentTooLong"},
        {Repeat("\U0002000B", 128), "NameComponentTooLongUtf16", "NameComponentTooLong"},
        // Plain names.
        {"readme.txt", "-"},
        {"\u65e5\u672c\u8a9e/\u30d5\u30a1\u30a4\u30eb.txt", "-"},
        {"a b/c d.txt", "-"},
    };
}

TEST(WindowsNames, EachNameUnderBothRules) {
    for (const NameCase& c : NameCases()) {
        const ZipEntry entry = UnixEntry(c.name);
        EXPECT_EQ(KindOf(ParseEntryPath(entry, NameRules::Windows).problem), c.windows)
            << "Windows: " << c.name;
        EXPECT_EQ(KindOf(ParseEntryPath(entry, NameRules::Posix).problem), c.posix)
            << "Posix: " << c.name;
    }
}

// The check runs on the decoded, NFC name: a name in another encoding or form is no way
// around it.
TEST(WindowsNames, CheckedOnTheDecodedName) {
    ZipEntry cp932 = UnixEntry("\x83\x5c\x83\x74\x83\x67/CON.txt"); // ソフト/CON.txt in CP932
    cp932.flags = 0;
    EXPECT_EQ(KindOf(ParseEntryPath(cp932, NameRules::Windows).problem), "NameIsDeviceName");
    ZipEntry unicodePath = UnixEntry("harmless.txt");
    unicodePath.flags = 0;
    unicodePath.unicodePath = "evil:stream";
    EXPECT_EQ(KindOf(ParseEntryPath(unicodePath, NameRules::Windows).problem), "NameHasStream");
}

TEST(WindowsNames, DetailNamesTheComponent) {
    const auto problem = ParseEntryPath(UnixEntry("d/Aux.c/x"), NameRules::Windows).problem;
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->detail, "Aux.c");
    const auto character = ParseEntryPath(UnixEntry("a|b"), NameRules::Windows).problem;
    ASSERT_TRUE(character);
    EXPECT_EQ(character->detail, "|");
}

TEST(WindowsNames, ThisSystemsRules) {
#ifdef _WIN32
    EXPECT_EQ(ThisSystemNameRules(), NameRules::Windows);
#else
    EXPECT_EQ(ThisSystemNameRules(), NameRules::Posix);
#endif
}

TEST(WindowsNames, Utf16Length) {
    EXPECT_EQ(Utf16Length(""), 0u);
    EXPECT_EQ(Utf16Length("ab/c"), 4u);
    EXPECT_EQ(Utf16Length("\u3042\u3044"), 2u);
    EXPECT_EQ(Utf16Length("\U0002000B"), 2u);
    EXPECT_EQ(Utf16Length("\xff\xfe"), 2u);
    EXPECT_EQ(Utf16Length("\xe3\x81"), 2u); // a cut sequence: each byte on its own
}

// The simple fold, beyond ASCII: Latin, Greek with its final sigma, Cyrillic, full-width,
// title-case digraphs, a letter past the BMP; no full folds (ß stays) and no Turkic dotted I.
TEST(WindowsNames, FoldCase) {
    const std::vector<std::pair<char32_t, char32_t>> folds = {
        {U'A', U'a'},           {U'z', U'z'},           {U'\u00c9', U'\u00e9'},
        {U'\u00de', U'\u00fe'}, {U'\u0178', U'\u00ff'}, {U'\u017f', U's'},
        {U'\u01c4', U'\u01c6'}, {U'\u01c5', U'\u01c6'}, {U'\u03a3', U'\u03c3'},
        {U'\u03c2', U'\u03c3'}, {U'\u038a', U'\u03af'}, {U'\u0424', U'\u0444'},
        {U'\u0401', U'\u0451'}, {U'\uff21', U'\uff41'}, {U'\uff3a', U'\uff5a'},
        {U'\u1e9e', U'\u00df'}, {U'\u212a', U'k'},      {U'\U00010400', U'\U00010428'},
        {U'\u00df', U'\u00df'}, {U'\u0130', U'\u0130'}, {U'\u3042', U'\u3042'},
        {U'\uff41', U'\uff41'}, {U'\u0131', U'\u0131'},
    };
    for (const auto& [from, to] : folds)
        EXPECT_EQ(std::uint32_t(FoldCase(from)), std::uint32_t(to))
            << std::hex << std::uint32_t(from);
    EXPECT_EQ(FoldCase("\u00c0B/\u00c7d/\u03a3\u0399\u03a3\u03a5\u03a6\u039f\u03a3"),
              "\u00e0b/\u00e7d/\u03c3\u03b9\u03c3\u03c5\u03c6\u03bf\u03c3");
    EXPECT_EQ(FoldCase("\u212a/x"), "k/x"); // shorter than its path: three bytes to one
}

// One made-up directory planned, as the extraction's walk does.
struct Planned {
    TopLevelSelection selection;
    std::unique_ptr<ExtractionPlan> plan;
};

struct E {
    std::string name;
    bool link = false;
};

std::unique_ptr<Planned> MakePlan(const std::vector<E>& entries, NameRules rules,
                                  std::size_t destinationSize = 10) {
    auto planned = std::make_unique<Planned>();
    planned->plan = std::make_unique<ExtractionPlan>(planned->selection, destinationSize,
                                                     "test.zip", kMaxImpliedFolders, rules);
    ZipDirectoryInfo info;
    info.centralDirectoryStart = 1'000'000'000;
    info.fileSize = info.centralDirectoryStart + 1000;
    info.entryCount = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry entry = UnixEntry(entries[i].name, i, entries[i].link);
        LocalHeader local;
        local.crc32 = entry.crc32;
        local.dataOffset = entry.localHeaderOffset + 30 + entry.rawName.size();
        planned->plan->Add(info, entry, local);
    }
    planned->plan->Finish(entries.size());
    return planned;
}

// Each item as "name kind [problem(detail)]" (f file, d folder, l link), with "@path" where
// the path is not the name's.
std::vector<std::string> Render(const ExtractionPlan& plan) {
    std::vector<std::string> out;
    for (const Item& item : plan.Items()) {
        std::string line = std::string(item.Name()) + ' ' +
                           (item.kind == Kind::File        ? 'f'
                            : item.kind == Kind::Directory ? 'd'
                                                           : 'l');
        std::string_view name = item.Name();
        if (!name.empty() && name.back() == '/')
            name.remove_suffix(1);
        if (!item.hasProblem && item.Path() != name)
            line += " @" + std::string(item.Path());
        if (item.hasProblem) {
            const Problem& p = plan.ProblemOf(item);
            line += ' ' + std::string(KindName(p.kind));
            if (!p.detail.empty())
                line += '(' + p.detail + ')';
            if (p.value || p.limit)
                line += ' ' + std::to_string(p.value) + '/' + std::to_string(p.limit);
        }
        out.push_back(line);
    }
    return out;
}

bool AnyProblem(const ExtractionPlan& plan) {
    for (const Item& item : plan.Items())
        if (item.hasProblem)
            return true;
    return false;
}

struct ClashCase {
    const char* what;
    std::vector<E> entries;
    std::vector<std::string> windows;
    bool posixClean = true; // under Posix rules every entry is taken
};

// Folds to "s", one byte shorter, and NFC keeps it (unlike the Kelvin sign, which becomes K).
const std::string kLongS = "\u017f";

std::vector<ClashCase> ClashCases() {
    return {
        {"the same path in two cases",
         {{"A/x"}, {"a/X"}},
         {"A/ d", "A/x f", "a/X f NameDiffersOnlyInCase(A/x)"}},
        {"a folder's case taken from the first",
         {{"A/x"}, {"a/y"}},
         {"A/ d", "A/x f", "a/y f @A/y"}},
        {"deeper, with a folder of its own below",
         {{"a/b/c/x"}, {"A/B/y"}, {"A/b/N/z"}},
         {"a/ d", "a/b/ d", "a/b/c/ d", "a/b/c/x f", "A/B/y f @a/b/y", "a/b/N/ d",
          "A/b/N/z f @a/b/N/z"}},
        {"the same path through folders of other cases",
         {{"A/b/x"}, {"a/B/x"}},
         {"A/ d", "A/b/ d", "A/b/x f", "a/B/x f NameDiffersOnlyInCase(A/b/x)"}},
        {"a file where a folder of another case goes",
         {{"a"}, {"A/x"}},
         {"a f", "A/x f FileWhereFolderNeeded(a)"}},
        {"a file named as an implied folder",
         {{"A/x"}, {"a"}},
         {"A/ d", "A/x f", "a f NameDiffersOnlyInCase(A)"}},
        {"two files",
         {{"README"}, {"readme"}, {"ReadMe"}},
         {"README f", "readme f NameDiffersOnlyInCase(README)",
          "ReadMe f NameDiffersOnlyInCase(README)"}},
        {"exactly the same name", {{"x"}, {"x"}}, {"x f", "x f SameNameAsEarlier"}, false},
        {"explicit folders in two cases", {{"A/"}, {"a/"}, {"a/x"}}, {"A/ d", "a/x f @A/x"}},
        {"through a link of another case",
         {{"l", true}, {"L/x"}},
         {"l l", "L/x f WritesThroughLink(l)"}},
        {"Latin-1, NFC and NFD",
         {{"\u00c9t\u00e9.txt"}, {"e\u0301te\u0301.txt"}},
         {"\u00c9t\u00e9.txt f", "\u00e9t\u00e9.txt f NameDiffersOnlyInCase(\u00c9t\u00e9.txt)"}},
        {"Greek with a final sigma",
         {{"\u03a3\u0399\u03a3\u03a5\u03a6\u039f\u03a3"},
          {"\u03c3\u03b9\u03c3\u03c5\u03c6\u03bf\u03c2"}},
         {"\u03a3\u0399\u03a3\u03a5\u03a6\u039f\u03a3 f",
          "\u03c3\u03b9\u03c3\u03c5\u03c6\u03bf\u03c2 f "
          "NameDiffersOnlyInCase(\u03a3\u0399\u03a3\u03a5\u03a6\u039f\u03a3)"}},
        {"Cyrillic",
         {{"\u0424\u0430\u0439\u043b"}, {"\u0444\u0410\u0419\u041b"}},
         {"\u0424\u0430\u0439\u043b f",
          "\u0444\u0410\u0419\u041b f NameDiffersOnlyInCase(\u0424\u0430\u0439\u043b)"}},
        {"full-width",
         {{"\uff21\uff22/x"}, {"\uff41\uff42/X"}},
         {"\uff21\uff22/ d", "\uff21\uff22/x f",
          "\uff41\uff42/X f NameDiffersOnlyInCase(\uff21\uff22/x)"}},
        {"a folder spelled longer than the path below it",
         {{kLongS + "/x"}, {"s/n/y"}},
         {kLongS + "/ d", kLongS + "/x f", kLongS + "/n/ d", "s/n/y f @" + kLongS + "/n/y"}},
        {"a folder spelled shorter than the path below it",
         {{"s/x"}, {kLongS + "/n/y"}},
         {"s/ d", "s/x f", "s/n/ d", kLongS + "/n/y f @s/n/y"}},
        {"no full fold: ß and SS stay apart",
         {{"Stra\u00dfe"}, {"STRASSE"}},
         {"Stra\u00dfe f", "STRASSE f"}},
        {"kana have no case", {{"\u30ab"}, {"\u304b"}}, {"\u30ab f", "\u304b f"}},
    };
}

TEST(WindowsNames, CaseClashes) {
    for (const ClashCase& c : ClashCases()) {
        const auto windows = MakePlan(c.entries, NameRules::Windows);
        EXPECT_EQ(Render(*windows->plan), c.windows) << c.what;
        if (c.posixClean) {
            const auto posix = MakePlan(c.entries, NameRules::Posix);
            EXPECT_FALSE(AnyProblem(*posix->plan)) << c.what;
        }
    }
}

// A name refused by its component never enters the table: a later entry of the same name in
// another case is the one planned.
TEST(WindowsNames, RefusedNamesLeaveNoTrace) {
    const auto planned = MakePlan({{"x./a"}, {"X/a"}}, NameRules::Windows);
    EXPECT_EQ(Render(*planned->plan),
              (std::vector<std::string>{"x./a f NameEndsWithDotOrSpace(x.)", "X/ d", "X/a f"}));
}

// The full path "\\?\" + destination + "\" + path: far past 260, up to 32,767 UTF-16 units.
TEST(WindowsNames, FullPathBound) {
    struct Case {
        std::string path;
        std::size_t destination;
        std::string expected; // the last item's line
    };
    const std::size_t max = kWindowsMaxPath;
    const std::string deep = Repeat(Repeat("a", 250) + "/", 12) + "x"; // 3,013 units
    const std::vector<Case> cases = {
        {"ab/cd", max - 6, "ab/cd f"},
        {"ab/cde", max - 6, "ab/cde f PathTooLongUtf16 32768/32767"},
        // Counted in UTF-16: three units (nine bytes) fit, a letter past the BMP is two.
        {"\u3042/\u3044", max - 4, "\u3042/\u3044 f"},
        {"\U0002000B/\u3044", max - 4, "\U0002000B/\u3044 f PathTooLongUtf16 32768/32767"},
        {deep, 1200, deep + " f"},
    };
    for (const Case& c : cases) {
        const auto planned = MakePlan({{c.path}}, NameRules::Windows, c.destination);
        EXPECT_EQ(Render(*planned->plan).back(), c.expected) << c.path.size();
    }
    // Under Posix rules the bound is Linux's PATH_MAX bytes, as before.
    const auto posix = MakePlan({{deep}}, NameRules::Posix, 1200);
    EXPECT_EQ(Render(*posix->plan).back(), deep + " f PathTooLong " +
                                               std::to_string(1200 + 1 + deep.size()) + "/" +
                                               std::to_string(zip::kPosixMaxPath - 1));
    // A path refused for its length implies no folders.
    const auto refused = MakePlan({{"d/e/" + Repeat("a", 200)}}, NameRules::Windows, max - 200);
    EXPECT_EQ(refused->plan->Items().size(), 1u);
}

// A link's target as Windows resolves it: backslashes separate, trailing dots and spaces go, a
// colon names a drive or a stream. Under Posix rules the same targets are names of their own.
TEST(WindowsNames, LinkTargets) {
    struct Case {
        std::string target;
        std::string windows, posix;
    };
    const std::vector<Case> cases = {
        {"..\\x", "-", "-"},
        {"..\\..\\x", "LinkTargetOutside", "-"},
        {"../..\\x", "LinkTargetOutside", "-"},
        {"\\x", "LinkTargetOutside", "-"},
        {"\\\\server\\share\\x", "LinkTargetOutside", "-"},
        {"C:\\x", "LinkTargetOutside", "-"},
        {"C:x", "LinkTargetOutside", "-"},
        {"x:stream", "LinkTargetOutside", "-"},
        {".. /../x", "LinkTargetOutside", "-"},
        {"../.../x", "LinkTargetOutside", "-"},
        {"../... /x", "LinkTargetOutside", "-"},
        {"m\\..\\..\\x", "LinkTargetThroughLink", "-"},
        {"e.\\f", "-", "-"},
        {"../../x", "LinkTargetOutside", "LinkTargetOutside"},
    };
    // The link is d/l; d/m is another link of the archive, one that stays inside.
    const auto linkAt = [](const std::string& path) {
        return path == "d/m" ? LinkAt::Link : LinkAt::None;
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KindOf(CheckLinkTarget("d/l", c.target, linkAt, NameRules::Windows)), c.windows)
            << "Windows: " << c.target;
        EXPECT_EQ(KindOf(CheckLinkTarget("d/l", c.target, linkAt, NameRules::Posix)), c.posix)
            << "Posix: " << c.target;
    }
}

// An archive that Python's zipfile writes, planned under each set of rules: under Windows
// rules every hostile entry is refused with its kind and every other kept; under Posix rules
// only what Linux refuses too.
class MadeArchive : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        folder_ = std::filesystem::temp_directory_path() /
                  ("tst_windows_names_" + std::to_string(random()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // The archive of the names, each entry holding its own name; empty when Python is not here.
    std::string MakeArchive(const std::vector<std::string>& names) {
        const auto list = folder_ / "names.txt";
        const auto script = folder_ / "make.py";
        const auto archive = folder_ / "hostile.zip";
        {
            std::ofstream out(list, std::ios::binary);
            for (const std::string& name : names)
                out << name << '\n';
        }
        {
            std::ofstream out(script);
            out << "import sys, zipfile\n"
                   "names = open(sys.argv[1], encoding='utf-8').read().split('\\n')[:-1]\n"
                   "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                   "    for n in names:\n"
                   "        z.writestr(zipfile.ZipInfo(n), n.encode('utf-8'))\n";
        }
        const std::string command =
            "python3 '" + script.string() + "' '" + list.string() + "' '" + archive.string() + "'";
        if (std::system(command.c_str()) != 0)
            return {};
        std::ifstream in(archive, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    std::filesystem::path folder_;
};

// The plan of an archive in memory, as the extraction reads its directory and local headers.
std::map<std::string, std::string> PlanArchive(const std::string& bytes, NameRules rules) {
    const auto planned = enginetest::PlanInMemory(bytes, rules, "hostile.zip");
    const ExtractionPlan& plan = planned->plan;
    std::map<std::string, std::string> kinds; // entry name -> kind, "-" when kept
    for (const Item& item : plan.Items())
        if (item.entry || item.hasProblem)
            kinds[std::string(item.Name())] =
                item.hasProblem ? KindName(plan.ProblemOf(item).kind) : "-";
    return kinds;
}

TEST_F(MadeArchive, HostileEntriesRefusedGoodOnesKept) {
    // name, kind under Windows rules, under Posix rules.
    const std::vector<NameCase> entries = {
        {"readme.txt", "-"},
        {"docs/guide.txt", "-"},
        {"Docs/more.txt", "-"},
        {"\u65e5\u672c\u8a9e/\u30d5\u30a1\u30a4\u30eb.txt", "-"},
        {"auxiliary.txt", "-"},
        {"com10.txt", "-"},
        {".hidden", "-"},
        {"CON", "NameIsDeviceName"},
        {"nul.txt", "NameIsDeviceName"},
        {"docs/aux.c", "NameIsDeviceName"},
        {"COM1.log", "NameIsDeviceName"},
        {"LPT\u00b9", "NameIsDeviceName"},
        {"conin$", "NameIsDeviceName"},
        {"a<b.txt", "NameHasReservedCharacter"},
        {"what?.txt", "NameHasReservedCharacter"},
        {"pipe|x", "NameHasReservedCharacter"},
        {"star*.txt", "NameHasReservedCharacter"},
        {"quote\".txt", "NameHasReservedCharacter"},
        {"file.txt:ads", "NameHasStream"},
        {"trail.", "NameEndsWithDotOrSpace"},
        {"trail ", "NameEndsWithDotOrSpace"},
        {"dir./x.txt", "NameEndsWithDotOrSpace"},
        {"PROGRA~1/evil.txt", "NameIsShortName"},
        {"x\\..\\..\\evil.txt", "NameHasDotDot"},
        {"\\abs.txt", "NameIsAbsolute"},
        {"C:\\evil.txt", "NameHasDrive", "NameHasDrive"},
        {"README.TXT", "NameDiffersOnlyInCase"},
        {"DOCS/GUIDE.TXT", "NameDiffersOnlyInCase"},
    };
    std::vector<std::string> names;
    for (const NameCase& e : entries)
        names.push_back(e.name);
    const std::string bytes = MakeArchive(names);
    if (bytes.empty())
        GTEST_SKIP() << "python3 could not make the archive";
    const auto windows = PlanArchive(bytes, NameRules::Windows);
    const auto posix = PlanArchive(bytes, NameRules::Posix);
    ASSERT_EQ(windows.size(), entries.size());
    ASSERT_EQ(posix.size(), entries.size());
    for (const NameCase& e : entries) {
        EXPECT_EQ(windows.at(e.name), e.windows) << "Windows: " << e.name;
        EXPECT_EQ(posix.at(e.name), e.posix) << "Posix: " << e.name;
    }
}

} // namespace
