// Archives made at test time: by zip, 7zz, bsdtar and Python's zipfile, and hostile ones
// crafted byte by byte; passwords, free space, cancel and a kill -9 in the middle.
#include "engine/files.h"
#include "engine/posix_only.h"
#include "engine/problem_lines.h"
#include "engine/rows.h"
#include "engine/run_command.h"
#include "reader_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using enginetest::FromUtf8;
using enginetest::KindLine;
using enginetest::KindLines;
using enginetest::Utf8;
using readertest::Listing;
using readertest::ReadTree;
using readertest::ScriptedContext;
using readertest::Shell;
using readertest::TreeNode;
using zip::ProblemKind;
using Lines = std::vector<std::string>;

namespace {

// Writes raw ZIP archives, so that names, hosts, sizes, CRCs and offsets can lie.
const char* kCraft = R"PY(
import struct, sys, zlib, unicodedata, os, random
def zipbytes(entries):
    out = bytearray(); central = bytearray(); offs = []; info = []
    for e in entries:
        data = e.get('data', b''); m = e.get('method', 0)
        if m == 8:
            c = zlib.compressobj(6, zlib.DEFLATED, -15); comp = c.compress(data) + c.flush()
        else:
            comp = data
        crc = e.get('crc', zlib.crc32(data)); us = e.get('usize', len(data)); cs = e.get('csize', len(comp))
        name = e['name']
        if 'share' in e:
            off, crc, _, us = info[e['share']]
        else:
            off = len(out)
            out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, e.get('flags', 0), m, 0, 0x5021,
                               crc, min(cs, 0xffffffff), min(us, 0xffffffff), len(name), 0) + name + comp
        info.append((off, crc, cs, us))
        # Sizes past 32 bits go into a ZIP64 field of the central record, as the sizes' only record.
        extra = b''
        if cs >= 0xffffffff or us >= 0xffffffff:
            extra = struct.pack('<HHQQ', 1, 16, us, cs); cs = us = 0xffffffff
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, (e.get('host', 3) << 8) | 20, 20,
                               e.get('flags', 0), m, 0, 0x5021, crc, cs, us, len(name), len(extra), 0, 0, 0,
                               e.get('ext', 0o100644 << 16), off) + name + extra
    cdoff = len(out); out += central
    out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries), len(central), cdoff, 0)
    return bytes(out)
ok = {'name': b'ok.txt', 'data': b'fine\n'}
link = 0o120777 << 16
nfc = unicodedata.normalize('NFC', '\u30ac.txt').encode(); nfd = unicodedata.normalize('NFD', '\u30ac.txt').encode()
cases = {
  'traversal': [{'name': b'../x', 'data': b'x'}, ok],
  'traversal_inner': [{'name': b'a/../../x', 'data': b'x'}, ok],
  'absolute': [{'name': b'/tmp/abs', 'data': b'x'}, ok],
  'drive': [{'name': b'C:\\x', 'data': b'x', 'host': 0, 'ext': 0x20}, ok],
  'drive_fat_relative': [{'name': b'C:x', 'data': b'x', 'host': 0, 'ext': 0x20}, ok],
  'drive_unix': [{'name': b'C:/x', 'data': b'x'}, ok],
  'drive_unix_backslash': [{'name': b'c:\\x', 'data': b'x'}, ok],
  'backslash_root': [{'name': b'\\x', 'data': b'x', 'host': 0, 'ext': 0x20}, ok],
  'nul': [{'name': b'a\x00b', 'data': b'x'}, ok],
  'control': [{'name': b'a\x1bb', 'data': b'x'}, ok],
  'duplicate_nfc': [{'name': nfc, 'data': b'first', 'flags': 0x800}, {'name': nfd, 'data': b'second', 'flags': 0x800}, ok],
  'link_escape': [{'name': b'l', 'data': b'../../etc', 'ext': link}, ok],
  'link_absolute': [{'name': b'l', 'data': b'/etc', 'ext': link}, ok],
  'write_through_link': [{'name': b'd/', 'ext': 0o40755 << 16}, {'name': b'l', 'data': b'd', 'ext': link}, {'name': b'l/x', 'data': b'x'}, ok],
  'link_via_link': [{'name': b'up', 'data': b'.', 'ext': link}, {'name': b'l', 'data': b'up/../x', 'ext': link}, ok],
  'overlap': [{'name': b'o1', 'data': b'shared data'}, {'name': b'o2', 'share': 0}, ok],
  'stored_size_lie': [{'name': b's', 'data': b'0123456789', 'usize': 5}, ok],
  'deflate_overrun': [{'name': b'd', 'data': b'a' * 1000, 'method': 8, 'usize': 10}, ok],
  'crc_lie': [{'name': b'c', 'data': b'hello', 'crc': 0x12345678}, ok],
  'long_name': [{'name': b'n' * 300, 'data': b'x'}, ok],
  'under_file_deep': [{'name': b'f', 'data': b'f'}, {'name': b'f/x/y/z', 'data': b'z'}, ok],
  'beyond': [{'name': b'big', 'data': b'x', 'csize': 2**31 - 1}, {'name': b'b.txt', 'data': b'b'}, ok],
  # Compressed sizes of 2**64 minus the local header's length: each span ends where it starts.
  # The stream is longer than one read, so that a decoder would write its first part.
  'wrapped_spans': [{'name': b'b0', 'data': b'a' * (4 << 20) + random.Random(1).randbytes(2 << 20),
                     'method': 8, 'csize': 2**64 - 32}] +
                   [{'name': b'b%d' % i, 'share': 0, 'method': 8, 'csize': 2**64 - 32} for i in range(1, 10)] + [ok],
  # Declared sizes whose sum wraps to 1.
  'wrapped_sum': [{'name': b'z.bin', 'data': bytes(2000000)},
                  {'name': b'huge', 'data': b'x', 'usize': 2**64 - 2000000 + 1}],
}
expect = {}
for name, entries in cases.items():
    open(os.path.join(sys.argv[1], name + '.zip'), 'wb').write(zipbytes(entries))
# Names: CP932 bytes without the flag, a Mac NFD name, backslashes from a FAT host and a Unix one.
names = [{'name': '\u8868\u3060\u3088/\u4e00\u89a7\u8868.txt'.encode('cp932'), 'data': b'cp932', 'host': 0, 'ext': 0x20},
         {'name': unicodedata.normalize('NFD', '\u30d1\u30b9\u30ef\u30fc\u30c9.txt').encode(), 'data': b'nfd', 'flags': 0x800},
         {'name': b'win\\dir\\file.txt', 'data': b'fat', 'host': 0, 'ext': 0x20},
         {'name': b'unix\\name.txt', 'data': b'unix'},
         {'name': b'compat\xef\xa6\x99', 'data': b'F999'},
         {'name': b'a:b.txt', 'data': b'colon'}, {'name': b'c:config', 'data': b'c'},
         {'name': b'dir/x:y', 'data': b'xy'}]
open(os.path.join(sys.argv[1], 'names.zip'), 'wb').write(zipbytes(names))
)PY";

// Writes the tree in the current folder into the archive argv[1] with every file compressed by
// the zstd tool (method 93), which neither 7-Zip nor Python's zipfile write.
const char* kZstdZip = R"PY(
import os, struct, subprocess, sys, time, zlib
out = open(sys.argv[1], 'wb'); central = b''; count = 0
for d, ds, fs in os.walk('.'):
    for x in sorted(ds) + sorted(fs):
        path = os.path.join(d, x)[2:]; st = os.stat(path); folder = os.path.isdir(path)
        data = b'' if folder else open(path, 'rb').read()
        comp = b'' if folder else subprocess.run(['zstd', '-q', '-c'], input=data,
                                                 stdout=subprocess.PIPE, check=True).stdout
        method = 0 if folder else 93
        name = (path + '/' if folder else path).encode()
        t = time.localtime(st.st_mtime)
        dtime = (t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec // 2)
        ddate = ((t.tm_year - 1980) << 9) | (t.tm_mon << 5) | t.tm_mday
        crc = zlib.crc32(data); offset = out.tell()
        out.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 63, 0x800, method, dtime, ddate, crc,
                              len(comp), len(data), len(name), 0) + name + comp)
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, (3 << 8) | 63, 63, 0x800, method,
                               dtime, ddate, crc, len(comp), len(data), len(name), 0, 0, 0, 0,
                               st.st_mode << 16, offset) + name
        count += 1
start = out.tell(); out.write(central)
out.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(central), start, 0))
)PY";

// The source tree the tools pack: Japanese names, a random file, a big text, an empty file and
// an empty folder.
bool WriteSources(const fs::path& root) {
    std::error_code error;
    fs::create_directories(root / FromUtf8("日本語フォルダ"), error);
    fs::create_directories(root / "a" / "b", error);
    fs::create_directories(root / "empty dir", error);
    std::string table;
    for (int i = 0; i < 50; ++i)
        table += "表示と一覧表\n";
    std::mt19937 random(7);
    std::string bytes(200000, '\0');
    for (char& c : bytes)
        c = char(random());
    std::string big;
    for (int i = 0; i < 500000; ++i)
        big += "line " + std::to_string(i) + " of a big text file\n";
    return !error && enginetest::WriteFile(root / FromUtf8("日本語フォルダ/表.txt"), table) &&
           enginetest::WriteFile(root / FromUtf8("ガイド.txt"), "guide\n") &&
           enginetest::WriteFile(root / "a" / "b" / "random.bin", bytes) &&
           enginetest::WriteFile(root / "big.txt", big) &&
           enginetest::WriteFile(root / "empty.txt", "");
}

struct Result {
    std::map<std::string, TreeNode> tree;
    std::vector<zip::Problem> problems; // reported, in the order the job met them
    Lines lines;                        // the same, as KindLines
    bool threw = false;
    zip::Problem failure; // what ended the job, when it threw
    // All the job said, for a failure message.
    std::string Said() const {
        return (threw ? "ended by " + KindLine(failure) + '\n' : std::string()) +
               enginetest::Joined(lines);
    }
};

// The problems' details (a link's target, the folder or file in the way), in their order.
Lines Details(const std::vector<zip::Problem>& problems) {
    Lines details;
    for (const zip::Problem& problem : problems)
        details.push_back(problem.detail);
    return details;
}

Result Extract(const fs::path& archive, const fs::path& dest, ScriptedContext& ctx) {
    Result r;
    std::error_code error;
    fs::create_directories(dest, error);
    try {
        zip::ExtractArchive(archive, {}, dest, ctx);
    } catch (const zip::JobFailure& e) {
        r.threw = true;
        r.failure = e.problem();
    }
    r.tree = ReadTree(dest);
    r.problems = ctx.Problems();
    r.lines = KindLines(r.problems);
    return r;
}

// Every "%1" in text replaced.
std::string Arg(std::string text, const std::string& value) {
    for (std::size_t at = text.find("%1"); at != std::string::npos;
         at = text.find("%1", at + value.size()))
        text.replace(at, 2, value);
    return text;
}

std::string Quoted(const fs::path& path) {
    return "'" + Utf8(path) + "'";
}

// What the suite's cases share, made once: the source tree (and how it reads) and the crafted
// archives, where python3 can make them.
struct Shared {
    enginetest::TempFolder work;
    fs::path sources;
    std::map<std::string, TreeNode> sourceTree;
};
Shared* shared = nullptr;

class SharedEnvironment : public testing::Environment {
public:
    void SetUp() override {
        readertest::PinTimeZoneToUtc();
        shared = new Shared;
        shared->sources = shared->work / "src";
        ASSERT_TRUE(WriteSources(shared->sources));
        shared->sourceTree = ReadTree(shared->sources);
        if (!enginetest::MissingTool({"sh", "python3"}).empty())
            return; // the cases that need the crafted archives skip
        const fs::path craft = shared->work / "craft.py";
        ASSERT_TRUE(enginetest::WriteFile(craft, kCraft));
        ASSERT_TRUE(fs::create_directories(shared->work / "crafted"));
        ASSERT_EQ(Shell("python3 " + Quoted(craft) + " " + Quoted(shared->work / "crafted")), 0);
    }
    void TearDown() override {
        delete shared;
        shared = nullptr;
    }
};
[[maybe_unused]] testing::Environment* const kShared =
    testing::AddGlobalTestEnvironment(new SharedEnvironment);

class ReaderMade : public testing::Test {
protected:
    static const fs::path& Work() { return shared->work.Path(); }
    static fs::path WorkPath(std::string_view relative) { return shared->work / relative; }
    static const fs::path& Sources() { return shared->sources; }
    static const std::map<std::string, TreeNode>& SourceTree() { return shared->sourceTree; }
};

// The crafted archives are Python's work.
#define PROJECT1_NEED_CRAFTED() PROJECT1_NEED_TOOLS("sh", "python3")

// The same tree, written by each tool, comes back whole.
struct ToolRow {
    std::string tag;
    std::string tool;
    std::string command; // run in the source folder; %1 is the archive
    std::string password;
};

std::vector<ToolRow> ToolRows() {
    std::vector<ToolRow> rows = {
        {"zip", "zip", "zip -qr %1 .", ""},
        {"zip -P", "zip", "zip -qr -P 'pässwörd' %1 .", "pässwörd"},
        {"7zz", "7zz", "7zz a -bd -tzip %1 . >/dev/null", ""},
        {"7zz -mcp=932", "7zz", "7zz a -bd -tzip -mcp=932 %1 . >/dev/null", ""},
        {"7zz -mem=AES256", "7zz", "7zz a -bd -tzip -mem=AES256 -pSecret1 %1 . >/dev/null",
         "Secret1"},
        {"7zz -mem=ZipCrypto", "7zz", "7zz a -bd -tzip -mem=ZipCrypto -pSecret2 %1 . >/dev/null",
         "Secret2"},
        // ZipCrypto under each decoder: stored, whole and streamed deflate, Deflate64, bzip2.
        {"zip -0 -P", "zip", "zip -qr -0 -P 'pässwörd' %1 .", "pässwörd"},
        {"7zz -mem=ZipCrypto -mx=0", "7zz",
         "7zz a -bd -tzip -mem=ZipCrypto -mx=0 -pSecret2 %1 . >/dev/null", "Secret2"},
        {"7zz -mm=Deflate64 -mem=ZipCrypto", "7zz",
         "7zz a -bd -tzip -mm=Deflate64 -mem=ZipCrypto -pSecret2 %1 . >/dev/null", "Secret2"},
        {"7zz -mm=BZip2 -mem=ZipCrypto", "7zz",
         "7zz a -bd -tzip -mm=BZip2 -mem=ZipCrypto -pSecret2 %1 . >/dev/null", "Secret2"},
        {"bsdtar zipcrypt", "bsdtar",
         "bsdtar --format zip --options zip:encryption=zipcrypt --passphrase Secret4 -cf %1 .",
         "Secret4"},
        // Behind 3,000 bytes of a self-extractor's stub, the entries' offsets not adjusted.
        {"zip -P behind a stub", "zip",
         "zip -qr -P 'pässwörd' %1.inner . && head -c 3000 /dev/urandom | cat - %1.inner > %1",
         "pässwörd"},
        {"7zz -mm=Deflate64", "7zz", "7zz a -bd -tzip -mm=Deflate64 %1 . >/dev/null", ""},
        {"7zz -mm=Deflate64 -mem=AES256", "7zz",
         "7zz a -bd -tzip -mm=Deflate64 -mem=AES256 -pSecret3 %1 . >/dev/null", "Secret3"},
    };
    // The methods decoded by the library made for each (PPMd through libarchive).
    for (const char* method : {"BZip2", "LZMA", "LZMA:eos=off", "XZ", "PPMd"})
        rows.push_back({std::string("7zz -mm=") + method, "7zz",
                        std::string("7zz a -bd -tzip -mm=") + method + " %1 . >/dev/null", ""});
    rows.push_back({"7zz -mm=XZ -mem=AES256", "7zz",
                    "7zz a -bd -tzip -mm=XZ -mem=AES256 -pSecret5 %1 . >/dev/null", "Secret5"});
    rows.push_back({"zstd", "zstd", std::string("python3 - %1 <<'PY'\n") + kZstdZip + "PY\n", ""});
    rows.push_back({"bsdtar", "bsdtar", "bsdtar --format zip -cf %1 .", ""});
    for (const char* method : {"ZIP_STORED", "ZIP_DEFLATED", "ZIP_BZIP2", "ZIP_LZMA"})
        rows.push_back({std::string("python ") + method, "python3",
                        std::string("python3 -c \"import zipfile,os\nz=zipfile.ZipFile(%1,'w',"
                                    "zipfile.") +
                            method +
                            ")\nfor d,ds,fs in os.walk('.'):\n"
                            " [z.write(os.path.join(d,x)) for x in ds+fs]\nz.close()\"",
                        ""});
    return rows;
}

class OtherTools : public ReaderMade, public testing::WithParamInterface<ToolRow> {};

TEST_P(OtherTools, TreeComesBackWhole) {
    const ToolRow& row = GetParam();
    PROJECT1_NEED_TOOLS("sh", row.tool);
    if (row.tool == "zstd")
        PROJECT1_NEED_TOOLS("python3");
    static int n = 0;
    ++n;
    const fs::path archive = WorkPath("tool" + std::to_string(n) + ".zip");
    ASSERT_EQ(Shell("cd " + Quoted(Sources()) + " && " + Arg(row.command, Quoted(archive))), 0);
    auto index = zip::OpenArchiveIndex(archive);
    ASSERT_TRUE(index);
    std::set<std::string> top;
    for (const auto& item : index->TopLevelItems())
        top.insert(item.name);
    ASSERT_TRUE(top.count("日本語フォルダ") && top.count("ガイド.txt") && top.count("big.txt"));
    ScriptedContext ctx;
    if (!row.password.empty())
        ctx.answers = {row.password};
    const Result r = Extract(archive, WorkPath("out" + std::to_string(n)), ctx);
    ASSERT_TRUE(!r.threw && r.problems.empty()) << r.Said();
    ASSERT_EQ(ctx.questions, row.password.empty() ? 0 : 1);
    for (const auto& [path, want] : SourceTree()) {
        auto it = r.tree.find(path);
        ASSERT_NE(it, r.tree.end()) << "missing " << path;
        ASSERT_EQ(it->second.type, want.type) << path;
        ASSERT_EQ(it->second.size, want.size) << path;
        ASSERT_EQ(it->second.crc, want.crc) << path;
        if (want.type == 'f') {
            ASSERT_LE(std::llabs(it->second.mtime - want.mtime), 2) << path;
        }
    }
    ASSERT_EQ(r.tree.size(), SourceTree().size());
}

INSTANTIATE_TEST_SUITE_P(Tools, OtherTools, testing::ValuesIn(ToolRows()), enginetest::TagName());

TEST_F(ReaderMade, Passwords) {
    PROJECT1_NEED_TOOLS("sh", "zip");
    const fs::path archive = WorkPath("secret.zip");
    ASSERT_EQ(Shell("cd " + Quoted(Sources()) + " && zip -qr -P right " + Quoted(archive) +
                    " 日本語フォルダ ガイド.txt"),
              0);
    {
        ScriptedContext ctx; // wrong, then right: asked again, then every entry opens
        ctx.answers = {"wrong", "wrong again", "right"};
        const Result r = Extract(archive, WorkPath("pw1"), ctx);
        ASSERT_TRUE(r.problems.empty() && !r.threw) << r.Said();
        ASSERT_EQ(ctx.questions, 3);
        ASSERT_EQ(ctx.retries, 2);
        ASSERT_EQ(r.tree.at("ガイド.txt").crc, SourceTree().at("ガイド.txt").crc);
    }
    {
        ScriptedContext ctx; // キャンセル: the encrypted entries are reported, none written
        ctx.answers = {std::nullopt};
        const Result r = Extract(archive, WorkPath("pw2"), ctx);
        ASSERT_FALSE(r.threw);
        ASSERT_EQ(r.lines, (Lines{"日本語フォルダ/表.txt: NoPassword", "ガイド.txt: NoPassword"}));
        ASSERT_TRUE(std::none_of(r.tree.begin(), r.tree.end(),
                                 [](auto& n) { return n.second.type == 'f'; }));
    }
}

// ZipCrypto's checks, on archives of zip and 7zz (the check byte from the DOS time, with a
// data descriptor, and from the CRC) and one streamed through zip: a wrong password is asked
// again; a changed check byte of t.txt reads as a wrong password, a changed data byte fails
// its CRC (asked again, as a wrong password that passed the check byte would be, then refused
// at the キャンセル); the other entries extract.
struct ZipCryptoRow {
    std::string tag;
    std::string tool;
    std::string command; // run beside s.txt and t.txt; %1 is the archive
    int changed;         // offset in t.txt's data of the byte changed, or -1
    Lines answers;
    int questions;
    Lines problems; // none when everything extracts
};

const std::string kZipCommand = "zip -q -0 -P pw %1 s.txt t.txt";
const std::string kSevenZipCommand =
    "7zz a -bd -tzip -mem=ZipCrypto -mx=0 -ppw %1 s.txt t.txt >/dev/null";

const std::vector<ZipCryptoRow> kZipCrypto = {
    {"zip, wrong first", "zip", kZipCommand, -1, {"wrong", "pw"}, 2, {}},
    {"7zz, wrong first", "7zz", kSevenZipCommand, -1, {"wrong", "pw"}, 2, {}},
    {"zip from a pipe, wrong first",
     "zip",
     "cat t.txt | zip -q -P pw - - > %1",
     -1,
     {"wrong", "pw"},
     2,
     {}},
    {"zip, check byte", "zip", kZipCommand, 11, {"pw"}, 2, {"t.txt: WrongPassword"}},
    {"7zz, check byte", "7zz", kSevenZipCommand, 11, {"pw"}, 2, {"t.txt: WrongPassword"}},
    {"zip, data byte", "zip", kZipCommand, 5000, {"pw"}, 2, {"t.txt: CrcDiffers"}},
    {"7zz, data byte", "7zz", kSevenZipCommand, 5000, {"pw"}, 2, {"t.txt: CrcDiffers"}},
};

class ZipCryptoChecks : public ReaderMade, public testing::WithParamInterface<ZipCryptoRow> {};

TEST_P(ZipCryptoChecks, Extract) {
    const ZipCryptoRow& row = GetParam();
    PROJECT1_NEED_TOOLS("sh", row.tool);
    if (row.changed >= 0)
        PROJECT1_NEED_TOOLS("python3");
    enginetest::TempFolder dir;
    const fs::path archive = dir / "z.zip";
    std::string numbers;
    for (int i = 1; i <= 20000; ++i)
        numbers += std::to_string(i) + "\n";
    ASSERT_TRUE(enginetest::WriteFile(dir / "s.txt", "small\n"));
    ASSERT_TRUE(enginetest::WriteFile(dir / "t.txt", numbers));
    ASSERT_EQ(Shell("cd " + Quoted(dir.Path()) + " && " + Arg(row.command, Quoted(archive))), 0);
    if (row.changed >= 0) {
        ASSERT_EQ(Shell("python3 -c \"import sys, struct, zipfile\n"
                        "a = sys.argv[1]; i = zipfile.ZipFile(a).getinfo('t.txt')\n"
                        "f = open(a, 'r+b'); f.seek(i.header_offset + 26)\n"
                        "n, m = struct.unpack('<HH', f.read(4))\n"
                        "at = i.header_offset + 30 + n + m + int(sys.argv[2]); f.seek(at)\n"
                        "b = f.read(1); f.seek(at); f.write(bytes([b[0] ^ 0x20]))\" " +
                        Quoted(archive) + " " + std::to_string(row.changed)),
                  0);
    }
    ScriptedContext ctx;
    for (const std::string& answer : row.answers)
        ctx.answers.push_back(answer);
    const Result r = Extract(archive, dir / "out", ctx);
    ASSERT_FALSE(r.threw);
    ASSERT_EQ(ctx.questions, row.questions);
    const auto source = ReadTree(dir.Path());
    ASSERT_EQ(r.lines, row.problems);
    ASSERT_FALSE(r.tree.empty());
    for (const auto& [path, node] : r.tree) { // "-" is what zip read from its input
        ASSERT_EQ(node.crc, source.at(path == "-" ? "t.txt" : path).crc) << path;
    }
    ASSERT_EQ(r.tree.size() + row.problems.size(),
              row.command.find(" - -") != std::string::npos ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Tools, ZipCryptoChecks, testing::ValuesIn(kZipCrypto),
                         enginetest::TagName());

// Forty entries, each with its own password: キャンセル on the second question skips every
// entry no password given so far opens, without asking about each of them.
TEST_F(ReaderMade, CancelSkipsAllUnopened) {
    PROJECT1_NEED_TOOLS("sh", "zip");
    const fs::path archive = WorkPath("forty.zip");
    ASSERT_EQ(Shell("cd " + Quoted(Work()) +
                    " && mkdir forty && cd forty && for i in $(seq 10 49); "
                    "do echo file$i > f$i && zip -q -P pw$i " +
                    Quoted(archive) + " f$i; done"),
              0);
    ScriptedContext ctx;
    ctx.answers = {"pw10", std::nullopt};
    const Result r = Extract(archive, WorkPath("forty-out"), ctx);
    ASSERT_FALSE(r.threw);
    ASSERT_EQ(ctx.questions, 2);
    // Every other entry is left out, in the archive's order. Their kind is not compared: it
    // is WrongPassword, but for the one in 256 whose ZipCrypto check byte the first password
    // happens to pass, which then fails its CRC.
    Lines unopened, subjects;
    for (int i = 11; i < 50; ++i)
        unopened.push_back("f" + std::to_string(i));
    for (const zip::Problem& p : r.problems)
        subjects.push_back(p.subject);
    ASSERT_EQ(subjects, unopened);
    ASSERT_EQ(r.tree.size(), std::size_t(1));
    ASSERT_EQ(r.tree.at("f10").type, 'f');
}

// Links in an encrypted archive (zip -y -P) are made with the right password, and their
// targets are checked as any link's are.
TEST_F(ReaderMade, EncryptedLinks) {
    PROJECT1_NEED_TOOLS("sh", "zip");
    const fs::path archive = WorkPath("links.zip");
    ASSERT_EQ(Shell("cd " + Quoted(Work()) +
                    " && mkdir enclinks && cd enclinks && echo t > t.txt && "
                    "ln -s t.txt good && ln -s ../../etc/passwd bad && "
                    "zip -q -y -P pw " +
                    Quoted(archive) + " t.txt good bad"),
              0);
    ScriptedContext ctx;
    ctx.answers = {"pw"};
    const Result r = Extract(archive, WorkPath("enclinks-out"), ctx);
    ASSERT_FALSE(r.threw);
    ASSERT_EQ(ctx.questions, 1);
    ASSERT_EQ(r.lines, Lines{"bad: LinkTargetOutside"});
    ASSERT_EQ(r.problems[0].detail, std::string("../../etc/passwd"));
    ASSERT_EQ(r.tree.at("good").type, 'l');
    ASSERT_EQ(r.tree.at("good").target, std::string("t.txt"));
    ASSERT_EQ(r.tree.at("t.txt").type, 'f');
    ASSERT_FALSE(r.tree.count("bad"));
}

// Two passwords in one archive (AES, whose 16-bit check value makes a wrong password
// show): the first opens the smallest entry, the others ask again, once, then all extract.
TEST_F(ReaderMade, MixedPasswords) {
    PROJECT1_NEED_TOOLS("sh", "7zz");
    const fs::path archive = WorkPath("mixed.zip");
    ASSERT_EQ(Shell("cd " + Quoted(Sources()) + " && 7zz a -bd -tzip -mem=AES256 -pfirst " +
                    Quoted(archive) + " ガイド.txt >/dev/null && " +
                    "7zz a -bd -tzip -mem=AES256 -psecond " + Quoted(archive) +
                    " big.txt 日本語フォルダ >/dev/null"),
              0);
    ScriptedContext ctx;
    ctx.answers = {"first", "second"};
    const Result r = Extract(archive, WorkPath("mixed"), ctx);
    ASSERT_TRUE(r.problems.empty() && !r.threw) << r.Said();
    ASSERT_EQ(ctx.questions, 2);
    ASSERT_EQ(ctx.retries, 1);
    ASSERT_EQ(r.tree.at("big.txt").crc, SourceTree().at("big.txt").crc);
    ASSERT_EQ(r.tree.at("日本語フォルダ/表.txt").crc, SourceTree().at("日本語フォルダ/表.txt").crc);
    ASSERT_EQ(r.tree.at("ガイド.txt").crc, SourceTree().at("ガイド.txt").crc);
}

// The archive's items: top-level names, implied folders, Mac metadata left out; extracting
// chosen items writes only those.
TEST_F(ReaderMade, ItemsAndSelection) {
    PROJECT1_NEED_TOOLS("sh", "zip");
    const fs::path archive = WorkPath("items.zip");
    ASSERT_EQ(Shell("cd " + Quoted(Sources()) + " && zip -qr " + Quoted(archive) +
                    " 日本語フォルダ a ガイド.txt && "
                    "mkdir -p __MACOSX && touch .DS_Store __MACOSX/._x && zip -qr " +
                    Quoted(archive) + " __MACOSX .DS_Store && rm -r __MACOSX .DS_Store"),
              0);
    auto index = zip::OpenArchiveIndex(archive);
    ASSERT_TRUE(index);
    std::map<std::string, bool> items;
    for (const auto& item : index->TopLevelItems())
        items[item.name] = item.isFolder;
    const std::map<std::string, bool> expected{
        {"日本語フォルダ", true}, {"a", true}, {"ガイド.txt", false}};
    ASSERT_EQ(items, expected);
    ScriptedContext ctx;
    const fs::path dest = WorkPath("selected");
    fs::create_directories(dest);
    zip::ExtractArchive(archive, {"a"}, dest, ctx);
    const auto tree = ReadTree(dest);
    ASSERT_TRUE(tree.count("a/b/random.bin"));
    ASSERT_TRUE(!tree.count("ガイド.txt") && !tree.count("日本語フォルダ"));

    std::error_code error;
    if (!fs::is_directory(readertest::CorpusDir(), error))
        GTEST_SKIP() << "the corpus folder is absent";
    auto msdos = zip::OpenArchiveIndex(readertest::CorpusDir() / "interop" / "la-msdos.zip");
    ASSERT_TRUE(msdos);
    std::map<std::string, bool> dosItems;
    for (const auto& item : msdos->TopLevelItems())
        dosItems[item.name] = item.isFolder;
    const std::map<std::string, bool> dosExpected{
        {"abc", false}, {"def", true}, {"ghi", true}, {"jkl", true}, {"mno", true}};
    ASSERT_EQ(dosItems, dosExpected);
    auto mac = zip::OpenArchiveIndex(readertest::CorpusDir() / "interop" / "la-mac_metadata.zip");
    ASSERT_TRUE(mac);
    ASSERT_EQ(mac->TopLevelItems().size(), std::size_t(1));
    ASSERT_EQ(mac->TopLevelItems().front().name, std::string("file3"));
    for (const char* empty : {"interop/libzip-testempty.zip"}) {
        auto e = zip::OpenArchiveIndex(readertest::CorpusDir() / FromUtf8(empty));
        ASSERT_TRUE(e && e->TopLevelItems().empty()) << empty;
    }
}

// What is no archive yields no index: a folder, a missing file.
TEST_F(ReaderMade, NotArchives) {
    ASSERT_FALSE(zip::OpenArchiveIndex(Work()));
    ASSERT_FALSE(zip::OpenArchiveIndex(WorkPath("missing.zip")));
}

// Nor a FIFO, without hanging on it.
TEST_F(ReaderMade, FifoIsNoArchive) {
    PROJECT1_POSIX_ONLY("a FIFO");
#ifndef _WIN32
    const fs::path fifo = WorkPath("fifo.zip");
    ASSERT_TRUE(enginetest::MakeFifo(fifo.string()));
    ASSERT_FALSE(zip::OpenArchiveIndex(fifo));
    ScriptedContext ctx;
    EXPECT_THROW(zip::ExtractArchive(fifo, {}, Work(), ctx), zip::JobFailure);
#endif
}

// Modes under a umask of 027: setuid, setgid and sticky dropped, the umask applied, and the
// owner can still read every file and open every folder, whatever the archive says.
TEST_F(ReaderMade, Modes) {
    PROJECT1_POSIX_ONLY("the umask and Unix modes");
    PROJECT1_NEED_TOOLS("sh", "python3");
#ifndef _WIN32
    const fs::path archive = WorkPath("modes.zip");
    ASSERT_EQ(Shell("python3 -c \"import zipfile\nz=zipfile.ZipFile('" + Utf8(archive) +
                    "','w')\n"
                    "for name,attr,host in [('f04000',0o104000<<16,3),"
                    "('f0777',0o100777<<16,3),('f6755',0o106755<<16,3),"
                    "('f0200',0o100200<<16,3),('d1777/',(0o41777<<16)|0x10,3),"
                    "('d0200/',(0o40200<<16)|0x10,3),('dosro',0x21,0),('dos',0x20,0)]:\n"
                    " i=zipfile.ZipInfo(name)\n i.external_attr=attr\n"
                    " i.create_system=host\n z.writestr(i,b'' if name[-1]=='/' else b'x')\n"
                    "z.close()\""),
              0);
    ScriptedContext ctx;
    Result r;
    {
        enginetest::ScopedUmask umask(027);
        r = Extract(archive, WorkPath("modes"), ctx);
    }
    ASSERT_TRUE(!r.threw && r.problems.empty()) << r.Said();
    const std::map<std::string, unsigned> expected{
        {"f04000", 0400}, {"f0777", 0750}, {"f6755", 0750}, {"f0200", 0600},
        {"d1777", 0750},  {"d0200", 0700}, {"dosro", 0440}, {"dos", 0640}};
    for (const auto& [name, mode] : expected) {
        ASSERT_TRUE(r.tree.count(name)) << name;
        ASSERT_EQ(r.tree.at(name).mode, mode) << name << ": " << std::oct << r.tree.at(name).mode;
    }
#endif
}

TEST_F(ReaderMade, Names) {
    PROJECT1_NEED_CRAFTED();
    ScriptedContext ctx;
    const Result r = Extract(WorkPath("crafted/names.zip"), WorkPath("names"), ctx);
    ASSERT_TRUE(r.problems.empty()) << r.Said();
    ASSERT_TRUE(r.tree.count("表だよ/一覧表.txt"));  // CP932, 0x5C trail byte
    ASSERT_TRUE(r.tree.count("パスワード.txt"));     // NFD from a Mac, now NFC
    ASSERT_TRUE(r.tree.count("win/dir/file.txt"));   // FAT host: separators
    ASSERT_TRUE(r.tree.count("unix\\name.txt"));     // Unix host: part of the name
    ASSERT_TRUE(r.tree.count("compat\xef\xa6\x99")); // U+F999 kept as it is
    // Colons from a Unix host, where no drive letter can be meant: ordinary names.
    ASSERT_TRUE(r.tree.count("a:b.txt") && r.tree.count("c:config") && r.tree.count("dir/x:y"));
    ASSERT_EQ(r.tree.size(), std::size_t(12));
}

// Each hostile archive: the bad entry is refused with a report naming it, ok.txt extracts,
// and nothing is written outside the folder.
struct HostileRow {
    std::string tag;
    std::string name;
    std::string entry; // control characters as \xNN
    ProblemKind kind;
    std::string detail = {}; // the link or file the kind names
    Lines kept = {};         // what else is rightly written beside ok.txt
    std::uint64_t value = 0;
    std::uint64_t limit = 0;
};

std::vector<HostileRow> HostileRows() {
    using K = ProblemKind;
    return {
        {"traversal", "traversal", "../x", K::NameHasDotDot},
        {"traversal inside", "traversal_inner", "a/../../x", K::NameHasDotDot},
        {"absolute", "absolute", "/tmp/abs", K::NameIsAbsolute},
        {"drive letter", "drive", "C:\\x", K::NameHasDrive},
        {"drive-relative, FAT host", "drive_fat_relative", "C:x", K::NameHasDrive},
        {"drive letter, Unix host", "drive_unix", "C:/x", K::NameHasDrive},
        {"drive and backslash, Unix host", "drive_unix_backslash", "c:\\x", K::NameHasDrive},
        {"backslash root", "backslash_root", "\\x", K::NameIsAbsolute},
        {"NUL", "nul", "a\\x00b", K::NameHasControlCharacter},
        {"escape", "control", "a\\x1Bb", K::NameHasControlCharacter},
        {"duplicate after NFC", "duplicate_nfc", "ガ.txt", K::SameNameAsEarlier, {}, {"ガ.txt"}},
        {"link escapes", "link_escape", "l", K::LinkTargetOutside, "../../etc"},
        {"link absolute", "link_absolute", "l", K::LinkTargetOutside, "/etc"},
        {"write through link", "write_through_link", "l/x", K::WritesThroughLink, "l", {"d", "l"}},
        {"link through link", "link_via_link", "l", K::LinkTargetThroughLink, "up/../x", {"up"}},
        {"overlap", "overlap", "o2", K::DataOverlaps, {}, {"o1"}},
        {"stored size lie", "stored_size_lie", "s", K::StoredSizeDiffers, {}, {}, 10, 5},
        {"deflate overrun", "deflate_overrun", "d", K::DataLongerThanSize},
        {"CRC lie", "crc_lie", "c", K::CrcDiffers},
        {"name too long",
         "long_name",
         std::string(300, 'n'),
         K::NameComponentTooLong,
         {},
         {},
         300,
         255},
        {"file far above", "under_file_deep", "f/x/y/z", K::FileWhereFolderNeeded, "f", {"f"}},
        // Refused already, it takes no part in the overlaps: b.txt after it is sound.
        {"data beyond the archive", "beyond", "big", K::DataOutsideArchive, {}, {"b.txt"}},
    };
}

class Hostile : public ReaderMade, public testing::WithParamInterface<HostileRow> {};

TEST_P(Hostile, RefusedAlone) {
    const HostileRow& row = GetParam();
    PROJECT1_NEED_CRAFTED();
    enginetest::TempFolder root;
    ScriptedContext ctx;
    const Result r = Extract(WorkPath("crafted/" + row.name + ".zip"), root / "out", ctx);
    ASSERT_FALSE(r.threw);
    ASSERT_EQ(r.lines, Lines{KindLine(row.entry, row.kind)});
    ASSERT_EQ(r.problems[0].detail, row.detail);
    ASSERT_EQ(r.problems[0].value, row.value);
    ASSERT_EQ(r.problems[0].limit, row.limit);
    ASSERT_TRUE(r.tree.count("ok.txt"));
    ASSERT_EQ(Listing(root.Path()), Lines{"out"});
    for (const auto& [path, node] : r.tree) {
        ASSERT_TRUE(path == "ok.txt" ||
                    std::find(row.kept.begin(), row.kept.end(), path) != row.kept.end())
            << "written: " << path;
    }
    std::error_code error;
    ASSERT_FALSE(fs::exists("/tmp/abs", error));
}

INSTANTIATE_TEST_SUITE_P(Crafted, Hostile, testing::ValuesIn(HostileRows()), enginetest::TagName());

Lines Split(const std::string& text, char separator) {
    Lines parts(1);
    for (char c : text) {
        if (c == separator)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// Among many entries (a central directory of more than a mebibyte, read in pieces), with the
// path table growing and probing past other paths, each clash is still found: the same bytes
// again, the same name in NFD, a folder needed where a file stands, an explicit folder entry
// after the files that implied it. The reports come in the directory's order, each clash
// with the file it meets, the first entry of a name keeps it, every file holds its own data.
TEST_F(ReaderMade, ClashesAmongManyEntries) {
    PROJECT1_NEED_TOOLS("sh", "python3");
    const fs::path archive = WorkPath("many.zip");
    const fs::path expectedReports = WorkPath("many-reports.txt");
    const char* script = R"PY(
import sys, zipfile, unicodedata, warnings
warnings.simplefilter('ignore')
archive, reports, n = sys.argv[1], sys.argv[2], 20000
expected = []
with zipfile.ZipFile(archive, 'w', zipfile.ZIP_STORED) as z:
    for i in range(n):
        name = 'top/d%03d/\u30ac%05d.txt' % (i // 100, i)
        z.writestr(name, name.encode() + b'\n')
        if i % 997 == 996:
            z.writestr(name, b'again\n')
            expected.append(name + ': SameNameAsEarlier')
            z.writestr(unicodedata.normalize('NFD', name), b'nfd\n')
            expected.append(name + ': SameNameAsEarlier')
            z.writestr(name + '/inner', b'inner\n')
            expected.append(name + '/inner: FileWhereFolderNeeded')
        if i == 12345:
            folder = zipfile.ZipInfo('top/d005/')
            folder.external_attr = (0o40700 << 16) | 0x10
            z.writestr(folder, b'')
open(reports, 'w', encoding='utf-8').write('\n'.join(expected))
)PY";
    const fs::path py = WorkPath("many.py");
    ASSERT_TRUE(enginetest::WriteFile(py, script));
    ASSERT_EQ(
        Shell("python3 " + Quoted(py) + " " + Quoted(archive) + " " + Quoted(expectedReports)), 0);
    const Lines expected = Split(enginetest::ReadFile(expectedReports), '\n');

    auto index = zip::OpenArchiveIndex(archive);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->TopLevelItems().size(), std::size_t(1));
    ASSERT_EQ(index->TopLevelItems().front().name, std::string("top"));

    enginetest::TempFolder root;
    ScriptedContext ctx;
    const Result r = Extract(archive, root / "out", ctx);
    ASSERT_FALSE(r.threw) << r.Said();
    ASSERT_EQ(r.lines, expected);
    for (const zip::Problem& p : r.problems) {
        if (p.kind == ProblemKind::FileWhereFolderNeeded) {
            ASSERT_EQ(p.detail + "/inner", p.subject);
        }
    }
    std::size_t files = 0;
    for (const auto& [path, node] : r.tree) {
        if (node.type != 'f')
            continue;
        ++files;
        ASSERT_EQ(enginetest::ReadFile(root / ("out/" + path)), path + "\n");
    }
    ASSERT_EQ(files, std::size_t(20000));
    ASSERT_EQ(r.tree.at("top/d005").mode & 07777, 0700u);
    ASSERT_EQ(r.tree.at("top/d006").type, 'd');
}

// Links made where links already stand (CopyHere into a folder that is not new): a target
// is resolved through them as the file system will resolve it.
TEST_F(ReaderMade, LinksThroughStandingLinks) {
    PROJECT1_POSIX_ONLY("symbolic links");
    PROJECT1_NEED_TOOLS("sh", "python3");
    const fs::path first = WorkPath("standing1.zip"), second = WorkPath("standing2.zip");
    ASSERT_EQ(Shell("python3 -c \"import zipfile\ndef links(path, pairs):\n"
                    " z=zipfile.ZipFile(path,'w')\n for n,t in pairs:\n"
                    "  i=zipfile.ZipInfo(n)\n  i.external_attr=0o120777<<16\n"
                    "  z.writestr(i,t)\n z.writestr('ok.txt','ok')\n z.close()\n"
                    "links('" +
                    Utf8(first) +
                    "',[('l4','.')])\n"
                    "links('" +
                    Utf8(second) +
                    "',[('m','l4/../outside'),('n','esc/x'),('o','in/f'),"
                    "('p','c1/x')])\""),
              0);
    enginetest::TempFolder root;
    const fs::path dest = root / "out";
    ASSERT_TRUE(fs::create_directories(dest / "sub"));
    std::error_code error;
    fs::create_symlink(root.Path(), dest / "esc", error); // the user's own, leading outside
    ASSERT_FALSE(error) << error.message();
    fs::create_symlink("sub", dest / "in", error);
    ASSERT_FALSE(error) << error.message();
    fs::create_symlink("c2", dest / "c1", error);
    ASSERT_FALSE(error) << error.message();
    fs::create_symlink("c1", dest / "c2", error);
    ASSERT_FALSE(error) << error.message();
    ScriptedContext firstCtx;
    const Result before = Extract(first, dest, firstCtx);
    ASSERT_TRUE(before.problems.empty()) << before.Said();
    ScriptedContext ctx;
    const Result r = Extract(second, dest, ctx);
    ASSERT_FALSE(r.threw);
    ASSERT_EQ(r.lines,
              (Lines{"m: LinkTargetThroughLink", "n: LinkTargetOutside", "p: LinkTargetOutside"}));
    ASSERT_EQ(Details(r.problems), (Lines{"l4/../outside", "esc/x", "c1/x"}));
    ASSERT_EQ(r.tree.at("o").target, std::string("in/f"));
    ASSERT_TRUE(!r.tree.count("m") && !r.tree.count("n") && !r.tree.count("p"));
}

// A file or a link already standing in the destination where the archive needs a folder:
// that folder and what lies below it are refused, the rest extracts, nothing goes through
// the link and what stood there is left as it was.
struct StandingRow {
    std::string tag;
    std::string standing; // empty: a file stands there; else a link to this name beside the
                          // destination
};

const std::vector<StandingRow> kStanding = {
    {"file", ""}, {"link", "elsewhere"}, {"dangling link", "missing"}};

class StandingInTheWay : public ReaderMade, public testing::WithParamInterface<StandingRow> {};

TEST_P(StandingInTheWay, Refused) {
    const std::string& standing = GetParam().standing;
    const bool link = !standing.empty();
    if (link)
        PROJECT1_POSIX_ONLY("symbolic links");
    PROJECT1_NEED_TOOLS("sh", "python3");
    const fs::path archive = WorkPath("inTheWay.zip");
    ASSERT_EQ(Shell("python3 -c \"import zipfile\nz=zipfile.ZipFile('" + Utf8(archive) +
                    "','w')\n"
                    "[z.writestr(n,n) for n in ['d/x.txt','d/e/y.txt','ok.txt']]\n"
                    "z.close()\""),
              0);
    enginetest::TempFolder root;
    const fs::path dest = root / "out", elsewhere = root / "elsewhere";
    ASSERT_TRUE(fs::create_directories(dest) && fs::create_directories(elsewhere));
    if (link) {
        std::error_code error;
        fs::create_symlink(root / standing, dest / "d", error);
        ASSERT_FALSE(error) << error.message();
    } else {
        ASSERT_TRUE(enginetest::WriteFile(dest / "d", "mine"));
    }
    ScriptedContext ctx;
    const Result r = Extract(archive, dest, ctx);
    ASSERT_FALSE(r.threw) << r.Said();
    ASSERT_EQ(r.lines, (Lines{"d/: FolderBlockedByFile", "d/x.txt: FolderBlockedAbove",
                              "d/e/: FolderBlockedAbove", "d/e/y.txt: FolderBlockedAbove"}));
    ASSERT_EQ(Details(r.problems), (Lines{"", "d", "d", "d"}));
    ASSERT_EQ(r.tree.size(), std::size_t(2));
    ASSERT_EQ(r.tree.at("ok.txt").type, 'f');
    ASSERT_EQ(r.tree.at("d").type, link ? 'l' : 'f');
    ASSERT_TRUE(fs::is_empty(elsewhere));
    std::error_code error;
    ASSERT_FALSE(fs::exists(root / "missing", error));
}

INSTANTIATE_TEST_SUITE_P(Standing, StandingInTheWay, testing::ValuesIn(kStanding),
                         enginetest::TagName());

// Too little room: a clear error before anything is written, naming the archive, the bytes
// needed and the bytes free, also where the declared sizes add up past 2^64 (to 1, were the
// sum to wrap).
struct FreeSpaceRow {
    std::string tag;
    std::string archive;
    std::uint64_t needed;
};

const std::vector<FreeSpaceRow> kFreeSpace = {
    {"two megabytes", "twomegs.zip", 2000006},
    {"sizes that wrap", "crafted/wrapped_sum.zip", 18446744073709551615ull},
};

class FreeSpace : public ReaderMade, public testing::WithParamInterface<FreeSpaceRow> {};

TEST_P(FreeSpace, RefusedBeforeWriting) {
    PROJECT1_POSIX_ONLY("a tmpfs of one megabyte");
    PROJECT1_NEED_TOOLS("sh", "zip", "python3");
#ifndef _WIN32
    const FreeSpaceRow& row = GetParam();
    enginetest::TempFolder mountPoint;
    enginetest::ScopedTmpfs tmpfs(mountPoint.Path().string(), "1m");
    if (!tmpfs.Mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
    const fs::path archive = WorkPath(row.archive);
    std::error_code error;
    if (!fs::exists(archive, error)) {
        ASSERT_EQ(Shell("cd " + Quoted(Work()) +
                        " && head -c 2000000 /dev/zero > z.bin && zip -q " + Quoted(archive) +
                        " z.bin && rm z.bin && cd src && zip -q " + Quoted(archive) +
                        " ガイド.txt"),
                  0);
    }
    ScriptedContext ctx;
    const Result r = Extract(archive, mountPoint.Path(), ctx);
    ASSERT_TRUE(r.threw);
    ASSERT_EQ(KindLine(r.failure), KindLine(Utf8(archive.filename()), ProblemKind::NotEnoughSpace));
    ASSERT_EQ(r.failure.value, row.needed);
    ASSERT_TRUE(r.failure.limit > 0 && r.failure.limit <= (1u << 20)) << r.failure.limit;
    ASSERT_TRUE(r.tree.empty());
#endif
}

INSTANTIATE_TEST_SUITE_P(Space, FreeSpace, testing::ValuesIn(kFreeSpace), enginetest::TagName());

// Ten entries on one stream, each with a compressed size that wraps its span to nothing
// (ends where it starts): each is refused as running past the archive before a byte of it
// is written, ok.txt extracts.
TEST_F(ReaderMade, WrappedSpans) {
    PROJECT1_NEED_CRAFTED();
    enginetest::TempFolder root;
    ScriptedContext ctx;
    const Result r = Extract(WorkPath("crafted/wrapped_spans.zip"), root / "out", ctx);
    ASSERT_FALSE(r.threw);
    Lines refused;
    for (int i = 0; i < 10; ++i)
        refused.push_back("b" + std::to_string(i) + ": DataOutsideArchive");
    ASSERT_EQ(r.lines, refused);
    ASSERT_EQ(r.tree.size(), std::size_t(1));
    ASSERT_TRUE(r.tree.count("ok.txt"));
    ASSERT_EQ(ctx.BytesDone(), std::uint64_t(5));
}

// The end record's count against the directory's bytes: 70,000 entries whose count was
// kept modulo 65,536 without a ZIP64 record (Python's zipfile, which reads all of them, made
// it), a count that no such wrap explains, and a comment full of fake end records. All
// entries or a clear refusal, never part of them without a word.
struct CountRow {
    std::string tag;
    std::string archive;
    int files; // -1: the archive cannot be read
};

const std::vector<CountRow> kCounts = {
    {"count modulo 65,536", "modulo.zip", 70000},
    {"count one more", "off_by_one.zip", -1},
    {"comment of fake end records", "fake_ends.zip", 2},
};

class DirectoryCounts : public ReaderMade, public testing::WithParamInterface<CountRow> {};

TEST_P(DirectoryCounts, AllOrRefused) {
    const CountRow& row = GetParam();
    PROJECT1_NEED_TOOLS("sh", "python3");
    const fs::path folder = WorkPath("counts");
    std::error_code error;
    if (!fs::exists(folder, error)) {
        fs::create_directories(folder);
        const char* script = R"PY(
import io, struct, sys, zipfile
out = sys.argv[1]
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, 'w') as z:
    for i in range(70000):
        z.writestr('d%03d/f%05d' % (i // 100, i), b'')
data = buffer.getvalue()
# Without the ZIP64 records that zipfile writes for more than 65,535 entries.
z64 = data.rfind(b'PK\x06\x06')
size, offset = struct.unpack('<QQ', data[z64 + 40:z64 + 56])
end = lambda count: struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, size, offset, 0)
open(out + '/modulo.zip', 'wb').write(data[:z64] + end(70000 % 65536))
open(out + '/off_by_one.zip', 'wb').write(data[:z64] + end(70000 % 65536 + 1))
assert len(zipfile.ZipFile(out + '/modulo.zip').infolist()) == 70000
with zipfile.ZipFile(out + '/fake_ends.zip', 'w') as z:
    z.writestr('a.txt', b'a')
    z.writestr('d/b.txt', b'b')
    z.comment = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0, 0, 0, 0, 0) * 2978
)PY";
        const fs::path py = WorkPath("counts.py");
        ASSERT_TRUE(enginetest::WriteFile(py, script));
        ASSERT_EQ(Shell("python3 " + Quoted(py) + " " + Quoted(folder)), 0);
    }
    const fs::path path = folder / row.archive;
    ASSERT_EQ(bool(zip::OpenArchiveIndex(path)), row.files >= 0);
    enginetest::TempFolder root;
    ScriptedContext ctx;
    const Result r = Extract(path, root / "out", ctx);
    if (row.files < 0) {
        ASSERT_TRUE(r.threw);
        ASSERT_EQ(KindLine(r.failure), KindLine(row.archive, ProblemKind::NotAnArchive));
        ASSERT_TRUE(r.tree.empty());
        return;
    }
    ASSERT_TRUE(!r.threw && r.problems.empty()) << r.Said();
    const auto count = std::count_if(r.tree.begin(), r.tree.end(),
                                     [](const auto& node) { return node.second.type == 'f'; });
    ASSERT_EQ(int(count), row.files);
}

INSTANTIATE_TEST_SUITE_P(Counts, DirectoryCounts, testing::ValuesIn(kCounts),
                         enginetest::TagName());

// A big file (written on a second thread, zero stretches left as holes) comes back byte
// for byte, a zero stretch at its end included.
TEST_F(ReaderMade, BigFileWithZeroStretches) {
    PROJECT1_NEED_TOOLS("sh", "python3");
    const fs::path archive = WorkPath("holes.zip");
    const fs::path original = WorkPath("holes.bin");
    ASSERT_EQ(Shell("python3 -c \"import os,zipfile\nr=os.urandom\n"
                    "d=r(5<<20)+bytes(17<<20)+b'x'+bytes(9<<20)+r(33<<20)+bytes(21<<20)\n"
                    "open('" +
                    Utf8(original) +
                    "','wb').write(d)\n"
                    "z=zipfile.ZipFile('" +
                    Utf8(archive) +
                    "','w',zipfile.ZIP_DEFLATED,compresslevel=1)\n"
                    "z.write('" +
                    Utf8(original) + "','holes.bin')\nz.close()\""),
              0);
    ScriptedContext ctx;
    const fs::path dest = WorkPath("holes");
    const Result r = Extract(archive, dest, ctx);
    ASSERT_TRUE(!r.threw && r.problems.empty()) << r.Said();
    const std::string a = enginetest::ReadFile(original),
                      b = enginetest::ReadFile(dest / "holes.bin");
    ASSERT_EQ(b.size(), a.size());
    ASSERT_TRUE(a == b);
}

// Cancel stops within a fraction of a second and leaves no file that is not whole.
TEST_F(ReaderMade, Cancel) {
    PROJECT1_NEED_TOOLS("sh", "python3");
    const fs::path archive = WorkPath("zeros.zip");
    ASSERT_EQ(Shell("python3 -c \"import "
                    "zipfile\nz=zipfile.ZipFile('" +
                    Utf8(archive) +
                    "','w',zipfile.ZIP_DEFLATED,compresslevel=1)\n"
                    "f=z.open('zeros.bin','w',force_zip64=True)\nb=bytes(1<<20)\n[f.write(b) for "
                    "_ in range(3000)]\nf.close()\n"
                    "z.writestr('small.txt','x')\nz.close()\""),
              0);
    ScriptedContext ctx;
    const fs::path dest = WorkPath("cancelled");
    fs::create_directories(dest);
    bool cancelled = false;
    std::atomic<bool> ended{false};
    std::thread worker([&] {
        try {
            zip::ExtractArchive(archive, {}, dest, ctx);
        } catch (const zip::Cancelled&) {
            cancelled = true;
        } catch (...) {
        }
        ended = true;
    });
    while (ctx.BytesDone() < (64u << 20) && !ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = std::chrono::steady_clock::now();
    ctx.RequestCancel();
    worker.join();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    ASSERT_TRUE(cancelled);
    ASSERT_LT(elapsed, 2000);
    const auto tree = ReadTree(dest);
    ASSERT_FALSE(tree.count("zeros.bin"));
    for (const auto& [path, node] : tree) {
        ASSERT_EQ(path, "small.txt");
    }
}

// kill -9 in the middle: every file under its final name is whole.
TEST_F(ReaderMade, KilledMidway) {
    PROJECT1_POSIX_ONLY("a child process killed with SIGKILL, and /proc");
    PROJECT1_NEED_TOOLS("sh", "python3");
#ifndef _WIN32
    const fs::path archive = WorkPath("many.zip");
    ASSERT_EQ(Shell("python3 -c \"import "
                    "zipfile\nz=zipfile.ZipFile('" +
                    Utf8(archive) +
                    "','w',zipfile.ZIP_DEFLATED,compresslevel=1)\n"
                    "b=b'0123456789abcdef'*(1<<16)\nfor i in range(24):\n "
                    "f=z.open('f%d.bin'%i,'w')\n "
                    "[f.write(b) for _ in range(60+i)]\n f.close()\nz.close()\""),
              0);
    const fs::path dest = WorkPath("killed");
    fs::create_directories(dest);
    enginetest::ChildProcess child;
    ASSERT_TRUE(child.Start({READER_EXTRACT_HELPER, archive.string(), dest.string()}));
    const auto start = std::chrono::steady_clock::now();
    bool sawPart = false;
    while (!sawPart && std::chrono::steady_clock::now() - start < std::chrono::seconds(20) &&
           child.Running()) {
        for (const auto& [path, node] : ReadTree(dest))
            if (path.find(".part") != std::string::npos && node.size > 0)
                sawPart = true;
        // A file still being written can also be unnamed: open in the child, not yet linked.
        std::error_code error;
        for (const auto& fd :
             fs::directory_iterator("/proc/" + std::to_string(child.Pid()) + "/fd", error)) {
            const std::string target = fs::read_symlink(fd, error).string();
            if (target.find("/killed/") != std::string::npos &&
                target.find("(deleted)") != std::string::npos)
                sawPart = true;
        }
        if (!sawPart)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (child.Running())
        child.Kill();
    ASSERT_TRUE(sawPart) << "the child never had a file in progress";
    child.Wait();
    for (const auto& [path, node] : ReadTree(dest)) {
        if (path.find(".part") != std::string::npos)
            continue; // a temporary name: never taken for the file itself
        const int i = std::stoi(path.substr(1));
        ASSERT_EQ(node.size, std::uint64_t(60 + i) << 20) << path;
    }
#endif
}

} // namespace
