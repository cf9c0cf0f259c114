#pragma once
// Shared by the reader suites: a job context with scripted password answers, a look at an
// extracted tree, and the corpus's cases. The standard library and the engine alone, so that
// the suites build for Windows as well.

#include "zip/read/extractor.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace readertest {

class ScriptedContext : public zip::JobContext {
public:
    // Each question takes the next answer; nullopt answers "キャンセル", and so does every
    // question once the script is used up.
    std::deque<std::optional<std::string>> answers;
    int questions = 0;
    int retries = 0;

    std::optional<std::string> AskPassword(const std::string& archiveName, bool retry) override;
};

struct TreeNode {
    char type = '?'; // 'f' file, 'd' directory, 'l' link
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::string target;
    std::int64_t mtime = 0;
    unsigned mode = 0;
};
// Every path below root ("a/b" in UTF-8, folders too); no link is followed.
std::map<std::string, TreeNode> ReadTree(const std::filesystem::path& root);

// The CRC-32 of ZIP archives, for the files a test compares.
std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc = 0);

std::filesystem::path CorpusDir();
// The names in a folder, sorted.
std::vector<std::string> Listing(const std::filesystem::path& folder);
// Runs a command through /bin/sh; its exit status (-1 where there is no such shell).
int Shell(const std::string& command);

// Extracts one corpus archive (its expected/*.json given) into a fresh temporary folder and
// compares outcome and tree with what the json expects. Fails the current test on a mismatch.
void CheckCorpusCase(const std::filesystem::path& jsonPath);
// The expected/*.json files, without the big archives or only them.
std::vector<std::filesystem::path> CorpusCases(bool big);

// The corpus suites' shared parts: times in the expected trees are UTC, and a missing corpus
// skips rather than fails.
void PinTimeZoneToUtc();
bool CorpusPresent();
inline constexpr const char* kCorpusAbsent = "the corpus folder is absent (PROJECT1_CORPUS_DIR)";

// One row per case (CorpusCases(big)), named after its json; a single row with an empty path
// when the corpus is absent, which the suite skips.
struct CorpusRow {
    std::string tag;
    std::filesystem::path json;
};
std::vector<CorpusRow> CorpusRows(bool big);
// How a failing row shows.
void PrintTo(const CorpusRow& row, std::ostream* out);

} // namespace readertest
