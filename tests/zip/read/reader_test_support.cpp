/*
 * Runs an archive reader over a corpus and compares what lands on disk with what JSON files
 * expect. CorpusRows turns those files into test parameters, and CheckCorpusCase takes one of
 * them, extracts its archive into a temporary folder with a scripted password, reads the result
 * back with ReadTree and compares types, sizes, checksums, link targets and times. The JSON parser
 * and the CRC-32 are written here, so the checksum is worked out apart from the extraction.
 * Expected times are taken as UTC while ZIP's DOS times are local, so PinTimeZoneToUtc has to come
 * before the extraction.
 */
#include "reader_test_support.h"

#include "engine/files.h"
#include "engine/posix_only.h"
#include "engine/problem_lines.h"
#include "engine/run_command.h"
#include "zip/format/entry_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using enginetest::FromUtf8;
using enginetest::Utf8;

namespace readertest {

// Hands out the prepared answers in order, each once. With none left it returns an empty optional,
// and the question still counts. A retry counts in both totals.
std::optional<std::string> ScriptedContext::AskPassword(const std::string&, bool retry) {
    ++questions;
    if (retry)
        ++retries;
    if (answers.empty())
        return std::nullopt;
    // Copied before the pop, which destroys the element that front() refers to.
    auto answer = answers.front();
    answers.pop_front();
    return answer;
}

namespace {

// Eight tables, so that a loop step takes eight bytes: the big corpus file is five gigabytes.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;
// Built on the first call and shared from then on; C++ makes the initialisation of a local static
// happen once even with several threads. Row k holds the effect of a byte that is followed by k
// zero bytes.
const CrcTables& Tables() {
    static const CrcTables tables = [] {
        CrcTables t{};
        // Row 0 is the usual table for one byte a step, lowest bit first. For i = 128 seven shifts
        // leave 1, and the eighth step gives 0xEDB88320 itself.
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        // Each row feeds one more zero byte to the row before it, so the rows must be filled in
        // rising order.
        for (std::size_t k = 1; k < 8; ++k)
            for (std::size_t i = 0; i < 256; ++i)
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
        return t;
    }();
    return tables;
}

// The epoch of file_clock is up to the library, so the time is moved to the system clock first.
// Floor rounds down before 1970 as well: half a second before the epoch gives -1, not 0.
std::int64_t SecondsOf(fs::file_time_type time) {
    const auto system = std::chrono::file_clock::to_sys(time);
    return std::chrono::floor<std::chrono::seconds>(system).time_since_epoch().count();
}

// A link's own time: the standard library only gives what a link leads to.
std::int64_t LinkTime(const fs::path& link) {
#ifdef _WIN32
    (void)link;
    return -1;
#else
    // lstat describes the link itself and does not follow it. A failure gives -1.
    struct stat st {};
    return ::lstat(link.c_str(), &st) == 0 ? std::int64_t(st.st_mtime) : -1;
#endif
}

// Reads a mebibyte at a time, so the size of the file does not matter for memory. A file that
// cannot be opened gives 0, the same as an empty one.
std::uint32_t FileCrc(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    std::uint32_t crc = 0;
    while (in) {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        // The last read usually comes up short and sets the stream's failure state, yet gcount
        // still tells how many bytes arrived. They are added before the loop looks at the state.
        crc = Crc32(buffer.data(), std::size_t(in.gcount()), crc);
    }
    return crc;
}

// Fills the map with paths relative to the root, joined by slashes on every system. An error in
// listing a folder ends that folder without throwing, and an entry whose status cannot be read is
// left out.
void Walk(const fs::path& dir, const std::string& relative, std::map<std::string, TreeNode>& tree) {
    std::error_code error;
    fs::directory_iterator it(dir, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::path full = it->path();
        const std::string rel = (relative.empty() ? "" : relative + "/") + Utf8(full.filename());
        std::error_code statError;
        // Looks at the link and not at its target, so a link to a folder is recorded as a link and
        // the recursion does not enter it.
        const fs::file_status st = fs::symlink_status(full, statError);
        if (statError)
            continue;
        TreeNode node;
        // Keeps the twelve mode bits: read, write and execute for the three classes, and
        // set-user-ID, set-group-ID and sticky.
        node.mode = unsigned(st.permissions()) & 07777;
        if (fs::is_symlink(st)) {
            node.type = 'l';
            node.mtime = LinkTime(full);
            node.target = Utf8(fs::read_symlink(full, statError));
            tree[rel] = node;
            continue;
        }
        // last_write_time follows links, which is harmless here since links have been dealt with
        // above.
        node.mtime = SecondsOf(fs::last_write_time(full, statError));
        if (fs::is_directory(st)) {
            node.type = 'd';
            tree[rel] = node;
            Walk(full, rel, tree);
            continue;
        }
        // Whatever is neither a link nor a folder counts as a file, but only a regular one is
        // opened. Reading a FIFO, for instance, could block.
        node.type = 'f';
        if (fs::is_regular_file(st)) {
            node.size = fs::file_size(full, statError);
            node.crc = FileCrc(full);
        }
        tree[rel] = node;
    }
}

} // namespace

// The register is inverted on entry and again on return, so a result can be passed back in to go
// on: the CRC of "ab" is that of "b" started from the CRC of "a". A new calculation starts from 0.
std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc) {
    const CrcTables& t = Tables();
    const auto* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
    for (; size >= 8; p += 8, size -= 8) {
        // Put together by shifts, which gives the same value on any byte order and needs no
        // alignment. Only these four bytes meet the old CRC, as the register is 32 bits wide.
        const std::uint32_t lo = crc ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                        std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
        const std::uint32_t hi = std::uint32_t(p[4]) | std::uint32_t(p[5]) << 8 |
                                 std::uint32_t(p[6]) << 16 | std::uint32_t(p[7]) << 24;
        // The first of the eight bytes has seven after it and so uses row 7; the last has none and
        // uses row 0.
        crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
              t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    }
    // The remaining bytes, seven at most, go one at a time.
    for (; size > 0; ++p, --size)
        crc = t[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// The root itself has no entry in the map. A missing root gives an empty map, just as an empty
// folder does.
std::map<std::string, TreeNode> ReadTree(const fs::path& root) {
    std::map<std::string, TreeNode> tree;
    Walk(root, "", tree);
    return tree;
}

// The environment variable wins when it is set and not empty. Otherwise the path comes from the
// macro of the same name, fixed when the tests are built.
fs::path CorpusDir() {
    const char* env = std::getenv("PROJECT1_CORPUS_DIR");
    return env && *env ? FromUtf8(env) : FromUtf8(PROJECT1_CORPUS_DIR);
}

int Shell(const std::string& command) {
    return enginetest::RunShell(command);
}

namespace {

// Just enough JSON for the corpus's expected files: objects, arrays, strings (\u escapes
// included), numbers, true, false, null.
struct Json {
    enum Type { Null, Bool, Number, String, Array, Object } type = Null;
    bool boolean = false;
    // A double holds whole numbers exactly up to 2^53, which is far above the five gigabytes of
    // the largest archive.
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    bool contains(const std::string& key) const { return members.count(key) != 0; }
    // A missing key gives a shared null value, so lookups can be chained without a test at each
    // step. The conversions below answer a wrong type with an empty string, zero or false.
    const Json& value(const std::string& key) const {
        static const Json none;
        const auto it = members.find(key);
        return it == members.end() ? none : it->second;
    }
    std::string toString() const { return type == String ? text : std::string(); }
    double toDouble() const { return type == Number ? number : 0; }
    int toInt() const { return int(toDouble()); }
    bool toBool() const { return type == Bool && boolean; }
    // A hexadecimal string's value; 0 when it is none.
    std::uint32_t toHex() const {
        if (type != String || text.empty())
            return 0;
        char* end = nullptr;
        const unsigned long value = std::strtoul(text.c_str(), &end, 16);
        // The number must reach the end of the text: "1f" gives 31, "1fz" gives 0. A caller that
        // must tell a real zero from a missing value has to ask contains().
        return *end == '\0' ? std::uint32_t(value) : 0;
    }
};

// A recursive descent over the text with one cursor, i_. A method moves the cursor past what it
// accepts and returns false on malformed text. The cursor is not moved back after a failure, so a
// failed parse is given up as a whole.
class JsonParser {
public:
    explicit JsonParser(const std::string& text) : s_(text) {}
    std::optional<Json> Parse() {
        Json value;
        if (!Value(value))
            return std::nullopt;
        Space();
        // Anything but white space after the value makes the whole text invalid.
        return i_ == s_.size() ? std::optional<Json>(std::move(value)) : std::nullopt;
    }

private:
    void Space() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
            ++i_;
    }
    // Skips white space, then moves on only if the character matches. A false result leaves the
    // next token in place, so the method also serves to look ahead.
    bool Take(char c) {
        Space();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool Word(const char* word) {
        const std::string w(word);
        if (s_.compare(i_, w.size(), w) != 0)
            return false;
        i_ += w.size();
        return true;
    }
    // Exactly four digits in either case: "00e9" gives 233. The length is checked first, so the
    // loop cannot run past the end.
    bool Hex4(unsigned& out) {
        if (i_ + 4 > s_.size())
            return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                out |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                out |= unsigned(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    // Starts after the opening quote and takes the closing one. Bytes outside escapes are copied
    // as they are, so UTF-8 passes through. Text that ends before the closing quote is refused.
    bool StringBody(std::string& out) {
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"')
                return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size())
                return false;
            const char e = s_[i_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned cp = 0;
                if (!Hex4(cp))
                    return false;
                if (cp >= 0xD800 && cp < 0xDC00 && Word("\\u")) {
                    unsigned low = 0;
                    if (!Hex4(low) || low < 0xDC00 || low >= 0xE000)
                        return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                zip::AppendUtf8(out, char32_t(cp));
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }
    // The first character decides the kind of value. The caller passes a fresh Json, whose type is
    // already Null, so the word null needs no assignment.
    bool Value(Json& v) {
        Space();
        if (i_ >= s_.size())
            return false;
        const char c = s_[i_];
        if (c == '{') {
            ++i_;
            v.type = Json::Object;
            if (Take('}'))
                return true;
            do {
                std::string key;
                // The order matters: members[key] is evaluated only after StringBody has filled
                // the key. After a comma another key is required, so a comma before the closing
                // brace is refused.
                if (!Take('"') || !StringBody(key) || !Take(':') || !Value(v.members[key]))
                    return false;
            } while (Take(','));
            return Take('}');
        }
        if (c == '[') {
            ++i_;
            v.type = Json::Array;
            if (Take(']'))
                return true;
            do {
                // The element is added first and parsed in place. The reference stays good because
                // nested values grow their own vectors, not this one.
                v.items.emplace_back();
                if (!Value(v.items.back()))
                    return false;
            } while (Take(','));
            return Take(']');
        }
        if (c == '"') {
            ++i_;
            v.type = Json::String;
            return StringBody(v.text);
        }
        if (Word("true") || Word("false")) {
            v.type = Json::Bool;
            // The cursor is already past the word. Four characters back is the 't' of "true" but
            // the 'a' of "false".
            v.boolean = s_[i_ - 4] == 't';
            return true;
        }
        if (Word("null"))
            return true;
        // strtod needs the terminator that c_str() provides. If it takes nothing, no kind of value
        // starts here.
        const char* start = s_.c_str() + i_;
        char* end = nullptr;
        v.number = std::strtod(start, &end);
        if (end == start)
            return false;
        v.type = Json::Number;
        i_ += std::size_t(end - start);
        return true;
    }

    // Refers to the caller's text and does not copy it, so the text must outlive the parser.
    const std::string& s_;
    std::size_t i_ = 0;
};

// The temporary string lives until the end of the full expression, which is long enough for the
// parser. Text that does not parse gives a null value.
Json ReadJson(const fs::path& path) {
    return JsonParser(enginetest::ReadFile(path)).Parse().value_or(Json());
}

// CorpusCases sorts by this list, so that the archives that take long can be run apart from the
// others.
const std::set<std::string> kBigArchives = {"zip64/cc-5GB_of_Zeros.zip",
                                            "zip64/cc-100k_Files_WindowsCompressedFolders.zip"};

// Archives whose expected outcome this reader deliberately does not reach, and why.
enum class Deviation { None, UnsupportedMethod, LegacyNamesNotCp932 };
// Matches the exact path given in the JSON file, letter case included.
Deviation DeviationFor(const std::string& file) {
    if (file == "interop/cc-SHRUNK.ZIP")
        return Deviation::UnsupportedMethod; // Shrink (method 1): reported as unsupported
    if (file == "encodings/clsty-old7z_cp936.zip" || file == "encodings/zip2-non_utf8.zip")
        return Deviation::LegacyNamesNotCp932; // GBK names read as CP932, as the rule says
    return Deviation::None;
}

// Takes "1970-01-02 00:00:01" as 86401. A zero month and day, which is how an empty DOS date
// reads, means that no time is known. Text after the seconds is ignored.
std::optional<std::int64_t> ParseUtc(const std::string& text) {
    if (text.size() < 19 || text.rfind("1980-00-00", 0) == 0)
        return std::nullopt;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute,
                    &second) != 6)
        return std::nullopt;
    using namespace std::chrono;
    const sys_days date =
        year_month_day{std::chrono::year(year), std::chrono::month(unsigned(month)),
                       std::chrono::day(unsigned(day))};
    // Dividing the days by one second gives a plain count of seconds, to which the time of day is
    // added.
    return std::int64_t(date.time_since_epoch() / seconds(1)) + hour * 3600 + minute * 60 + second;
}

} // namespace

std::vector<std::string> Listing(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator();
         it.increment(error))
        names.push_back(Utf8(it->path().filename()));
    // A directory is listed in no particular order; sorting lets the result be compared with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<fs::path> CorpusCases(bool big) {
    std::vector<fs::path> cases;
    std::error_code error;
    for (fs::directory_iterator it(CorpusDir() / "expected", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        if (it->path().extension() != ".json" || !it->is_regular_file())
            continue;
        const std::string file = ReadJson(it->path()).value("file").toString();
        // A JSON file that does not parse has an empty name here and so falls among the small
        // cases, where CheckCorpusCase reports it.
        if ((kBigArchives.count(file) != 0) == big)
            cases.push_back(it->path());
    }
    std::sort(cases.begin(), cases.end());
    return cases;
}

void PinTimeZoneToUtc() {
#ifdef _WIN32
    _putenv_s("TZ", "UTC0");
    _tzset();
#else
    // The variable alone is not enough: tzset makes the C library read it again. The setting holds
    // for the whole process.
    setenv("TZ", "UTC", 1);
    tzset();
#endif
}

bool CorpusPresent() {
    std::error_code error;
    return fs::is_directory(CorpusDir() / "expected", error);
}

std::vector<CorpusRow> CorpusRows(bool big) {
    // Without a corpus there is still one row, with an empty path, so the caller gets a parameter
    // and not an empty list.
    if (!CorpusPresent())
        return {{"absent", {}}};
    std::vector<CorpusRow> rows;
    for (const fs::path& json : CorpusCases(big))
        rows.push_back({Utf8(json.stem()), json});
    return rows;
}

// GoogleTest finds this by argument-dependent lookup and prints the path in place of the bytes of
// the row.
void PrintTo(const CorpusRow& row, std::ostream* out) {
    *out << Utf8(row.json);
}

// The ASSERT macros return from this function and not from the test that calls it, so the first
// mismatch ends the case but not the caller.
void CheckCorpusCase(const fs::path& jsonPath) {
    const std::string text = enginetest::ReadFile(jsonPath);
    ASSERT_FALSE(text.empty()) << Utf8(jsonPath);
    const std::optional<Json> parsed = JsonParser(text).Parse();
    ASSERT_TRUE(parsed) << "not JSON: " << Utf8(jsonPath);
    const Json& json = *parsed;
    const std::string file = json.value("file").toString();
    const std::string outcome = json.value("outcome").toString();
    const Deviation deviation = DeviationFor(file);
    const fs::path archive = CorpusDir() / FromUtf8(file);

    enginetest::TempFolder temp;
    const fs::path dest = temp.Path() / "out";
    ASSERT_TRUE(fs::create_directories(dest));

    // At most one answer is prepared. If it is refused, the next question gets none.
    ScriptedContext ctx;
    if (json.contains("password"))
        ctx.answers = {json.value("password").toString()};
    // An archive that does not open is not extracted; each branch below decides whether that was
    // expected. A JobFailure is kept as text for the same reason.
    auto index = zip::OpenArchiveIndex(archive);
    bool threw = false;
    std::string error;
    if (index) {
        try {
            zip::ExtractArchive(archive, {}, dest, ctx);
        } catch (const zip::JobFailure& e) {
            threw = true;
            error = enginetest::KindLine(e.problem());
        }
    }
    const auto tree = ReadTree(dest);
    const std::string problems = enginetest::Joined(enginetest::KindLines(ctx.Problems()));

    // Whatever the outcome: nothing beside the folder, no temporary file left.
    ASSERT_EQ(Listing(temp.Path()), std::vector<std::string>{"out"});
    for (const auto& [path, node] : tree) {
        ASSERT_EQ(path.find(".part"), std::string::npos) << path;
    }

    const std::vector<Json>& entries = json.value("entries").items;
    // Four outcomes follow: a full comparison, the two deviations, and last everything that should
    // be refused at least in part.
    if (outcome == "extract" && deviation == Deviation::None) {
#ifdef _WIN32
        // The expected trees are Linux's: Windows makes no link here (none under Wine) and
        // splits names at backslashes, which its name rules test on every system.
        for (const Json& e : entries)
            if (e.value("type").toString() == "symlink" ||
                e.value("name").toString().find('\\') != std::string::npos)
                GTEST_SKIP() << "its expected tree has links or backslashes, Linux's outcome";
#endif
        ASSERT_TRUE(index) << "the archive did not open";
        ASSERT_FALSE(threw) << error;
        ASSERT_TRUE(ctx.Problems().empty()) << problems;
        if (json.contains("entries_summary")) {
            // A case with a summary has no comparison entry by entry. Every file must have the one
            // size given and the number of files must match, while more folders than stated are
            // accepted.
            const Json& summary = json.value("entries_summary");
            std::size_t files = 0, folders = 0;
            for (const auto& [path, node] : tree) {
                if (node.type == 'f') {
                    ++files;
                    ASSERT_EQ(node.size, std::uint64_t(summary.value("file_size").toDouble()));
                } else if (node.type == 'd') {
                    ++folders;
                }
            }
            ASSERT_EQ(files, std::size_t(summary.value("files").toInt()));
            ASSERT_GE(folders, std::size_t(summary.value("dirs").toInt()));
            return;
        }
        std::map<std::string, TreeNode> expected;
        for (const Json& e : entries) {
            std::string name = e.value("name").toString();
            // Left out of the expected tree, and since the tree may hold nothing unexpected, the
            // extraction must leave these out too.
            if (name.rfind("__MACOSX/", 0) == 0 || name == "__MACOSX/")
                continue;
            // ZIP marks a folder by a slash at the end, but the keys of the tree have none: "dir/"
            // becomes "dir".
            while (!name.empty() && name.back() == '/')
                name.pop_back();
            TreeNode node;
            const std::string type = e.value("type").toString();
            node.type = type == "dir" ? 'd' : type == "symlink" ? 'l' : 'f';
            node.size = std::uint64_t(e.value("size").toDouble());
            // In an expected node, mode holds no permissions: it is set to 1 where the CRC must
            // not be compared.
            node.crc = e.value("crc32").toHex();
            // No CRC to compare: none given, or AE-2 encryption, which stores zero.
            node.mode = !e.contains("crc32") || (e.value("encrypted").toBool() && node.crc == 0);
            node.target = e.value("target").toString();
            node.mtime = ParseUtc(e.value("mtime").toString()).value_or(-1);
            // Adds the folders a name implies: "a/b/c.txt" gives "a" and "a/b", with no time to
            // compare. emplace leaves an entry that is already there, and the assignment below
            // replaces an implied folder by its own entry.
            for (std::size_t slash = name.find('/'); slash != std::string::npos;
                 slash = name.find('/', slash + 1))
                expected.emplace(name.substr(0, slash), TreeNode{'d', 0, 0, {}, -1, 0});
            expected[name] = node;
        }
        // Every expected path must exist and match. The loop after this one looks the other way,
        // so together they require the same set of paths.
        for (const auto& [path, want] : expected) {
            auto it = tree.find(path);
            ASSERT_NE(it, tree.end()) << "missing: " << path;
            const TreeNode& got = it->second;
            ASSERT_EQ(got.type, want.type) << "type of " << path;
            if (want.type == 'f') {
                ASSERT_EQ(got.size, want.size) << "size of " << path;
                ASSERT_TRUE(want.mode || got.crc == want.crc) << "CRC of " << path;
            }
            if (want.type == 'l') {
                ASSERT_EQ(got.target, want.target);
            }
            // A negative time means that none is known, as for implied folders.
            if (want.mtime >= 0) {
                ASSERT_EQ(got.mtime, want.mtime) << "mtime of " << path;
            }
        }
        for (const auto& [path, node] : tree) {
            ASSERT_TRUE(expected.count(path)) << "unexpected: " << path;
        }
#ifndef _WIN32
        // Permission bits as the archive gives them, less the umask as for any file made.
        const unsigned umaskBits = enginetest::CurrentUmask();
        static const std::map<std::string, std::map<std::string, unsigned>> kModes = {
            {"interop/go-unix.zip",
             {{"hello", 0666}, {"dir/bar", 0666}, {"dir/empty", 0777}, {"readonly", 0444}}},
            {"interop/jszip-mac_finder.zip",
             {{"dir_500", 0500},
              {"dir_755", 0755},
              {"dir_777", 0777},
              {"file_400", 0400},
              {"file_640", 0640},
              {"file_666", 0666},
              {"file_755", 0755}}},
        };
        if (auto modes = kModes.find(file); modes != kModes.end()) {
            for (const auto& [path, mode] : modes->second) {
                // With a umask of 022, 0666 becomes 0644, while 0444 stays as it is.
                ASSERT_EQ(tree.at(path).mode, mode & ~umaskBits)
                    << "mode of " << path << ": " << std::oct << tree.at(path).mode;
            }
        }
#endif
        if (file == "interop/go-winxp.zip") {
            ASSERT_EQ(tree.at("readonly").mode & 0222, 0u); // DOS read-only attribute
        }
        return;
    }
    if (deviation == Deviation::UnsupportedMethod) {
        ASSERT_TRUE(index);
        // Each entry reported, with the method it uses.
        ASSERT_EQ(ctx.Problems().size(), entries.size());
        for (const zip::Problem& p : ctx.Problems()) {
            ASSERT_TRUE(p.kind == zip::ProblemKind::UnsupportedMethod && p.value == 1)
                << enginetest::KindLine(p);
        }
        // Folders may have been made, but no file may be there, not even an empty one.
        ASSERT_TRUE(
            std::none_of(tree.begin(), tree.end(), [](auto& n) { return n.second.type == 'f'; }));
        return;
    }
    if (deviation == Deviation::LegacyNamesNotCp932) {
        ASSERT_TRUE(index);
        ASSERT_TRUE(!threw && ctx.Problems().empty()) << problems << error;
        // The names are expected to differ from the JSON file's, so only their number is compared.
        ASSERT_EQ(tree.size(), entries.size());
        return;
    }
    // Printed even on success, so that the log shows how each of these archives was refused.
    std::printf("%s %s %s %s\n", file.c_str(), index ? "" : "(not an archive)", error.c_str(),
                problems.c_str());
    // Refused or partly refused: something is reported, and whatever was written is exactly
    // what one of the entries declares.
    ASSERT_TRUE(!index || threw || !ctx.Problems().empty()) << "nothing was refused or reported";
    for (const auto& [path, node] : tree) {
        if (node.type != 'f')
            continue;
        // Name, size and CRC must all fit the same entry. Searching all of them allows for several
        // entries with one name.
        bool matches = false;
        for (const Json& e : entries) {
            if (e.value("name").toString() == path &&
                std::uint64_t(e.value("size").toDouble()) == node.size &&
                e.value("crc32").toHex() == node.crc)
                matches = true;
        }
        ASSERT_TRUE(matches) << "written but not as declared: " << path;
    }
}

} // namespace readertest
