#pragma once
// What only a POSIX system gives a suite: the umask, FIFOs, a small tmpfs mounted for a case, a
// child process killed with SIGKILL, the time zone by TZ. A Windows build has none of them; the
// cases that need one say PROJECT1_POSIX_ONLY(what) first and are skipped there.

#include <string>
#include <vector>

#ifdef _WIN32
#define PROJECT1_POSIX_ONLY(what) GTEST_SKIP() << "needs POSIX: " << (what)
#else
#define PROJECT1_POSIX_ONLY(what) (void)(what)

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace enginetest {

// The process's umask (reading it means setting it; it is set back at once).
inline unsigned CurrentUmask() {
    const mode_t bits = ::umask(0);
    ::umask(bits);
    return unsigned(bits);
}

// Sets the umask for as long as it lives.
class ScopedUmask {
public:
    explicit ScopedUmask(unsigned bits) : before_(::umask(mode_t(bits))) {}
    ~ScopedUmask() { ::umask(before_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t before_;
};

inline bool MakeFifo(const std::string& path) {
    return ::mkfifo(path.c_str(), 0600) == 0;
}

// A tmpfs of the size given ("1m") on an existing folder, unmounted when it goes. Needs root
// (or a mount namespace of one's own): Mounted() says whether it is there.
class ScopedTmpfs {
public:
    ScopedTmpfs(const std::string& folder, const std::string& size)
        : folder_(folder),
          mounted_(::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) {}
    ~ScopedTmpfs() {
        if (mounted_)
            ::umount(folder_.c_str());
    }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
    bool Mounted() const { return mounted_; }

private:
    std::string folder_;
    bool mounted_;
};

// A program running beside the suite, killed (SIGKILL) and reaped when it goes if still running.
class ChildProcess {
public:
    // argv[0] is a path. False when it could not start.
    bool Start(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        return !argv.empty() &&
               posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) == 0;
    }
    ~ChildProcess() {
        if (Running())
            Kill();
        Wait();
    }
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    bool Running() {
        if (pid_ <= 0 || reaped_)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            reaped_ = true;
        return !reaped_;
    }
    void Kill() {
        if (pid_ > 0 && !reaped_)
            ::kill(pid_, SIGKILL);
    }
    void Wait() {
        int status = 0;
        while (pid_ > 0 && !reaped_) {
            if (::waitpid(pid_, &status, 0) == pid_ || errno != EINTR)
                reaped_ = true;
        }
    }

private:
    pid_t pid_ = 0;
    bool reaped_ = false;
};

} // namespace enginetest
#endif
