// The machine's limits, for the benchmark to set our times against:
//   bench_limits deflate <folder>
//     prints the seconds libdeflate level 6 takes on one core for each file whole (a copy's time
//     where the output does not shrink), and the bytes read
//   bench_limits write <source> <dest> <writers>
//     makes the tree again in a new folder from its contents read into memory first, with that
//     many writer threads, times set: what extracting it cannot beat; prints the seconds
//   bench_limits write-file <file> <dest> <writers>
//     the same for one big file, by that many writers (1: one writer front to back)
//   bench_limits flush <file> <bytes>
//     writes that many bytes into a new file in 4 MiB writes, starting each piece's way to the
//     disk as it is written, dropping it from the cache 64 MiB behind the writes and flushing
//     every 32 MiB beside the writing, and flushes it at the end: what putting an archive of that
//     size safely on this disk costs, however fast it is made
// Exit status: 0 done; 1 a file could not be read or written; 3 wrong arguments.

#include "zip/io/exact_io.h"
#include "zip/io/write_behind.h"

#include <libdeflate.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Big files are cut into pieces this size: whole files beyond it would need memory for nothing
// (deflate's speed per byte does not depend on it), and a copy of one big file gets every writer.
constexpr std::size_t kPiece = std::size_t{1} << 30;
constexpr std::size_t kFlushPiece = std::size_t{4} << 20;
constexpr std::uint64_t kFlushAhead = std::uint64_t{32} << 20;

using Clock = std::chrono::steady_clock;

struct File {
    fs::path relative;
    std::uint64_t size;
};

// Regular files and folders under top, sorted, links left out (as the corpus is made).
void Walk(const fs::path& top, const fs::path& relative, std::vector<fs::path>& dirs,
          std::vector<File>& files) {
    std::vector<fs::directory_entry> entries(fs::directory_iterator(top / relative), {});
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
        const fs::path rel = relative / e.path().filename();
        if (e.is_symlink())
            continue;
        if (e.is_directory()) {
            dirs.push_back(rel);
            Walk(top, rel, dirs, files);
        } else if (e.is_regular_file()) {
            files.push_back({rel, e.file_size()});
        }
    }
}

int Deflate(const fs::path& top) {
    std::vector<fs::path> dirs;
    std::vector<File> files;
    Walk(top, {}, dirs, files);
    std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(6), &libdeflate_free_compressor);
    Clock::duration spent{};
    std::uint64_t total = 0, packed = 0, stored = 0;
    std::vector<char> in, out;
    for (const File& f : files) {
        const int fd = open((top / f.relative).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "bench_limits: cannot open %s\n", f.relative.c_str());
            return 1;
        }
        for (std::uint64_t at = 0; at < f.size; at += kPiece) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, f.size - at));
            in.resize(n);
            out.resize(libdeflate_deflate_compress_bound(compressor.get(), n));
            // Reading is not the codec's time: the file is read before the clock starts.
            if (!zip::ReadExactlyAt(zip::os::HandleRef(fd), at, in.data(), n)) {
                std::fprintf(stderr, "bench_limits: cannot read %s\n", f.relative.c_str());
                close(fd);
                return 1;
            }
            auto started = Clock::now();
            const std::size_t got =
                libdeflate_deflate_compress(compressor.get(), in.data(), n, out.data(), out.size());
            auto ended = Clock::now();
            if (got == 0 || got >= n) {
                // Kept stored, as a writer would: the copy is what it costs.
                started = Clock::now();
                std::memcpy(out.data(), in.data(), n);
                ended = Clock::now();
                stored += n;
                packed += n;
            } else {
                packed += got;
            }
            spent += ended - started;
            total += n;
        }
        close(fd);
    }
    std::printf("seconds %.6f\nbytes %llu\npacked %llu\nstored %llu\nfiles %zu\n",
                std::chrono::duration<double>(spent).count(),
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(packed),
                static_cast<unsigned long long>(stored), files.size());
    return 0;
}

double SecondsSince(Clock::time_point started) {
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// Raises the limit of open descriptors to what the system allows: a tree's folders stay open
// for the whole writing, as a writer that opens each folder once keeps them.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Runs work(i) on `threads` threads, for i from 0 while it returns true.
template <typename F> void OnThreads(unsigned threads, F work) {
    std::vector<std::thread> running;
    for (unsigned i = 0; i < threads; ++i)
        running.emplace_back([&work, i] { work(i); });
    for (auto& t : running)
        t.join();
}

// Every byte of data to fd at its position, retried across interruptions and short writes.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A file of the tree to write: where its contents are in memory, its folder, its name and time.
struct TreeFile {
    std::size_t folder;
    std::string name;
    std::uint64_t offset, size;
    timespec mtime;
};

// The tree under source, made again under dest from contents read into memory before the clock
// starts: the folders made a level at a time by the writers, each opened once; then each file
// created in its folder's descriptor, written whole in one write, its time set and closed, by
// `writers` threads; then the folders' times. Files from 8 MiB up go first, largest first, so that
// none is left for the end; smaller ones are taken 16 at a time from folders in turn, so that
// writers at work at once are in different folders and do not queue on one folder's lock. Prints
// the seconds from the first folder made to the last time set.
int WriteTree(const fs::path& source, const fs::path& dest, unsigned writers) {
    constexpr std::uint64_t kAlone = std::uint64_t{8} << 20;
    constexpr std::size_t kBatch = 16;
    std::vector<fs::path> dirs;
    std::vector<File> walked;
    Walk(source, {}, dirs, walked);
    RaiseDescriptorLimit();

    std::vector<std::size_t> folderOf; // index into folders: 0 is dest itself
    std::map<fs::path, std::size_t> folderIndex{{fs::path(), 0}};
    std::vector<fs::path> folders{fs::path()};
    std::vector<timespec> folderTimes(1);
    for (const fs::path& d : dirs) {
        folderIndex.emplace(d, folders.size());
        folders.push_back(d);
        struct stat st {};
        stat((source / d).c_str(), &st);
        folderTimes.push_back(st.st_mtim);
    }
    struct stat top {};
    stat(source.c_str(), &top);
    folderTimes[0] = top.st_mtim;
    std::vector<std::size_t> parentOf(folders.size(), 0), depthOf(folders.size(), 0);
    std::vector<std::vector<std::size_t>> levels; // the folders below dest, by depth
    for (std::size_t i = 1; i < folders.size(); ++i) {
        parentOf[i] = folderIndex.at(folders[i].parent_path());
        depthOf[i] = depthOf[parentOf[i]] + 1;
        if (levels.size() < depthOf[i])
            levels.resize(depthOf[i]);
        levels[depthOf[i] - 1].push_back(i);
    }

    std::vector<TreeFile> files;
    std::uint64_t total = 0;
    for (const File& f : walked) {
        files.push_back({folderIndex.at(f.relative.parent_path()),
                         f.relative.filename().string(),
                         total,
                         f.size,
                         {}});
        total += f.size;
    }
    // Untimed: every file read into one block of memory by the same threads.
    std::unique_ptr<char[]> contents(new char[std::max<std::uint64_t>(total, 1)]);
    std::atomic<std::size_t> nextRead{0};
    std::atomic<bool> failed{false};
    OnThreads(writers, [&](unsigned) {
        for (std::size_t i; (i = nextRead.fetch_add(1)) < files.size();) {
            TreeFile& f = files[i];
            const fs::path path = source / walked[i].relative;
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (fd < 0 || fstat(fd, &st) != 0 ||
                !zip::ReadExactlyAt(zip::os::HandleRef(fd), 0, contents.get() + f.offset, f.size)) {
                std::fprintf(stderr, "bench_limits: cannot read %s\n", path.c_str());
                failed = true;
            }
            f.mtime = st.st_mtim;
            if (fd >= 0)
                close(fd);
        }
    });
    if (failed)
        return 1;

    std::vector<std::size_t> order;
    std::vector<std::vector<std::size_t>> byFolder(folders.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].size >= kAlone)
            order.push_back(i);
        else
            byFolder[files[i].folder].push_back(i);
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
    // Tasks: [begin, end) of order; the big files one each, then batches from folders in turn.
    std::vector<std::pair<std::size_t, std::size_t>> tasks;
    for (std::size_t i = 0; i < order.size(); ++i)
        tasks.emplace_back(i, i + 1);
    for (std::size_t round = 0;; ++round) {
        bool any = false;
        for (const auto& list : byFolder) {
            if (round * kBatch >= list.size())
                continue;
            any = true;
            const std::size_t begin = order.size();
            const std::size_t end = std::min(list.size(), (round + 1) * kBatch);
            order.insert(order.end(), list.begin() + std::ptrdiff_t(round * kBatch),
                         list.begin() + std::ptrdiff_t(end));
            tasks.emplace_back(begin, order.size());
        }
        if (!any)
            break;
    }

    const Clock::time_point started = Clock::now();
    std::vector<int> folderFds(folders.size(), -1);
    if (mkdir(dest.c_str(), 0755) != 0 ||
        (folderFds[0] = open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
        std::fprintf(stderr, "bench_limits: cannot make %s\n", dest.c_str());
        return 1;
    }
    // A level of folders at a time, each level by every writer.
    for (const std::vector<std::size_t>& level : levels) {
        std::atomic<std::size_t> nextFolder{0};
        OnThreads(std::min<std::size_t>(writers, level.size()), [&](unsigned) {
            for (std::size_t n; (n = nextFolder.fetch_add(1)) < level.size();) {
                const std::size_t i = level[n];
                const int parent = folderFds[parentOf[i]];
                const std::string name = folders[i].filename().string();
                if (mkdirat(parent, name.c_str(), 0755) != 0 ||
                    (folderFds[i] =
                         openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
                    std::fprintf(stderr, "bench_limits: cannot make %s\n", folders[i].c_str());
                    failed = true;
                }
            }
        });
        if (failed)
            return 1;
    }
    std::atomic<std::size_t> nextTask{0};
    OnThreads(writers, [&](unsigned) {
        for (std::size_t t; (t = nextTask.fetch_add(1)) < tasks.size() && !failed;) {
            for (std::size_t k = tasks[t].first; k < tasks[t].second; ++k) {
                const TreeFile& f = files[order[k]];
                const int fd = openat(folderFds[f.folder], f.name.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                const timespec times[2] = {f.mtime, f.mtime};
                const bool ok = fd >= 0 && WriteAll(fd, contents.get() + f.offset, f.size) &&
                                futimens(fd, times) == 0;
                if (fd >= 0 && close(fd) != 0)
                    failed = true;
                if (!ok) {
                    std::fprintf(stderr, "bench_limits: cannot write %s\n", f.name.c_str());
                    failed = true;
                }
            }
        }
    });
    // Folders last, deepest first, as writing into them changed their times.
    for (std::size_t i = folders.size(); i-- > 0;) {
        const timespec times[2] = {folderTimes[i], folderTimes[i]};
        if (futimens(folderFds[i], times) != 0)
            failed = true;
        close(folderFds[i]);
    }
    const double seconds = SecondsSince(started);
    if (failed)
        return 1;
    std::printf("seconds %.6f\nbytes %llu\nfiles %zu\nfolders %zu\n", seconds,
                static_cast<unsigned long long>(total), files.size(), folders.size() - 1);
    return 0;
}

// One file of the source's size made at dest from memory: by `writers` threads, each writing
// pieces of kWritePiece at their offsets, or, with one writer, front to back in writes of
// kWritePiece; then its time set and closed. The source's first kPiece bytes are read before the
// clock starts and written over and over for a larger file: what is written costs the same
// whatever it is. Prints the seconds from the creation to the close.
int WriteFile(const fs::path& source, const fs::path& dest, unsigned writers) {
    constexpr std::size_t kWritePiece = std::size_t{16} << 20;
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || fstat(in, &st) != 0) {
        std::fprintf(stderr, "bench_limits: cannot open %s\n", source.c_str());
        return 1;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::size_t held = static_cast<std::size_t>(std::min<std::uint64_t>(size, kPiece));
    std::unique_ptr<char[]> contents(new char[std::max<std::size_t>(held, 1)]);
    if (!zip::ReadExactlyAt(zip::os::HandleRef(in), 0, contents.get(), held)) {
        std::fprintf(stderr, "bench_limits: cannot read %s\n", source.c_str());
        close(in);
        return 1;
    }
    close(in);
    // The piece at offset: its bytes in memory, never past the end of what is held.
    const auto piece = [&](std::uint64_t at) {
        const std::size_t from = static_cast<std::size_t>(at % held);
        return std::pair<const char*, std::size_t>(
            contents.get() + from,
            static_cast<std::size_t>(std::min<std::uint64_t>(
                {kWritePiece, size - at, static_cast<std::uint64_t>(held - from)})));
    };

    const Clock::time_point started = Clock::now();
    const int fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    std::atomic<bool> failed{fd < 0};
    if (writers == 1) {
        for (std::uint64_t at = 0; at < size && !failed;) {
            const auto [data, n] = piece(at);
            failed = !WriteAll(fd, data, n);
            at += n;
        }
    } else if (!failed) {
        std::atomic<std::uint64_t> next{0};
        OnThreads(writers, [&](unsigned) {
            for (std::uint64_t at; !failed && (at = next.fetch_add(kWritePiece)) < size;) {
                for (std::uint64_t end = std::min(size, at + kWritePiece); at < end && !failed;) {
                    const auto [data, n] = piece(at);
                    failed = zip::WriteAllAt(zip::os::HandleRef(fd), at, data, n) != 0;
                    at += n;
                }
            }
        });
    }
    const timespec times[2] = {st.st_mtim, st.st_mtim};
    if (fd >= 0 && (futimens(fd, times) != 0 || close(fd) != 0))
        failed = true;
    const double seconds = SecondsSince(started);
    if (failed) {
        std::fprintf(stderr, "bench_limits: cannot write %s\n", dest.c_str());
        return 1;
    }
    std::printf("seconds %.6f\nbytes %llu\nwriters %u\n", seconds,
                static_cast<unsigned long long>(size), writers);
    return 0;
}

int Flush(const fs::path& file, std::uint64_t bytes) {
    // Bytes that do not shrink, so that no layer below can make the write cheaper than an
    // archive's.
    std::vector<std::uint8_t> buffer(kFlushPiece);
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    for (auto& b : buffer) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        b = static_cast<std::uint8_t>(state >> 56);
    }
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    // A thread flushes what is written while the writing goes on, each time kFlushAhead more is
    // written, so that the last flush waits only for the end: a disk that caches writes otherwise
    // stores the whole file only when the one flush asks for it.
    std::atomic<std::uint64_t> written{0};
    std::atomic<bool> done{false};
    std::atomic<bool> flushFailed{false};
    std::thread flusher([&] {
        std::uint64_t flushed = 0;
        while (!done) {
            if (written.load() < flushed + kFlushAhead) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const std::uint64_t upTo = written;
            if (fdatasync(fd) != 0)
                flushFailed = true;
            flushed = upTo;
        }
    });
    // Kept out of the cache behind the writes as ours keeps an archive.
    zip::WriteBehind behind{zip::os::HandleRef(fd)};
    for (std::uint64_t at = 0; ok && at < bytes; at += kFlushPiece) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kFlushPiece, bytes - at));
        ok = zip::WriteAllAt(zip::os::HandleRef(fd), at, buffer.data(), n) == 0 &&
             behind.Written(at, n) == 0;
        if (ok)
            written = at + n;
    }
    done = true;
    flusher.join();
    ok = ok && !flushFailed && fsync(fd) == 0;
    if (fd >= 0)
        ok = close(fd) == 0 && ok;
    if (!ok)
        std::fprintf(stderr, "bench_limits: cannot write %s\n", file.c_str());
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 3 && std::strcmp(argv[1], "deflate") == 0)
            return Deflate(argv[2]);
        const int writers = argc == 5 ? std::atoi(argv[4]) : 0;
        if (writers > 0 && std::strcmp(argv[1], "write") == 0)
            return WriteTree(argv[2], argv[3], static_cast<unsigned>(writers));
        if (writers > 0 && std::strcmp(argv[1], "write-file") == 0)
            return WriteFile(argv[2], argv[3], static_cast<unsigned>(writers));
        if (argc == 4 && std::strcmp(argv[1], "flush") == 0)
            return Flush(argv[2], std::strtoull(argv[3], nullptr, 10));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_limits: %s\n", e.what());
        return 1;
    }
    std::fprintf(
        stderr,
        "usage: bench_limits deflate <folder> | bench_limits write <source> <dest> <writers> |\n"
        "       bench_limits write-file <file> <dest> <writers> | bench_limits flush <file> "
        "<bytes>\n");
    return 3;
}
