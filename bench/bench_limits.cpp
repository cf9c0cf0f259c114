// The machine's limits, for the benchmark to set our times against:
//   bench_limits deflate <folder>
//     prints the seconds libdeflate level 6 takes on one core for each file whole (a copy's time
//     where the output does not shrink), and the bytes read
//   bench_limits copy <source> <dest> <writers>
//     copies the tree into a new folder with that many writer threads (read and write, no
//     in-kernel copy)
//   bench_limits flush <file> <bytes>
//     writes that many bytes into a new file in 4 MiB writes, starting each piece's way to the
//     disk as it is written and flushing every 32 MiB beside the writing, and flushes it at the
//     end: what putting an archive of that size safely on this disk costs, however fast it is made
// Exit status: 0 done; 1 a file could not be read or written; 3 wrong arguments.

#include "zip/io/exact_io.h"

#include <libdeflate.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Big files are cut into pieces this size: whole files beyond it would need memory for nothing
// (deflate's speed per byte does not depend on it), and a copy of one big file gets every writer.
constexpr std::size_t kPiece = std::size_t{1} << 30;
constexpr std::size_t kCopyPiece = std::size_t{16} << 20;
constexpr std::size_t kFlushPiece = std::size_t{4} << 20;
constexpr std::uint64_t kFlushAhead = std::uint64_t{32} << 20;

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
    using Clock = std::chrono::steady_clock;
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

// One piece of a file to copy; a file of several pieces shares its open target.
struct Piece {
    std::size_t file;
    std::uint64_t offset;
    std::size_t size;
};

int Copy(const fs::path& source, const fs::path& dest, unsigned writers) {
    std::vector<fs::path> dirs;
    std::vector<File> files;
    Walk(source, {}, dirs, files);
    std::error_code error;
    if (!fs::create_directory(dest, error) || error) {
        std::fprintf(stderr, "bench_limits: cannot make %s\n", dest.c_str());
        return 1;
    }
    for (const fs::path& d : dirs) {
        if (mkdir((dest / d).c_str(), 0755) != 0) {
            std::fprintf(stderr, "bench_limits: cannot make %s\n", d.c_str());
            return 1;
        }
    }
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::uint64_t at = 0;
        do {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, files[i].size - at));
            pieces.push_back({i, at, n});
            at += n;
        } while (at < files[i].size);
    }
    // Files of several pieces are created up front, so that any writer can fill any piece.
    std::vector<int> targets(files.size(), -1);
    std::vector<std::atomic<std::size_t>> left(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::size_t count =
            files[i].size == 0 ? 1 : (files[i].size + kCopyPiece - 1) / kCopyPiece;
        left[i] = count;
        if (count > 1) {
            targets[i] = open((dest / files[i].relative).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (targets[i] < 0) {
                std::fprintf(stderr, "bench_limits: cannot create %s\n", files[i].relative.c_str());
                return 1;
            }
        }
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        std::vector<char> buffer(kCopyPiece);
        for (std::size_t p; (p = next.fetch_add(1)) < pieces.size() && !failed;) {
            const Piece& piece = pieces[p];
            const File& f = files[piece.file];
            const int in = open((source / f.relative).c_str(), O_RDONLY | O_CLOEXEC);
            int out = targets[piece.file];
            if (out < 0)
                out = open((dest / f.relative).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                           0644);
            const bool ok = in >= 0 && out >= 0 &&
                            zip::ReadExactlyAt(zip::os::HandleRef(in), piece.offset, buffer.data(), piece.size) &&
                            zip::WriteAllAt(zip::os::HandleRef(out), piece.offset, buffer.data(), piece.size) == 0;
            if (!ok) {
                std::fprintf(stderr, "bench_limits: cannot copy %s\n", f.relative.c_str());
                failed = true;
            }
            if (in >= 0)
                close(in);
            if (out >= 0 && left[piece.file].fetch_sub(1) == 1)
                close(out);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < writers; ++i)
        threads.emplace_back(work);
    for (auto& t : threads)
        t.join();
    return failed ? 1 : 0;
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
    for (std::uint64_t at = 0; ok && at < bytes; at += kFlushPiece) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kFlushPiece, bytes - at));
        ok = zip::WriteAllAt(zip::os::HandleRef(fd), at, buffer.data(), n) == 0;
        if (ok) {
            sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(n),
                            SYNC_FILE_RANGE_WRITE);
            written = at + n;
        }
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
        if (argc == 5 && std::strcmp(argv[1], "copy") == 0) {
            const int writers = std::atoi(argv[4]);
            if (writers > 0)
                return Copy(argv[2], argv[3], static_cast<unsigned>(writers));
        }
        if (argc == 4 && std::strcmp(argv[1], "flush") == 0)
            return Flush(argv[2], std::strtoull(argv[3], nullptr, 10));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_limits: %s\n", e.what());
        return 1;
    }
    std::fprintf(
        stderr,
        "usage: bench_limits deflate <folder> | bench_limits copy <source> <dest> <writers> |\n"
        "       bench_limits flush <file> <bytes>\n");
    return 3;
}
