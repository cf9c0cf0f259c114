#pragma once
// Runs another program (zip, unzip, 7zz, python3, a helper of the tests) and hands back its exit
// code and its merged output. The other tools are those of Linux: on Windows a case that needs
// one is skipped with PROJECT1_NEEDS_LINUX_TOOL, which names the tool.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace support {

struct EngineRun {
    int exitCode = -1; // -1 when it could not start or ended by a signal
    std::string out;
};

#ifndef _WIN32

// Whether program is found on PATH (or is a path that can be run).
inline bool HaveLinuxTool(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate =
            (end == start ? std::string(".") : dirs.substr(start, end - start)) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Runs program with args in workDir (the current folder when empty), its stdin empty.
inline EngineRun RunTool(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workDir = {}) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return {};
    std::vector<std::string> owned{program};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : owned)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return {};
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0)
            ::dup2(devNull, 0);
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0)
            ::_exit(127);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    EngineRun run;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0)
            run.out.append(buffer, std::size_t(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

#else

inline bool HaveLinuxTool(const std::string&) {
    return false;
}
inline EngineRun RunTool(const std::string&, const std::vector<std::string>&,
                         const std::string& = {}) {
    return {};
}

#endif

// The value of an environment variable, empty when it is not set.
inline std::string EnvironmentVariable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace support

// Skips the case on Windows, where the Linux tool it runs is not there; on Linux the tool must
// be installed (a missing one fails the case as before).
#ifdef _WIN32
#define PROJECT1_NEEDS_LINUX_TOOL(tool) GTEST_SKIP() << "needs the Linux tool " << (tool)
#else
#define PROJECT1_NEEDS_LINUX_TOOL(tool) static_cast<void>(tool)
#endif

namespace support {
// Whether the other tools can be there at all: a case that runs some only as an extra check
// makes that check where they can.
#ifdef _WIN32
inline constexpr bool kLinuxToolsHere = false;
#else
inline constexpr bool kLinuxToolsHere = true;
#endif
} // namespace support
