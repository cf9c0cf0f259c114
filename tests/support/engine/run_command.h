#pragma once
// Runs other programs for the suites that check the engine against them: zip, unzip, 7zz,
// bsdtar, python3, the POSIX shell. They are Linux tools: a Windows build looks for none, and a
// case that needs one is skipped saying which (PROJECT1_NEED_TOOLS).

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace enginetest {

struct CommandResult {
    int status = -1;    // the exit status; -1 when it did not start or a signal ended it
    std::string output; // standard output and errors, merged (when asked for)
};

namespace detail {
#ifndef _WIN32
// output: the pipe's writing end the child's output goes to, or -1 to drop its standard output
// and leave its errors on the suite's.
inline int Spawn(const std::vector<std::string>& argv, int output, pid_t& pid) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output, 1);
        posix_spawn_file_actions_adddup2(&actions, output, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

inline int Reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif
} // namespace detail

// argv[0] is looked for on PATH. Its standard output is dropped; its errors show in the suite's.
inline int RunCommand(const std::vector<std::string>& argv) {
#ifdef _WIN32
    (void)argv;
    return -1;
#else
    pid_t pid = 0;
    if (argv.empty() || detail::Spawn(argv, -1, pid) != 0)
        return -1;
    return detail::Reap(pid);
#endif
}

// The same, keeping what it printed.
inline CommandResult RunCommandCapturing(const std::vector<std::string>& argv) {
    CommandResult result;
#ifdef _WIN32
    (void)argv;
#else
    int fds[2];
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0)
        return result;
    pid_t pid = 0;
    const int error = detail::Spawn(argv, fds[1], pid);
    close(fds[1]);
    if (error == 0) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n > 0)
                result.output.append(buffer, std::size_t(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
    }
    close(fds[0]);
    if (error == 0)
        result.status = detail::Reap(pid);
#endif
    return result;
}

// A script for the POSIX shell (sh -c).
inline int RunShell(const std::string& script) {
    return RunCommand({"/bin/sh", "-c", script});
}

// Whether a program of that name is on PATH and may be run.
inline bool HasTool(std::string_view name) {
#ifdef _WIN32
    (void)name;
    return false;
#else
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + std::string(name);
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return true;
    }
    return false;
#endif
}

// Empty when every tool named can run here; else why a case that needs them cannot.
inline std::string MissingTool(std::initializer_list<std::string_view> tools) {
#ifdef _WIN32
    std::string names;
    for (std::string_view tool : tools)
        names += (names.empty() ? "" : ", ") + std::string(tool);
    return names.empty()
               ? names
               : (tools.size() == 1 ? "needs the Linux tool " : "needs the Linux tools ") + names;
#else
    for (std::string_view tool : tools)
        if (!HasTool(tool))
            return std::string(tool) + " is not installed";
    return {};
#endif
}

} // namespace enginetest

// Skips the current test (in its body) unless each tool named can run here, saying which not.
#define PROJECT1_NEED_TOOLS(...)                                                                   \
    do {                                                                                           \
        if (const std::string missing_ = ::enginetest::MissingTool({__VA_ARGS__});                 \
            !missing_.empty())                                                                     \
            GTEST_SKIP() << missing_;                                                              \
    } while (0)
