// The ZIP container writer on its own (ZIP64 records at their exact thresholds), and the writer
// adding to archives made by other tools: their entries copied byte for byte, still readable.
#include "engine/files.h"
#include "engine/rows.h"
#include "engine_run.h"
#include "engine_text.h"
#include "plain_context.h"
#include "zip/codec/deflate_join.h"
#include "zip/format/container.h"
#include "zip/format/dos_time.h"
#include "zip/write/archive_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libdeflate.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <zlib.h>

namespace fs = std::filesystem;
using namespace zip;
using enginetest::CommandResult;
using support::Contains;
using support::RunTool;
using support::Tail;

namespace {

using support::PlainContext;

void WriteFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Writes size zeros as one deflate stream of joined 1 MiB blocks, a few MB whatever the size.
void WriteZeros(ZipContainerWriter& zip, std::uint64_t size, std::uint32_t& crc,
                std::uint64_t& compressed) {
    constexpr std::size_t kPiece = 1u << 20;
    const std::vector<std::uint8_t> zeros(kPiece);
    libdeflate_compressor* c = libdeflate_alloc_compressor(1);
    std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(c, kPiece));
    const auto compress = [&](std::size_t n, bool last) {
        std::vector<std::uint8_t> stream(
            out.begin(),
            out.begin() + libdeflate_deflate_compress(c, zeros.data(), n, out.data(), out.size()));
        if (!last && !MakeDeflateStreamContinue(stream, n))
            throw std::runtime_error("the zeros' stream could not be joined");
        return stream;
    };
    const std::vector<std::uint8_t> middle = compress(kPiece, false);
    const std::uint32_t pieceCrc = static_cast<std::uint32_t>(crc32(0, zeros.data(), kPiece));
    crc = 0;
    compressed = 0;
    std::uint64_t left = size;
    while (left > kPiece) {
        zip.WriteData(middle.data(), middle.size());
        compressed += middle.size();
        crc = static_cast<std::uint32_t>(crc32_combine(crc, pieceCrc, kPiece));
        left -= kPiece;
    }
    const std::vector<std::uint8_t> tail = compress(static_cast<std::size_t>(left), true);
    zip.WriteData(tail.data(), tail.size());
    compressed += tail.size();
    crc = static_cast<std::uint32_t>(crc32_combine(
        crc, crc32(0, zeros.data(), static_cast<uInt>(left)), static_cast<long>(left)));
    libdeflate_free_compressor(c);
}

// Per entry: name, size, whether its central record has a ZIP64 field; then whether the archive
// ends in ZIP64 records.
const char* kStructure = R"(
import sys, zipfile
path = sys.argv[1]
z = zipfile.ZipFile(path)
for i in z.infolist():
    print(i.filename, i.file_size, 'zip64' if b'\x01\x00' in i.extra[:2] else '-')
with open(path, 'rb') as f:
    f.seek(-42, 2)
    print('end64' if f.read(4) == b'PK\x06\x07' else 'end32', len(z.infolist()))
)";

// Per entry of an archive: its name, the digest of its local header and data as stored, its
// central extra fields (but the ZIP64 field, rebuilt for the entry's new offset) and comment; then
// the archive comment.
const char* kRawEntries = R"(
import sys, zipfile, hashlib, struct
path = sys.argv[1]
z = zipfile.ZipFile(path)
f = open(path, 'rb')
for i in z.infolist():
    f.seek(i.header_offset)
    head = f.read(30)
    n, m = struct.unpack('<HH', head[26:30])
    raw = head + f.read(n + m + i.compress_size)
    extra, at = b'', 0
    while at + 4 <= len(i.extra):
        id, size = struct.unpack('<HH', i.extra[at:at + 4])
        if id != 1: extra += i.extra[at:at + 4 + size]
        at += 4 + size
    print(i.filename, hashlib.sha1(raw).hexdigest(), extra.hex(), i.comment.hex(), i.flag_bits)
print('comment', z.comment.hex())
)";

class ZipContainer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        PrepareTimeZone();
        tmp_ = std::make_unique<enginetest::TempFolder>();
    }
    static void TearDownTestSuite() { tmp_.reset(); }
    static inline std::unique_ptr<enginetest::TempFolder> tmp_;
};

struct ThresholdCase {
    const char* name;
    int entries;
    std::uint64_t bigSize; // one more entry of this many zeros, when not 0
    const char* expected;  // the big entry's line and the end line
};

class Zip64Thresholds : public ZipContainer, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(Zip64Thresholds, RecordsAtTheirThresholds) {
    PROJECT1_NEED_TOOLS("python3", "unzip", "7zz", "bsdtar");
    const int entries = GetParam().entries;
    const std::uint64_t bigSize = GetParam().bigSize;
    const std::string expected = GetParam().expected;
    const fs::path archive = *tmp_ / "threshold.zip";
    fs::remove(archive);
    {
        BufferedFileOutput out(archive);
        ZipContainerWriter zip(out);
        for (int i = 0; i < entries; ++i) {
            // GCC 12 at -O3 sees an overlap inside libstdc++ when a literal is put before a
            // temporary string; there is none (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
            const std::string name = "f" + std::to_string(i);
#pragma GCC diagnostic pop
            NewZipEntry e;
            e.name = name;
            e.mtime = 1700000000;
            e.unixMode = 0100644;
            zip.BeginEntry(e, true);
            zip.EndEntry(0, 0);
        }
        if (bigSize) {
            NewZipEntry e;
            e.name = "big";
            e.method = 8;
            e.uncompressedSize = bigSize;
            e.mtime = 1700000000;
            e.unixMode = 0100644;
            zip.BeginEntry(e, false);
            std::uint32_t crc;
            std::uint64_t compressed;
            WriteZeros(zip, bigSize, crc, compressed);
            zip.EndEntry(crc, compressed);
        }
        zip.Finish({});
        out.Close();
    }
    const std::string a = archive.string();
    CommandResult r = RunTool("python3", {"-c", kStructure, a});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(support::Trimmed(r.output).ends_with(expected)) << Tail(r.output, 200);
    r = RunTool("unzip", {"-tqq", a});
    ASSERT_EQ(r.status, 0) << Tail(r.output, 500);
    r = RunTool("7zz", {"t", a});
    ASSERT_TRUE(r.status == 0 && !Contains(r.output, "Warning") && !Contains(r.output, "Error"))
        << Tail(r.output, 500);
    r = RunTool("bsdtar", {"-tf", a});
    ASSERT_EQ(r.status, 0) << Tail(r.output, 500);
    ASSERT_EQ(support::CountOf(r.output, "\n"), std::size_t(entries + (bigSize ? 1 : 0)));
    fs::remove(archive);
}

INSTANTIATE_TEST_SUITE_P(Container, Zip64Thresholds,
                         ::testing::Values(ThresholdCase{"65534 entries", 65534, 0, "end32 65534"},
                                           ThresholdCase{"65535 entries", 65535, 0, "end64 65535"},
                                           ThresholdCase{"65536 entries", 65536, 0, "end64 65536"},
                                           ThresholdCase{"size 0xFFFFFFFE", 1, 0xFFFFFFFEull,
                                                         "big 4294967294 -\nend32 2"},
                                           ThresholdCase{"size 0xFFFFFFFF", 1, 0xFFFFFFFFull,
                                                         "big 4294967295 zip64\nend32 2"},
                                           ThresholdCase{"size 4 GiB", 1, 0x100000000ull,
                                                         "big 4294967296 zip64\nend32 2"}),
                         [](const ::testing::TestParamInfo<ThresholdCase>& info) {
                             return enginetest::RowName(info.param.name);
                         });

// 4 GiB of stored zeros first: the copied entries of an archive made by zip and a new entry after
// them all start past 4 GiB, so their offsets move into ZIP64 fields.
TEST_F(ZipContainer, EntriesPastFourGiBHaveZip64Offsets) {
    PROJECT1_NEED_TOOLS("zip", "python3", "unzip", "7zz");
    const fs::path dir = *tmp_ / "offsets";
    fs::remove_all(dir);
    WriteFile(dir / "src" / "a.txt", std::string(5000, 'a'));
    WriteFile(dir / "src" / "b.txt", "bee");
    const fs::path old = dir / "old.zip";
    ASSERT_EQ(RunTool("zip", {"-q", old.string(), "a.txt", "b.txt"}, (dir / "src").string()).status,
              0);
    std::ifstream oldFile(old, std::ios::binary);
    ASSERT_TRUE(oldFile);
    const ReadAt read = [&](std::uint64_t offset, void* buffer, std::size_t size) {
        oldFile.clear();
        oldFile.seekg(std::streamoff(offset));
        oldFile.read(static_cast<char*>(buffer), std::streamsize(size));
        return oldFile.gcount() == std::streamsize(size);
    };
    const auto directory = ParseZipDirectory(read, fs::file_size(old));
    ASSERT_TRUE(directory);

    const fs::path archive = dir / "past.zip";
    {
        BufferedFileOutput out(archive);
        ZipContainerWriter zip(out);
        constexpr std::uint64_t kPad = 4ull << 30;
        const std::vector<std::uint8_t> zeros(1u << 20);
        const auto pieceCrc = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
        std::uint32_t crc = 0;
        for (std::uint64_t i = 0; i < kPad / zeros.size(); ++i)
            crc = static_cast<std::uint32_t>(crc32_combine(crc, pieceCrc, zeros.size()));
        NewZipEntry pad;
        pad.name = "pad";
        pad.crc32 = crc;
        pad.compressedSize = pad.uncompressedSize = kPad;
        pad.unixMode = 0100644;
        zip.BeginEntry(pad, true);
        for (std::uint64_t i = 0; i < kPad / zeros.size(); ++i)
            zip.WriteData(zeros.data(), zeros.size());
        zip.EndEntry(crc, kPad);
        std::uint64_t record = directory->centralDirectoryStart;
        for (const ZipEntry& e : directory->entries)
            record = zip.CopyEntry(read, read, directory->fileSize, e, record);
        NewZipEntry after;
        after.name = "after.txt";
        after.crc32 =
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("after"), 5));
        after.compressedSize = after.uncompressedSize = 5;
        after.unixMode = 0100644;
        zip.BeginEntry(after, true);
        zip.WriteData("after", 5);
        zip.EndEntry(after.crc32, 5);
        zip.Finish({});
        out.Close();
    }
    oldFile.close();
    const std::string a = archive.string();
    CommandResult r = RunTool("python3", {"-c", kStructure, a});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(r.output, "pad 4294967296 zip64\na.txt 5000 zip64\nb.txt 3 zip64\n"
                        "after.txt 5 zip64\nend64 4\n");
    ASSERT_EQ(RunTool("unzip", {"-p", a, "a.txt"}).output, std::string(5000, 'a'));
    ASSERT_EQ(RunTool("unzip", {"-p", a, "b.txt"}).output, "bee");
    ASSERT_EQ(RunTool("unzip", {"-p", a, "after.txt"}).output, "after");
    r = RunTool("unzip", {"-tq", a});
    ASSERT_EQ(r.status, 0) << r.output;
    r = RunTool("7zz", {"t", a});
    ASSERT_TRUE(r.status == 0 && !Contains(r.output, "Warning") && !Contains(r.output, "Error"))
        << r.output;
    fs::remove_all(dir);
}

struct OtherToolCase {
    const char* name;
    const char* program;
    std::vector<std::string> args; // run in the source folder; "@A" is the archive
    std::string password;          // the earlier entries' password, when encrypted
};

class OtherToolsArchives : public ZipContainer,
                           public ::testing::WithParamInterface<OtherToolCase> {};

TEST_P(OtherToolsArchives, AddingKeepsTheirEntriesRaw) {
    const OtherToolCase& c = GetParam();
    PROJECT1_NEED_TOOLS("sh", c.program, "python3", "unzip", "7zz");
    const fs::path dir = *tmp_ / "append";
    fs::remove_all(dir);
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "line " + std::to_string(i) + " of the earlier archive\n";
    WriteFile(dir / "old" / "a.txt", text);
    WriteFile(dir / "old" / "sub" / "b.txt", "small");
    WriteFile(dir / "old" / "same.txt", "old version");
    const fs::path archive = dir / "a.zip";
    const std::string a = archive.string();
    std::vector<std::string> args = c.args;
    for (std::string& arg : args)
        for (std::size_t at; (at = arg.find("@A")) != std::string::npos;)
            arg.replace(at, 2, a);
    CommandResult r = RunTool(c.program, args, (dir / "old").string());
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string before = RunTool("python3", {"-c", kRawEntries, a}).output;
    ASSERT_TRUE(Contains(before, "a.txt ")) << before;

    WriteFile(dir / "new" / "same.txt", "new version");
    WriteFile(dir / "new" / "新しい.txt", text + text);
    PlainContext ctx;
    WriteArchive(
        archive,
        {{dir / "new" / "same.txt", "same.txt"}, {dir / "new" / "新しい.txt", "新しい.txt"}}, ctx);

    r = RunTool("python3", {"-c", kRawEntries, a});
    ASSERT_EQ(r.status, 0) << r.output;
    for (const std::string& line : support::Split(before)) {
        if (line.starts_with("same.txt ")) {
            ASSERT_FALSE(Contains(r.output, line)) << r.output; // replaced
        } else {
            ASSERT_TRUE(Contains(r.output, line)) << r.output; // byte for byte, comments and all
        }
    }
    ASSERT_TRUE(Contains(r.output, "新しい.txt ")) << r.output;
    std::vector<std::string> withPassword;
    if (!c.password.empty())
        withPassword = {"-P", c.password};
    std::vector<std::string> args2 = withPassword;
    args2.insert(args2.end(), {"-tq", a});
    r = RunTool("unzip", args2);
    ASSERT_EQ(r.status, 0) << r.output;
    args2 = withPassword;
    args2.insert(args2.end(), {"-p", a, "a.txt"});
    r = RunTool("unzip", args2);
    ASSERT_EQ(r.output, text);
    ASSERT_EQ(RunTool("unzip", {"-p", a, "same.txt"}).output, "new version");
    std::vector<std::string> test7z{"t", a};
    if (!c.password.empty())
        test7z.push_back("-p" + c.password);
    r = RunTool("7zz", test7z);
    ASSERT_TRUE(r.status == 0 && !Contains(r.output, "Warning") && !Contains(r.output, "Error"))
        << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Container, OtherToolsArchives,
    ::testing::Values(
        OtherToolCase{"zip, with comments",
                      "sh",
                      {"-c", "zip -q -r @A . && printf 'entry note\\n' | zip -q -c @A a.txt && "
                             "printf 'archive note\\n' | zip -q -z @A"},
                      ""},
        OtherToolCase{"zip, encrypted with data descriptors",
                      "zip",
                      {"-q", "-r", "-P", "secret", "@A", "."},
                      "secret"},
        OtherToolCase{"7zz", "7zz", {"a", "-tzip", "-bd", "@A", "."}, ""},
        OtherToolCase{
            "7zz, encrypted", "7zz", {"a", "-tzip", "-bd", "-psecret", "@A", "."}, "secret"},
        OtherToolCase{
            "bsdtar", "bsdtar", {"--format", "zip", "-cf", "@A", "a.txt", "sub", "same.txt"}, ""},
        // Entries after 4 GiB of other data: their offsets are in ZIP64 fields, and fit without
        // them once copied.
        OtherToolCase{"python, offsets past 4 GiB",
                      "sh",
                      {"-c", "truncate -s 4G @A && python3 -c \"import zipfile\n"
                             "z = zipfile.ZipFile('@A', 'a')\n"
                             "for n in ['a.txt', 'sub/b.txt', 'same.txt']: z.write(n)\"\n"},
                      ""},
        // Written to a stream that cannot seek: data descriptors with ZIP64 sizes.
        OtherToolCase{"python, streamed ZIP64",
                      "python3",
                      {"-c", R"(
import zipfile
class Stream:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open('@A', 'wb') as out:
    z = zipfile.ZipFile(Stream(out), 'w', zipfile.ZIP_DEFLATED)
    for n in ['a.txt', 'sub/b.txt', 'same.txt']:
        with z.open(n, 'w', force_zip64=True) as f: f.write(open(n, 'rb').read())
    z.close()
)"},
                      ""}),
    [](const ::testing::TestParamInfo<OtherToolCase>& info) {
        return enginetest::RowName(info.param.name);
    });

// An entry dropped halfway (its file changed while it was read) leaves the archive as if it had
// never been begun: byte for byte the archive written without it.
TEST_F(ZipContainer, AbandonedEntryLeavesNoTrace) {
    const struct {
        const char* name;
        int droppedBytes;
    } cases[] = {{"still in the buffer", 1000}, {"partly written out", 10 << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int droppedBytes = c.droppedBytes;
        const fs::path dir = *tmp_ / "abandoned";
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::string content(3u << 20, 'k');
        const auto write = [&](const fs::path& archive, bool withDropped) {
            BufferedFileOutput out(archive);
            ZipContainerWriter zip(out);
            for (const char* name : {"first", "dropped", "last"}) {
                const bool dropped = std::string_view(name) == "dropped";
                if (dropped && !withDropped)
                    continue;
                NewZipEntry e;
                e.name = name;
                e.mtime = 1700000000;
                e.unixMode = 0100644;
                e.uncompressedSize = dropped ? std::uint64_t(droppedBytes) : content.size();
                zip.BeginEntry(e, false);
                if (dropped) {
                    const std::vector<std::uint8_t> junk(static_cast<std::size_t>(droppedBytes), 7);
                    zip.WriteData(junk.data(), junk.size());
                    zip.AbandonEntry();
                    continue;
                }
                zip.WriteData(content.data(), content.size());
                zip.EndEntry(static_cast<std::uint32_t>(
                                 crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                       static_cast<uInt>(content.size()))),
                             content.size());
            }
            zip.Finish({});
            out.Close();
        };
        write(dir / "with.zip", true);
        write(dir / "without.zip", false);
        {
            std::ifstream with(dir / "with.zip", std::ios::binary);
            std::ifstream without(dir / "without.zip", std::ios::binary);
            ASSERT_TRUE(std::equal(std::istreambuf_iterator<char>(with), {},
                                   std::istreambuf_iterator<char>(without), {}));
        }
        if (enginetest::HasTool("unzip")) { // the same check by another reader, where it is
            ASSERT_EQ(RunTool("unzip", {"-tqq", (dir / "with.zip").string()}).status, 0);
        }
        fs::remove_all(dir);
    }
}

} // namespace
