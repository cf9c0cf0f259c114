// project1-zip run as a script runs it: its archives checked by other tools, its extractions
// compared byte for byte, its lines and exit codes as the usage text promises them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace {

namespace fs = std::filesystem;

struct Result {
    int exit = -1;
    std::string out;
    std::string err;
};

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string Quoted(const std::string& arg) {
#ifdef _WIN32
    return '"' + arg + '"';
#else
    std::string q = "'";
    for (const char c : arg)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
#endif
}

// Every file and folder under root, by its path relative to root ('/'-separated, folders with a
// trailing '/'), with the bytes of each file.
std::set<std::pair<std::string, std::string>> Tree(const fs::path& root) {
    std::set<std::pair<std::string, std::string>> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).generic_string();
        if (e.is_directory())
            tree.emplace(rel + "/", "");
        else
            tree.emplace(rel, ReadFile(e.path()));
    }
    return tree;
}

class Project1Zip : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("tst_project1_zip-" + std::to_string(std::random_device()()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Runs the command line (program first), its output kept apart.
    Result Run(const std::vector<std::string>& args, const std::string& dir = {}) {
        std::string line;
        if (!dir.empty())
            line = "cd " + Quoted(dir) + " && ";
        for (const std::string& arg : args)
            line += Quoted(arg) + " ";
        const fs::path out = root_ / ".out", err = root_ / ".err";
        line += "> " + Quoted(out.string()) + " 2> " + Quoted(err.string());
#ifdef _WIN32
        line = '"' + line + '"'; // cmd.exe takes the outer quotes away
#endif
        Result r;
        const int status = std::system(line.c_str());
#ifdef _WIN32
        r.exit = status;
#else
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
        r.out = ReadFile(out);
        r.err = ReadFile(err);
        fs::remove(out);
        fs::remove(err);
        return r;
    }
    Result Tool(std::vector<std::string> args) {
        args.insert(args.begin(), PROJECT1_ZIP_TOOL);
        return Run(args);
    }
    // A path under the test's folder; rel is UTF-8.
    std::string At(const std::string& rel) const {
        return (root_ / fs::path(std::u8string(rel.begin(), rel.end()))).string();
    }

    // The cases that check the tool against other tools need them, and a POSIX shell.
    bool Have(const std::vector<std::string>& tools) {
#ifdef _WIN32
        (void)tools;
        return false;
#else
        for (const std::string& t : tools)
            if (Run({"sh", "-c", "command -v " + t}).exit != 0)
                return false;
        return true;
#endif
    }

    fs::path root_;
};

#define SKIP_WITHOUT(...)                                                                          \
    if (!Have({__VA_ARGS__}))                                                                      \
    GTEST_SKIP() << "needs a POSIX shell and " #__VA_ARGS__ " (the Linux tools)"

TEST_F(Project1Zip, CompressedTreePassesOtherToolsAndExtractsToTheSameBytes) {
    SKIP_WITHOUT("unzip", "7zz", "python3");
    std::string big;
    for (int i = 0; i < 40000; ++i)
        big += "行 " + std::to_string(i * 7919 % 10007) + "\n";
    WriteFile(At("src/写真/夏の海.txt"), "海と空\n");
    fs::create_directories(At("src/写真/空のフォルダ"));
    WriteFile(At("src/メモ.txt"), big);
    WriteFile(At("src/.隠し"), "dot file\n");
    WriteFile(At("extra/報告書.txt"), "報告\n");
    WriteFile(At("other/資料/表.csv"), "a,b\n1,2\n");

    // The folder's contents, a file, and a folder with all it holds.
    const Result made =
        Tool({"compress", At("a.zip"), At("src") + "/", At("extra/報告書.txt"), At("other/資料")});
    ASSERT_EQ(made.exit, 0) << made.err;
    EXPECT_EQ(made.err, "");

    EXPECT_EQ(Run({"unzip", "-tq", At("a.zip")}).exit, 0);
    const Result seven = Run({"7zz", "t", At("a.zip")});
    EXPECT_EQ(seven.exit, 0) << seven.out;
    // Python decodes a name as UTF-8 only where the entry says it is.
    const Result listed = Run({"python3", "-c",
                               "import sys, zipfile\n"
                               "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                               "    print(i.filename, i.flag_bits & 0x800)\n",
                               At("a.zip")});
    ASSERT_EQ(listed.exit, 0) << listed.err;
    const std::vector<std::string> names = Lines(listed.out);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"写真/ 2048", "写真/夏の海.txt 2048",
                                     "写真/空のフォルダ/ 2048", "メモ.txt 2048", ".隠し 2048",
                                     "報告書.txt 2048", "資料/ 2048", "資料/表.csv 2048"}));
    EXPECT_EQ(names.size(), 8u);

    const Result extracted = Tool({"extract", At("a.zip"), At("dest")});
    ASSERT_EQ(extracted.exit, 0) << extracted.err;
    EXPECT_EQ(extracted.err, "");
    auto expected = Tree(At("src"));
    expected.emplace("報告書.txt", "報告\n");
    expected.emplace("資料/", "");
    expected.emplace("資料/表.csv", "a,b\n1,2\n");
    EXPECT_EQ(Tree(At("dest")), expected);
}

// An archive made by another tool, with entries that would leave the folder or break a line.
TEST_F(Project1Zip, RefusedEntriesAreLinesOfTheirOwnAndNothingLeavesDest) {
    SKIP_WITHOUT("python3");
    const Result made = Run({"python3", "-c",
                             "import sys, zipfile\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                             "    z.writestr('good.txt', 'good')\n"
                             "    z.writestr('../evil', 'evil')\n"
                             "    z.writestr('bad\\n\\tname', 'bad')\n",
                             At("hostile.zip")});
    ASSERT_EQ(made.exit, 0) << made.err;
    fs::create_directories(At("in"));

    const Result r = Tool({"extract", At("hostile.zip"), At("in/dest")});
    EXPECT_EQ(r.exit, 1);
    const std::vector<std::string> lines = Lines(r.err);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{"NameHasDotDot\t../evil",
                                     "NameHasControlCharacter\tbad\\x0A\\x09name"}))
        << r.err;
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_FALSE(fs::exists(At("in/evil")));
    EXPECT_EQ(Tree(At("in")), (std::set<std::pair<std::string, std::string>>{
                                  {"dest/", ""}, {"dest/good.txt", "good"}}));
}

TEST_F(Project1Zip, PasswordsAnswerTheQuestionsInOrder) {
    SKIP_WITHOUT("zip");
    WriteFile(At("plain/secret.txt"), "the secret\n");
    ASSERT_EQ(Run({"zip", "-q", "-P", "right", At("locked.zip"), "secret.txt"}, At("plain")).exit,
              0);

    const Result none = Tool({"extract", At("locked.zip"), At("none")});
    EXPECT_EQ(none.exit, 1);
    EXPECT_EQ(none.err, "NoPassword\tsecret.txt\n");
    EXPECT_FALSE(fs::exists(At("none/secret.txt")));

    const Result given =
        Tool({"extract", "--password", "wrong", "--password", "right", At("locked.zip"), At("ok")});
    EXPECT_EQ(given.exit, 0) << given.err;
    EXPECT_EQ(ReadFile(At("ok/secret.txt")), "the secret\n");
}

// What ends a job before or while it runs: one line, its kind first; exit 1.
TEST_F(Project1Zip, FailuresAreOneLineWithTheirKind) {
    WriteFile(At("not.zip"), "not an archive");
    WriteFile(At("file.txt"), "x");
    const struct {
        std::vector<std::string> args;
        std::string linePrefix;
    } cases[] = {
        {{"extract", At("not.zip"), At("d1")}, "NotAnArchive\tnot.zip"},
        {{"extract", At("not.zip"), At("missing/d2")}, "CannotMakeFolder\t" + At("missing/d2")},
        {{"compress", At("new.zip"), At("file.txt"), At("gone.txt")},
         "SourceUnreadable\t" + At("gone.txt")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const Result r = Tool(c.args);
        EXPECT_EQ(r.exit, 1);
        const std::vector<std::string> lines = Lines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].rfind(c.linePrefix, 0), 0u) << r.err;
    }
    EXPECT_FALSE(fs::exists(At("new.zip"))); // nothing written for a missing item
}

TEST_F(Project1Zip, UsageErrorsExitTwoAndTouchNothing) {
    WriteFile(At("file.txt"), "x");
    WriteFile(At("keep.zip"), "the user's own bytes");
    const std::vector<std::string> cases[] = {
        {},
        {"frobnicate", At("new.zip")},
        {"extract", At("keep.zip")},
        {"extract", At("keep.zip"), At("d"), At("e")},
        {"compress", At("new.zip")},
        {"compress", At("new.zip"), At(".")},
        {"compress", "--password", "p", At("new.zip"), At("file.txt")},
        {"extract", At("keep.zip"), At("d"), "--password"},
        {"--level", "9", "compress", At("new.zip"), At("file.txt")},
        {"compress", At("keep.zip"), At("file.txt")},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Result r = Tool(args);
        EXPECT_EQ(r.exit, 2);
        EXPECT_NE(r.err.find("usage: project1-zip"), std::string::npos) << r.err;
    }
    EXPECT_NE(Tool({"compress", At("keep.zip"), At("file.txt")}).err.find("ARCHIVE exists"),
              std::string::npos);
    EXPECT_EQ(ReadFile(At("keep.zip")), "the user's own bytes");
    EXPECT_FALSE(fs::exists(At("new.zip")));
    EXPECT_FALSE(fs::exists(At("d")));

    const Result help = Tool({"--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_NE(help.out.find("compress ARCHIVE ITEM..."), std::string::npos);
    EXPECT_NE(help.out.find("extract ARCHIVE DEST"), std::string::npos);
}

} // namespace
