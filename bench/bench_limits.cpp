// The machine's limits, for the benchmark to set our times against:
//   bench_limits deflate <folder> <threads>
//     prints the seconds libdeflate level 6 takes for every file in pieces of 4 MiB (a copy's
//     time where the output does not shrink) on that many threads at once, from the first
//     compression to the last, and beside it the seconds of one thread alone; the bytes read,
//     and the seconds the untimed reading took on those threads
//   bench_limits write <source> <dest> <writers> [cached|behind]
//     makes the tree again in a new folder from its contents read into memory first, with that
//     many writer threads, times set: what extracting it cannot beat; prints the seconds.
//     behind: files from 8 MiB up are sent to the disk as written and dropped from the cache
//     behind the writing, as our extraction writes big files; cached (the default): all is
//     left to the page cache
//   bench_limits write-file <file> <dest> <writers> [cached|behind]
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What is held in memory of a big file to write it: what is written costs the same whatever it is.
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

double SecondsSince(Clock::time_point started) {
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// A stretch of a file to deflate on its own: a file whole, or a piece of a big one.
struct Piece {
    std::size_t file;
    std::uint64_t offset;
    std::size_t size;
    std::size_t at; // where it is held in the batch's memory
};

// Runs work(i) on `threads` threads at once, i being the thread's number, and waits for them.
template <typename F> void OnThreads(unsigned threads, F work) {
    std::vector<std::thread> running;
    for (unsigned i = 0; i < threads; ++i)
        running.emplace_back([&work, i] { work(i); });
    for (auto& t : running)
        t.join();
}

// What deflating a batch of pieces gave, and when its first and last compression ran.
struct DeflateTally {
    std::uint64_t packed = 0, stored = 0;
    Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::min();
    Clock::duration failed{}; // tries that did not shrink: no writer's work
};

// The batch's pieces deflated by `threads` threads at once, each taking a run of pieces at a
// time (a run of small files, so that a million of them do not queue on one counter). A piece
// that does not shrink is timed as the copy a writer storing it makes, its failed try left out.
DeflateTally DeflateBatch(const std::vector<Piece>& pieces, const char* held, unsigned threads) {
    constexpr std::size_t kRunBytes = std::size_t{1} << 20;
    constexpr std::size_t kRunPieces = 64;
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < pieces.size();) {
        std::size_t end = i, bytes = 0;
        while (end < pieces.size() && end - i < kRunPieces && bytes < kRunBytes)
            bytes += pieces[end++].size;
        runs.emplace_back(i, end);
        i = end;
    }
    std::size_t largest = 1;
    for (const Piece& p : pieces)
        largest = std::max(largest, p.size);
    std::vector<DeflateTally> tallies(threads);
    std::atomic<std::size_t> next{0};
    OnThreads(threads, [&](unsigned t) {
        std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
            libdeflate_alloc_compressor(6), &libdeflate_free_compressor);
        std::vector<char> out(libdeflate_deflate_compress_bound(compressor.get(), largest));
        DeflateTally& tally = tallies[t];
        for (std::size_t r; (r = next.fetch_add(1)) < runs.size();) {
            tally.first = std::min(tally.first, Clock::now());
            for (std::size_t i = runs[r].first; i < runs[r].second; ++i) {
                const Piece& p = pieces[i];
                const char* in = held + p.at;
                const Clock::time_point tried = Clock::now();
                const std::size_t got = libdeflate_deflate_compress(compressor.get(), in, p.size,
                                                                    out.data(), out.size());
                if (got == 0 || got >= p.size) {
                    // Kept stored, as a writer would: the copy is what it costs.
                    tally.failed += Clock::now() - tried;
                    std::memcpy(out.data(), in, p.size);
                    tally.stored += p.size;
                    tally.packed += p.size;
                } else {
                    tally.packed += got;
                }
            }
            tally.last = Clock::now();
        }
    });
    DeflateTally all;
    for (const DeflateTally& t : tallies) {
        all.packed += t.packed;
        all.stored += t.stored;
        all.first = std::min(all.first, t.first);
        // A thread's failed tries are left out as if it had not made them.
        if (t.last > t.first)
            all.last = std::max(all.last, t.last - t.failed);
    }
    return all;
}

// Every file under top deflated by libdeflate level 6, in pieces of kDeflatePiece (a big file's
// speed per byte does not depend on it, and pieces spread one big file over every thread): by
// `threads` threads at once, the seconds from the first compression to the last, and for the
// record by one thread alone on the same pieces. The files are read into memory before the clock
// starts, in batches of kBatchBytes so that a corpus larger than the memory can be measured.
int Deflate(const fs::path& top, unsigned threads) {
    constexpr std::size_t kDeflatePiece = std::size_t{4} << 20;
    constexpr std::size_t kBatchBytes = std::size_t{2} << 30;
    std::vector<fs::path> dirs;
    std::vector<File> files;
    Walk(top, {}, dirs, files);
    std::vector<std::vector<Piece>> batches(1);
    std::size_t batchBytes = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        for (std::uint64_t at = 0; at < files[i].size; at += kDeflatePiece) {
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(kDeflatePiece, files[i].size - at));
            if (batchBytes + n > kBatchBytes) {
                batches.emplace_back();
                batchBytes = 0;
            }
            batches.back().push_back({i, at, n, batchBytes});
            batchBytes += n;
        }
    }
    double seconds = 0, oneCore = 0, reading = 0;
    std::uint64_t total = 0, packed = 0, stored = 0;
    std::size_t heldSize = 1;
    for (const std::vector<Piece>& batch : batches)
        for (const Piece& p : batch)
            heldSize = std::max(heldSize, p.at + p.size);
    std::unique_ptr<char[]> held(new char[heldSize]);
    for (const std::vector<Piece>& batch : batches) {
        // Untimed: the batch read by the same threads, each opening the file of its piece.
        const Clock::time_point readStarted = Clock::now();
        std::atomic<std::size_t> nextRead{0};
        std::atomic<bool> failed{false};
        OnThreads(threads, [&](unsigned) {
            for (std::size_t i; (i = nextRead.fetch_add(1)) < batch.size();) {
                const Piece& p = batch[i];
                const int fd = open((top / files[p.file].relative).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || !zip::ReadExactlyAt(zip::os::HandleRef(fd), p.offset,
                                                  held.get() + p.at, p.size)) {
                    std::fprintf(stderr, "bench_limits: cannot read %s\n",
                                 files[p.file].relative.c_str());
                    failed = true;
                }
                if (fd >= 0)
                    close(fd);
            }
        });
        if (failed)
            return 1;
        reading += SecondsSince(readStarted);
        const DeflateTally all = DeflateBatch(batch, held.get(), threads);
        if (all.last > all.first)
            seconds += std::chrono::duration<double>(all.last - all.first).count();
        packed += all.packed;
        stored += all.stored;
        for (const Piece& p : batch)
            total += p.size;
        if (threads > 1) {
            const DeflateTally one = DeflateBatch(batch, held.get(), 1);
            if (one.last > one.first)
                oneCore += std::chrono::duration<double>(one.last - one.first).count();
        }
    }
    if (threads == 1)
        oneCore = seconds;
    std::printf("seconds %.6f\nthreads %u\none-core-seconds %.6f\nread-seconds %.6f\nbytes %llu\n"
                "packed %llu\nstored %llu\nfiles %zu\n",
                seconds, threads, oneCore, reading, static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(packed), static_cast<unsigned long long>(stored),
                files.size());
    return 0;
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

// How the written bytes are left: in the page cache for the system's own write-back (Kept), or
// started to the disk as written and dropped from the cache behind the writing (Behind), as our
// extraction writes its big files (zip::WriteBehind): on a machine that takes free memory back,
// new pages are dear, and a writer that reuses its own pages does not pay for reclaim.
enum class Cache { Kept, Behind };

// A file's bytes written front to back in pieces, each started to the disk as it is written and
// dropped from the cache once far enough behind (zip::WriteBehind).
bool WriteBehindFrom(int fd, const char* data, std::size_t size) {
    constexpr std::size_t kBehindPiece = std::size_t{4} << 20;
    zip::WriteBehind behind{zip::os::HandleRef(fd)};
    for (std::size_t at = 0; at < size;) {
        const std::size_t n = std::min(kBehindPiece, size - at);
        if (!WriteAll(fd, data + at, n) || behind.Written(at, n) != 0)
            return false;
        at += n;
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
// made unnamed in its folder's descriptor, written whole in one write (Behind: from 8 MiB up, in
// pieces written behind), its time set, linked in under its name and closed, by `writers`
// threads; then the folders' times. Files from 8 MiB up go first, largest first, so that
// none is left for the end; smaller ones are taken 16 at a time from folders in turn, so that
// writers at work at once are in different folders and do not queue on one folder's lock. Prints
// the seconds from the first folder made to the last time set.
int WriteTree(const fs::path& source, const fs::path& dest, unsigned writers, Cache cache) {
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
    std::atomic<bool> linked{true};
    std::atomic<std::size_t> nextTask{0};
    OnThreads(writers, [&](unsigned) {
        for (std::size_t t; (t = nextTask.fetch_add(1)) < tasks.size() && !failed;) {
            for (std::size_t k = tasks[t].first; k < tasks[t].second; ++k) {
                const TreeFile& f = files[order[k]];
                // Made unnamed and linked in when whole, as our extraction makes files: the
                // folder's lock is then held only for the link, not for making the file, and a
                // folder of thousands of files (man1 in mixed) does not hold every writer up.
                int fd =
                    linked ? openat(folderFds[f.folder], ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0644)
                           : -1;
                if (fd < 0 && linked && (errno == EOPNOTSUPP || errno == EISDIR))
                    linked = false; // a file system without unnamed files
                const bool named = fd < 0;
                if (named)
                    fd = openat(folderFds[f.folder], f.name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                const timespec times[2] = {f.mtime, f.mtime};
                const bool ok = fd >= 0 &&
                                (cache == Cache::Behind && f.size >= kAlone
                                     ? WriteBehindFrom(fd, contents.get() + f.offset, f.size)
                                     : WriteAll(fd, contents.get() + f.offset, f.size)) &&
                                futimens(fd, times) == 0 &&
                                (named || linkat(fd, "", folderFds[f.folder], f.name.c_str(),
                                                 AT_EMPTY_PATH) == 0);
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
int WriteFile(const fs::path& source, const fs::path& dest, unsigned writers, Cache cache) {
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
    std::optional<zip::WriteBehind> behind;
    if (cache == Cache::Behind && fd >= 0)
        behind.emplace(zip::os::HandleRef(fd));
    // A piece written: on its way to the disk, and what is far enough behind dropped.
    const auto written = [&](std::uint64_t at, std::size_t n) {
        if (behind && behind->Written(at, n) != 0)
            failed = true;
    };
    if (writers == 1) {
        for (std::uint64_t at = 0; at < size && !failed;) {
            const auto [data, n] = piece(at);
            failed = !WriteAll(fd, data, n);
            written(at, n);
            at += n;
        }
    } else if (!failed) {
        std::atomic<std::uint64_t> next{0};
        OnThreads(writers, [&](unsigned) {
            for (std::uint64_t at; !failed && (at = next.fetch_add(kWritePiece)) < size;) {
                for (std::uint64_t end = std::min(size, at + kWritePiece); at < end && !failed;) {
                    const auto [data, n] = piece(at);
                    failed = zip::WriteAllAt(zip::os::HandleRef(fd), at, data, n) != 0;
                    written(at, n);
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
        if (argc == 4 && std::strcmp(argv[1], "deflate") == 0 && std::atoi(argv[3]) > 0)
            return Deflate(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
        const int writers = argc == 5 || argc == 6 ? std::atoi(argv[4]) : 0;
        const bool known =
            argc == 5 || std::strcmp(argv[5], "behind") == 0 || std::strcmp(argv[5], "cached") == 0;
        const Cache cache =
            argc == 6 && std::strcmp(argv[5], "behind") == 0 ? Cache::Behind : Cache::Kept;
        if (writers > 0 && known && std::strcmp(argv[1], "write") == 0)
            return WriteTree(argv[2], argv[3], static_cast<unsigned>(writers), cache);
        if (writers > 0 && known && std::strcmp(argv[1], "write-file") == 0)
            return WriteFile(argv[2], argv[3], static_cast<unsigned>(writers), cache);
        if (argc == 4 && std::strcmp(argv[1], "flush") == 0)
            return Flush(argv[2], std::strtoull(argv[3], nullptr, 10));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_limits: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: bench_limits deflate <folder> <threads> |\n"
                 "       bench_limits write <source> <dest> <writers> [cached|behind] |\n"
                 "       bench_limits write-file <file> <dest> <writers> [cached|behind] |\n"
                 "       bench_limits flush <file> <bytes>\n");
    return 3;
}
