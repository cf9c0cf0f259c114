#pragma once
// Shared by the reader suites: a job context with scripted password answers, and a look at an
// extracted tree.

#include "zip/read/archive_reader.h"

#include <QString>
#include <QStringList>
#include <deque>
#include <map>
#include <optional>
#include <string>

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
// Every path below root ("a/b", folders too), by lstat; nothing is followed.
std::map<std::string, TreeNode> ReadTree(const std::string& root);

QString CorpusDir();
// Runs a command through /bin/sh; its exit status.
int Shell(const QString& command);

} // namespace readertest

namespace readertest {
// Extracts one corpus archive (its expected/*.json given) into a fresh temporary folder and
// compares outcome and tree with what the json expects. Fails the current test on a mismatch.
void CheckCorpusCase(const QString& jsonPath);
// The expected/*.json files, without the big archives or only them.
QStringList CorpusCases(bool big);

// The corpus suites' shared parts: times in the expected trees are UTC, and a missing corpus
// skips rather than fails.
void PinTimeZoneToUtc();
bool CorpusPresent();
inline constexpr const char* kCorpusAbsent = "the corpus folder is absent (PROJECT1_CORPUS_DIR)";
// A "json" column with one row per case (CorpusCases(big)); no rows when the corpus is absent.
void AddCorpusRows(bool big);
} // namespace readertest
