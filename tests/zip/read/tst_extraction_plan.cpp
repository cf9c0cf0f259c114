// The extraction plan on its own, on entries made in memory: which items an archive's directory
// yields and the first reason each refused one has, the limit of implied folders, the space the
// files take and where link targets lead, under the POSIX name rules (Windows' have a suite of
// their own). Nothing here touches a disk.
#include "engine/rows.h"
#include "zip/format/records.h"
#include "zip/read/extraction_plan.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace zip;
using namespace zip::reader;

namespace {

constexpr std::uint64_t kDirectoryStart = 1'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Unix modes as ZIP's external attributes carry them, whatever the system the test runs on.
constexpr std::uint32_t kUnixFile = 0100644, kUnixLink = 0120777;

// MakePlan turns this into a local header, or none for Missing. CrcDiffers and CrcInDescriptor
// both store a CRC of 0 there; they differ only in the data descriptor flag, and with that flag
// set the zero is accepted.
enum class Local { Fine, Missing, CrcDiffers, CrcInDescriptor };

// One entry of a made-up directory. Without an offset each entry gets a stretch of its own.
struct E {
    std::string name;
    std::uint64_t size = 10; // compressed
    // -1 asks for the entry's index times 1000. 0 is a real offset, which is how rows put two
    // entries on the same bytes.
    std::int64_t offset = -1;
    Local local = Local::Fine;
    bool link = false;
    std::uint16_t method = 0;
    // Uncompressed size, which is what BytesToWrite adds up. At() can raise size to 100 and leave
    // this at 10, and the plan still accepts such a stored entry.
    std::uint64_t usize = 10;
};
using Entries = std::vector<E>;

// Keeps the selection alive as long as the plan built from it: members are destroyed in reverse
// order, so the plan goes first and the selection after it.
struct Planned {
    TopLevelSelection selection;
    std::unique_ptr<ExtractionPlan> plan;
};

// The entries added in order and finished, as the extraction's directory walk does.
std::unique_ptr<Planned> MakePlan(const Entries& entries,
                                  const std::vector<std::string>& selected = {},
                                  std::size_t destinationSize = 10,
                                  std::size_t maxImpliedFolders = kMaxImpliedFolders) {
    auto planned = std::make_unique<Planned>();
    for (const std::string& name : selected)
        planned->selection.Add(name);
    planned->plan = std::make_unique<ExtractionPlan>(
        planned->selection, destinationSize, "test.zip", maxImpliedFolders, NameRules::Posix);
    ZipDirectoryInfo info;
    info.fileSize = kDirectoryStart + 1000;
    info.centralDirectoryStart = kDirectoryStart;
    info.entryCount = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const E& e = entries[i];
        ZipEntry entry;
        entry.index = i;
        entry.rawName = e.name;
        entry.flags = flag::kUtf8;
        entry.versionMadeBy = (3 << 8) | 20;
        entry.method = e.method;
        entry.crc32 = 0x1234;
        entry.compressedSize = e.size;
        entry.uncompressedSize = e.usize;
        entry.localHeaderOffset = e.offset >= 0 ? std::uint64_t(e.offset) : i * 1000;
        entry.externalAttributes = (e.link ? kUnixLink : kUnixFile) << 16;
        std::optional<LocalHeader> local;
        if (e.local != Local::Missing) {
            local.emplace();
            local->method = e.method;
            local->crc32 = e.local == Local::Fine ? entry.crc32 : 0;
            local->flags = e.local == Local::CrcInDescriptor ? flag::kDataDescriptor : 0;
            local->dataOffset = entry.localHeaderOffset + 30 + e.name.size();
        }
        planned->plan->Add(info, entry, local);
    }
    planned->plan->Finish(entries.size());
    return planned;
}

std::string Describe(const Problem& p) {
    std::string out = KindName(p.kind);
    if (!p.detail.empty())
        out += '(' + p.detail + ')';
    if (p.value || p.limit)
        out += ' ' + std::to_string(p.value) + '/' + std::to_string(p.limit);
    return out;
}

// Each item as "name kind [problem]": f file, d folder, l link.
std::vector<std::string> Render(const ExtractionPlan& plan) {
    std::vector<std::string> out;
    for (const Item& item : plan.Items()) {
        std::string line = std::string(item.Name()) + ' ' +
                           (item.kind == Kind::File        ? 'f'
                            : item.kind == Kind::Directory ? 'd'
                                                           : 'l');
        if (item.hasProblem)
            line += ' ' + Describe(plan.ProblemOf(item));
        out.push_back(line);
    }
    return out;
}

// The braces set the first field and leave the others at their defaults: 10 stored bytes at the
// entry's default place.
E Link(std::string name) {
    E e{std::move(name)};
    e.link = true;
    return e;
}
// The fields are filled in the order of E, so size comes before offset, the reverse of the
// parameters.
E At(std::string name, std::int64_t offset, std::uint64_t size = 10) {
    E e{std::move(name), size, offset};
    return e;
}
E WithLocal(std::string name, Local local) {
    E e{std::move(name)};
    e.local = local;
    return e;
}
E WithMethod(std::string name, std::uint16_t method) {
    E e{std::move(name)};
    e.method = method;
    return e;
}

using Lines = std::vector<std::string>;

struct ItemsRow {
    std::string tag;
    Entries entries;
    Lines selected;
    int destinationSize;
    Lines expected;
};

std::string PathTooLongLine() {
    return "ab/cde f PathTooLong " + std::to_string(kPosixMaxPath) + "/" +
           std::to_string(kPosixMaxPath - 1);
}

const std::vector<ItemsRow> kItems = {
    // Names and clashes.
    {"refused names",
     Entries{{"../x"}, {"/abs"}, {"ok"}},
     {},
     10,
     {"../x f NameHasDotDot", "/abs f NameIsAbsolute", "ok f"}},
    {"same name twice",
     Entries{{"a.txt"}, {"a.txt"}},
     {},
     10,
     {"a.txt f", "a.txt f SameNameAsEarlier"}},
    {"folder where a file was", Entries{{"a"}, {"a/"}}, {}, 10, {"a f", "a/ d SameNameAsEarlier"}},
    {"folder named twice, implied first",
     Entries{{"d/x"}, {"d/"}, {"d/"}},
     {},
     10,
     {"d/ d", "d/x f"}},
    {"file where a folder is needed",
     Entries{{"f"}, {"f/x"}},
     {},
     10,
     {"f f", "f/x f FileWhereFolderNeeded(f)"}},
    {"a refused path stays out of the table",
     Entries{{"f"}, {"f/x/"}, {"f/x/y"}},
     {},
     10,
     {"f f", "f/x/ d FileWhereFolderNeeded(f)", "f/x/y f FileWhereFolderNeeded(f)"}},
    {"path through a link",
     Entries{Link("l"), {"l/x"}, {"l/m/y"}},
     {},
     10,
     {"l l", "l/x f WritesThroughLink(l)", "l/m/y f WritesThroughLink(l)"}},

    // Implied folders, each once, before what lies below them.
    {"implied folders",
     Entries{{"a/b/c/x"}, {"a/b/y"}, {"a/z/"}},
     {},
     10,
     {"a/ d", "a/b/ d", "a/b/c/ d", "a/b/c/x f", "a/b/y f", "a/z/ d"}},

    // The selection and Mac metadata.
    {"selection",
     Entries{{"a/x"}, {"b/y"}, {"a"}},
     {"a"},
     10,
     {"a/ d", "a/x f", "a f SameNameAsEarlier"}},
    {"mac metadata left out", Entries{{"__MACOSX/._x"}, {".DS_Store"}, {"x"}}, {}, 10, {"x f"}},

    // The full path's length: destination, '/', path, below Linux's PATH_MAX; refused before the
    // folders it implies are planned.
    {"path at the bound", Entries{{"ab/cd"}}, {}, kPosixMaxPath - 7, {"ab/ d", "ab/cd f"}},
    {"path past the bound", Entries{{"ab/cde"}}, {}, kPosixMaxPath - 7, {PathTooLongLine()}},

    // Data shared between entries.
    {"two entries share data",
     Entries{At("a", 0, 100), At("b", 50), At("c", 200), At("d", 0)},
     {},
     10,
     {"a f", "b f DataOverlaps", "c f", "d f DataOverlaps"}},
    {"a refused entry takes no part",
     Entries{At("../a", 0, 100), At("b", 50), At("c", 200, 2 * kDirectoryStart), At("d", 300)},
     {},
     10,
     {"../a f NameHasDotDot", "b f", "c f DataOutsideArchive", "d f"}},
    {"a clash is reported before the overlap",
     Entries{At("a", 0), At("a", 0)},
     {},
     10,
     {"a f", "a f SameNameAsEarlier"}},

    // What the local header says.
    {"local headers",
     Entries{WithLocal("missing", Local::Missing), WithLocal("crc", Local::CrcDiffers),
             WithLocal("descriptor", Local::CrcInDescriptor), At("beyond", kDirectoryStart - 40),
             At("wraps", 0, kMax)},
     {},
     10,
     {"missing f LocalHeaderMissing", "crc f LocalHeaderCrcDiffers", "descriptor f",
      "beyond f DataOutsideArchive", "wraps f DataOutsideArchive"}},

    // Methods, after every other check; a folder's method does not matter.
    {"methods",
     Entries{WithMethod("imploded", 6), WithMethod("d/", 6), WithMethod("lzma", method::kLzma),
             [] {
                 E e = WithMethod("missing", 6);
                 e.local = Local::Missing;
                 return e;
             }(),
             [] {
                 E e = At("overlap", 0);
                 e.method = 6;
                 return e;
             }()},
     {},
     10,
     {"imploded f UnsupportedMethod 6/0", "d/ d", "lzma f", "missing f LocalHeaderMissing",
      "overlap f DataOverlaps"}},
};

class Items : public testing::TestWithParam<ItemsRow> {};

TEST_P(Items, Render) {
    const ItemsRow& row = GetParam();
    const auto planned = MakePlan(row.entries, row.selected, std::size_t(row.destinationSize));
    EXPECT_EQ(Render(*planned->plan), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Plan, Items, testing::ValuesIn(kItems), enginetest::TagName());

// Folders that only names imply are counted across entries and refused past the limit
// before anything is planned for the entry that would pass it.
struct ImpliedRow {
    std::string tag;
    Entries entries;
    bool refused;
};

const std::vector<ImpliedRow> kImplied = {
    {"up to the limit", Entries{{"a/b/x"}, {"c/y"}}, false},
    {"past it", Entries{{"a/b/x"}, {"c/d/y"}}, true},
    {"folders named count as made", Entries{{"a/"}, {"a/b/"}, {"a/b/c/"}, {"a/b/c/x"}}, false},
    {"an entry refused plans none", Entries{{"f"}, {"f/a/b/c/x"}, {"g/h/y"}}, false},
};

class ImpliedFolderLimit : public testing::TestWithParam<ImpliedRow> {};

TEST_P(ImpliedFolderLimit, RefusedPastIt) {
    const ImpliedRow& row = GetParam();
    try {
        MakePlan(row.entries, {}, 10, 3);
        EXPECT_FALSE(row.refused);
    } catch (const JobFailure& failure) {
        ASSERT_TRUE(row.refused);
        EXPECT_EQ(failure.problem().kind, ProblemKind::TooManyImpliedFolders);
        EXPECT_EQ(failure.problem().subject, std::string("test.zip"));
        EXPECT_EQ(failure.problem().limit, std::uint64_t(3));
    }
}

INSTANTIATE_TEST_SUITE_P(Plan, ImpliedFolderLimit, testing::ValuesIn(kImplied),
                         enginetest::TagName());

// The bytes the files take: refused entries, folders and links left out, the sum saturated.
struct BytesRow {
    std::string tag;
    Entries entries;
    std::uint64_t total;
};

std::vector<BytesRow> BytesRows() {
    E big{"big"};
    big.usize = kMax - 1;
    E small{"small"};
    small.usize = 5;
    E refused = WithLocal("refused", Local::CrcDiffers);
    refused.usize = 1000;
    return {
        {"sum", Entries{small, {"d/x"}, Link("l")}, 15},
        {"refused left out", Entries{refused, small}, 5},
        {"saturated", Entries{big, small, small}, kMax},
    };
}

class BytesToWrite : public testing::TestWithParam<BytesRow> {};

TEST_P(BytesToWrite, Sum) {
    EXPECT_EQ(MakePlan(GetParam().entries)->plan->BytesToWrite(), GetParam().total);
}

INSTANTIATE_TEST_SUITE_P(Plan, BytesToWrite, testing::ValuesIn(BytesRows()), enginetest::TagName());

// Where a link's target leads from the link's folder; links on the way are looked up in
// standing ("path=link" stays inside, "path=escaping" leads out).
struct LinkRow {
    std::string tag;
    std::string link;
    std::string target;
    Lines standing;
    std::string expected;
};

const std::vector<LinkRow> kLinks = {
    {"sibling", "d/l", "x", {}, ""},
    {"up inside", "d/e/l", "./../../x", {}, ""},
    {"empty", "l", "", {}, "LinkTargetEmpty"},
    {"control", "l", "a\tb", {}, "LinkTargetHasControl"},
    {"absolute", "l", "/etc/passwd", {}, "LinkTargetOutside(/etc/passwd)"},
    {"climbing out", "d/l", "../../x", {}, "LinkTargetOutside(../../x)"},
    {"out and back in", "l", "../top/x", {}, "LinkTargetOutside(../top/x)"},
    {"into a link", "l", "m/x", {"m=link"}, ""},
    {"back out of a link", "l", "m/../x", {"m=link"}, "LinkTargetThroughLink(m/../x)"},
    {"back out below a link", "l", "m/y/../x", {"m=link"}, "LinkTargetThroughLink(m/y/../x)"},
    {"through an escaping link", "d/l", "../s/x", {"s=escaping"}, "LinkTargetOutside(../s/x)"},
    {"nothing looked up below a link", "l", "m/s/x", {"m=link", "m/s=escaping"}, ""},
};

class LinkTarget : public testing::TestWithParam<LinkRow> {};

TEST_P(LinkTarget, Reason) {
    const LinkRow& row = GetParam();
    std::map<std::string, LinkAt> links;
    for (const std::string& s : row.standing) {
        const std::size_t equals = s.find('=');
        links[s.substr(0, equals)] =
            s.substr(equals + 1) == "link" ? LinkAt::Link : LinkAt::Escaping;
    }
    const auto reason = CheckLinkTarget(row.link, row.target, [&](const std::string& p) {
        const auto it = links.find(p);
        return it == links.end() ? LinkAt::None : it->second;
    });
    EXPECT_EQ(reason ? Describe(*reason) : std::string(), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Plan, LinkTarget, testing::ValuesIn(kLinks), enginetest::TagName());

} // namespace
