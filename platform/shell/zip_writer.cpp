#include "platform/shell/zip_writer.h"

#include "platform/shell/deflate_join.h"
#include "platform/shell/shell.h"

#include <QString>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <libdeflate.h>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <zip.h>
#include <zlib.h>

namespace shell {

namespace {

namespace fs = std::filesystem;

// Files up to this size are deflated whole; larger ones in chunks that each core can take. A
// worker's buffers are as large as its largest unit, so units stay small.
constexpr std::uint64_t kWholeFileLimit = 1u << 20;
constexpr std::uint32_t kChunkSize = 1u << 20;
constexpr std::uint32_t kDictionarySize = 32u << 10;
// Input bytes taken by workers and not yet written to the archive: bounds memory whatever the
// sizes of the files.
constexpr std::uint64_t kBytesInFlight = 32u << 20;
constexpr std::size_t kUnitsAhead = 16384;

QString Native(const fs::path& p) {
    return QString::fromStdString(p.string());
}

[[noreturn]] void ThrowFileError(const fs::path& file, int err) {
    QString reason = core::SystemErrorMessage(err);
    if (err == ENOSPC)
        reason = QStringLiteral("ディスクの空き領域が足りません。");
    else if (err == ENAMETOOLONG)
        reason = QStringLiteral("名前が長すぎます。");
    else if (err == ENOENT)
        reason =
            QStringLiteral("ファイルが見つかりません（読み込み中に削除された可能性があります）。");
    else if (err == EACCES || err == EPERM)
        reason = QStringLiteral("読み取れません（アクセスが拒否されました）。");
    throw core::EInOutError(QStringLiteral("%1\n%2").arg(Native(file), reason), err);
}

[[noreturn]] void ThrowChanged(const fs::path& file) {
    throw core::EInOutError(
        QStringLiteral("%1\n%2").arg(Native(file),
                                     QStringLiteral("読み込み中にファイルが変更されました。")),
        EIO);
}

bool IsValidUtf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned c = *p;
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (extra < 0 || end - p <= extra)
            return false;
        for (int i = 1; i <= extra; ++i)
            if ((p[i] & 0xC0) != 0x80)
                return false;
        if ((extra == 1 && c < 0xC2) || (extra == 2 && c == 0xE0 && p[1] < 0xA0) ||
            (extra == 2 && c == 0xED && p[1] >= 0xA0) || (extra == 3 && c == 0xF0 && p[1] < 0x90) ||
            (extra == 3 && c > 0xF4) || (extra == 3 && c == 0xF4 && p[1] >= 0x90))
            return false;
        p += extra + 1;
    }
    return true;
}

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
    bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

struct PlannedEntry {
    std::string name;   // UTF-8, '/' separated; folders end in '/'
    std::string source; // a plain string: a path object keeps a list of its components too
    bool isFolder = false;
    mode_t mode = 0;
    time_t mtime = 0;
    std::uint64_t size = 0;
    FileId id;
    std::size_t firstUnit = 0;
    std::size_t unitCount = 0;
};

// Walks the items into the list of entries, skipping with a report what cannot go in.
class Planner {
public:
    Planner(JobContext& ctx, std::set<FileId> excluded)
        : ctx_(ctx), excluded_(std::move(excluded)) {}

    void Add(const fs::path& path, const std::string& name) {
        // Every folder above the item counts as an ancestor: a link back to any of them loops.
        std::vector<FileId> ancestors;
        std::error_code ec;
        for (fs::path p = fs::weakly_canonical(path, ec).parent_path();; p = p.parent_path()) {
            struct stat st {};
            if (::stat(p.c_str(), &st) == 0)
                ancestors.push_back({st.st_dev, st.st_ino});
            if (p == p.root_path() || p.empty())
                break;
        }
        AddOne(path, name, ancestors);
    }
    std::vector<PlannedEntry> entries;

private:
    // The temporary file of an archive being written (this one, or another job's beside it in a
    // folder being compressed) is never content: it is incomplete, and ours.
    static bool IsWriterTemporary(const fs::path& path) {
        const std::string name = path.filename().string();
        for (auto pos = name.find(".tmp"); pos != std::string::npos;
             pos = name.find(".tmp", pos + 1)) {
            if (pos < 19 || name[0] != '.' || name[pos - 17] != '.')
                continue;
            const std::string archive = name.substr(1, pos - 18);
            if (IsTemporaryFileOf(archive, name))
                return true;
        }
        return false;
    }

    void AddOne(const fs::path& path, const std::string& name, std::vector<FileId>& ancestors) {
        ctx_.ThrowIfCancelled();
        if (IsWriterTemporary(path))
            return;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            ThrowFileError(path, errno);
        if (S_ISLNK(st.st_mode)) {
            if (::stat(path.c_str(), &st) != 0) {
                ctx_.Report(QStringLiteral("%1: リンク先が見つからないため、スキップしました。")
                                .arg(Native(path)));
                return;
            }
            if (S_ISDIR(st.st_mode) && std::find(ancestors.begin(), ancestors.end(),
                                                 FileId{st.st_dev, st.st_ino}) != ancestors.end()) {
                ctx_.Report(
                    QStringLiteral("%1: 自分を含むフォルダーへのリンクのため、スキップしました。")
                        .arg(Native(path)));
                return;
            }
        }
        if (!IsValidUtf8(name)) {
            ctx_.Report(QStringLiteral("%1: 名前の文字コードが不正なため、スキップしました。")
                            .arg(Native(path)));
            return;
        }
        PlannedEntry e;
        e.source = path.native();
        e.mode = st.st_mode;
        e.mtime = st.st_mtime;
        e.id = {st.st_dev, st.st_ino};
        if (S_ISREG(st.st_mode)) {
            if (excluded_.count(e.id))
                return; // the archive being written, or its temporary file
            e.name = name;
            e.size = static_cast<std::uint64_t>(st.st_size);
            entries.push_back(std::move(e));
        } else if (S_ISDIR(st.st_mode)) {
            e.name = name + "/";
            e.isFolder = true;
            entries.push_back(e);
            DIR* dir = ::opendir(path.c_str());
            if (!dir)
                ThrowFileError(path, errno);
            std::vector<std::string> names;
            errno = 0;
            while (dirent* d = ::readdir(dir)) {
                if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                    names.emplace_back(d->d_name);
            }
            const int err = errno;
            ::closedir(dir);
            if (err != 0)
                ThrowFileError(path, err);
            std::sort(names.begin(), names.end());
            ancestors.push_back(e.id);
            for (const auto& child : names)
                AddOne(path / child, name + "/" + child, ancestors);
            ancestors.pop_back();
        } else {
            ctx_.Report(
                QStringLiteral(
                    "%1: 特殊なファイル（パイプ、ソケット、デバイス）のため、スキップしました。")
                    .arg(Native(path)));
        }
    }

    JobContext& ctx_;
    std::set<FileId> excluded_;
};

// One piece of compression work: a whole file or one chunk of a large one.
struct Unit {
    std::size_t entry = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool chunked = false;
    bool last = false;
    // Results, valid once done.
    std::atomic<bool> done{false};
    bool released = false;
    bool stored = false;
    std::uint32_t crc = 0;
    std::vector<std::uint8_t> data;
    std::exception_ptr error;
};

class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

int OpenForReading(const PlannedEntry& e) {
    // O_NONBLOCK: should a FIFO have taken the file's place since the walk, opening never hangs.
    int fd = ::open(e.source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        ThrowFileError(e.source, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != e.id.dev ||
        st.st_ino != e.id.ino) {
        ::close(fd);
        ThrowChanged(e.source);
    }
    return fd;
}

void ReadExactly(int fd, const PlannedEntry& e, std::uint64_t offset, std::uint8_t* out,
                 std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowFileError(e.source, errno);
        }
        if (n == 0)
            ThrowChanged(e.source); // shorter than when it was walked
        done += static_cast<std::size_t>(n);
    }
}

class Compressor {
public:
    explicit Compressor(int level) : level_(level) {}
    ~Compressor() {
        if (deflater_)
            libdeflate_free_compressor(deflater_);
        if (prober_)
            libdeflate_free_compressor(prober_);
        if (zInit_)
            deflateEnd(&z_);
    }

    // The input and output buffers are the worker's own, kept from unit to unit: a unit's
    // result is copied out at its exact size. Fresh buffers of megabytes for every unit left
    // the allocator's per-thread arenas holding far more memory than was in use.
    void Whole(const PlannedEntry& e, Unit& u) {
        std::uint8_t* input = Buffer(input_, u.length);
        if (u.length > 0) {
            FdCloser fd(OpenForReading(e));
            ReadExactly(fd.get(), e, 0, input, u.length);
        }
        if (LooksIncompressible(input, u.length)) {
            u.stored = true;
            u.data.assign(input, input + u.length);
            return;
        }
        std::uint8_t* out = Buffer(output_, u.length);
        // Output must be smaller than the input to be worth keeping: otherwise the data is stored.
        const std::size_t n =
            u.length > 1
                ? libdeflate_deflate_compress(Deflater(), input, u.length, out, u.length - 1)
                : 0;
        if (n == 0) {
            u.stored = true;
            u.data.assign(input, input + u.length);
        } else {
            u.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, input, u.length));
            u.data.assign(out, out + n);
        }
    }

    void Chunk(const PlannedEntry& e, Unit& u) {
        const std::uint32_t dict = u.offset == 0 ? 0 : kDictionarySize;
        std::uint8_t* input = Buffer(input_, dict + u.length);
        {
            FdCloser fd(OpenForReading(e));
            ReadExactly(fd.get(), e, u.offset - dict, input, dict + u.length);
        }
        const std::uint8_t* data = input + dict;
        u.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, data, u.length));
        if (LooksIncompressible(data, u.length)) {
            AppendStoredBlocks(u.data, data, u.length, u.last);
            return;
        }
        // Each chunk is compressed on its own, which libdeflate does two to three times as fast
        // as zlib at the same level and, on 1 MiB chunks, no larger than zlib primed with the
        // previous 32 KiB. Its stream ends in a final block; that mark is cleared for every
        // chunk but the last, so the chunks join into one stream.
        const std::size_t bound = libdeflate_deflate_compress_bound(Deflater(), u.length);
        std::uint8_t* out = Buffer(output_, bound);
        const std::size_t n = libdeflate_deflate_compress(Deflater(), data, u.length, out, bound);
        if (n == 0 || n >= u.length) {
            AppendStoredBlocks(u.data, data, u.length, u.last);
            return;
        }
        u.data.reserve(n + 8); // room for the ending a joined stream gets
        u.data.assign(out, out + n);
        if (u.last || MakeDeflateStreamContinue(u.data, u.length))
            return;
        u.data.clear();
        ZlibChunk(input, dict, u);
    }

private:
    static std::uint8_t* Buffer(std::vector<std::uint8_t>& buffer, std::size_t size) {
        if (buffer.size() < size)
            buffer.resize(size);
        return buffer.data();
    }

    libdeflate_compressor* Deflater() {
        if (!deflater_) {
            deflater_ = libdeflate_alloc_compressor(level_);
            if (!deflater_)
                throw std::bad_alloc();
        }
        return deflater_;
    }

    // Already-compressed or random data: a quick, low-level try on samples spread over the data
    // saves the full-level effort that would not shrink it either. Only data that does not
    // shrink by 1 % in any sample counts.
    bool LooksIncompressible(const std::uint8_t* data, std::size_t size) {
        constexpr std::size_t kSamples = 4;
        constexpr std::size_t kSample = 16u << 10;
        if (size < kSamples * kSample * 2)
            return false;
        if (!prober_) {
            prober_ = libdeflate_alloc_compressor(1);
            if (!prober_)
                throw std::bad_alloc();
        }
        std::array<std::uint8_t, kSample> scratch;
        for (std::size_t i = 0; i < kSamples; ++i) {
            const std::uint8_t* sample = data + (size - kSample) / (kSamples - 1) * i;
            if (libdeflate_deflate_compress(prober_, sample, kSample, scratch.data(),
                                            kSample - kSample / 100) != 0)
                return false;
        }
        return true;
    }

    // The fallback for a chunk whose stream could not be joined: zlib, primed with the 32 KiB
    // before it and ended with a sync flush.
    void ZlibChunk(const std::uint8_t* input, std::uint32_t dict, Unit& u) {
        if (!zInit_) {
            if (deflateInit2(&z_, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                throw std::bad_alloc();
            zInit_ = true;
        } else {
            deflateReset(&z_);
        }
        if (dict)
            deflateSetDictionary(&z_, input, dict);
        std::vector<std::uint8_t> out(deflateBound(&z_, u.length) + 64);
        z_.next_in = const_cast<std::uint8_t*>(input) + dict;
        z_.avail_in = u.length;
        std::size_t produced = 0;
        const int flush = u.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            if (produced == out.size())
                out.resize(out.size() * 2);
            z_.next_out = out.data() + produced;
            z_.avail_out = static_cast<uInt>(out.size() - produced);
            const int rc = deflate(&z_, flush);
            produced = out.size() - z_.avail_out;
            if (rc == Z_STREAM_END ||
                (flush == Z_SYNC_FLUSH && z_.avail_out != 0 && z_.avail_in == 0))
                break;
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                throw std::runtime_error("deflate failed");
        }
        out.resize(produced);
        u.data = std::move(out);
    }

    int level_;
    libdeflate_compressor* deflater_ = nullptr;
    libdeflate_compressor* prober_ = nullptr;
    std::vector<std::uint8_t> input_;
    std::vector<std::uint8_t> output_;
    z_stream z_{};
    bool zInit_ = false;
};

// Compresses the units on worker threads, in order, at most a window ahead of the archive writer.
class Pipeline {
public:
    Pipeline(std::vector<PlannedEntry>& entries, std::deque<Unit>& units, JobContext& ctx,
             int level, unsigned threads)
        : entries_(entries), units_(units), ctx_(ctx), level_(level) {
        for (unsigned i = 0; i < threads; ++i)
            workers_.emplace_back([this] { Work(); });
    }
    ~Pipeline() { Stop(); }

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        roomFreed_.notify_all();
        unitDone_.notify_all();
        for (auto& t : workers_)
            if (t.joinable())
                t.join();
    }

    // Waits until the unit is compressed; throws its error, or JobCancelled.
    Unit& Await(std::size_t k) {
        Unit& u = units_[k];
        if (!u.done.load()) {
            std::unique_lock lock(mutex_);
            awaited_.store(k);
            while (!u.done.load()) {
                if (ctx_.CancelRequested()) {
                    awaited_.store(kNone);
                    throw JobCancelled();
                }
                unitDone_.wait_for(lock, std::chrono::milliseconds(50));
            }
            awaited_.store(kNone);
        }
        if (u.error)
            std::rethrow_exception(u.error);
        return u;
    }

    // The writer is done with the unit: its memory goes back to the window.
    void Release(std::size_t k) {
        Unit& u = units_[k];
        if (u.released)
            return;
        u.released = true;
        std::vector<std::uint8_t>().swap(u.data);
        inFlight_ -= u.length;
        ++consumed_;
        ctx_.AddBytesDone(u.length);
        // Wake a waiting worker once there is room for a batch, not for every unit: with small
        // files a wake-up per file costs more than compressing it.
        if (blockedWorkers_ > 0) {
            const std::size_t next = next_.load();
            const bool unitsRoom =
                next >= units_.size() || next + kBatchUnits <= consumed_ + kUnitsAhead;
            const bool bytesRoom = inFlight_ + kBatchBytes <= kBytesInFlight;
            if ((unitsRoom && bytesRoom) || inFlight_ == 0) {
                { std::lock_guard lock(mutex_); } // a worker between its check and its sleep
                roomFreed_.notify_one();
            }
        }
    }

private:
    static constexpr std::size_t kNone = ~std::size_t(0);
    // Small files are taken a batch at a time, so that the lock is not the bottleneck.
    static constexpr std::size_t kBatchUnits = 64;
    static constexpr std::uint64_t kBatchBytes = 1u << 20;

    bool RoomFor(std::size_t k) const {
        return k < consumed_ + kUnitsAhead &&
               (inFlight_ == 0 || inFlight_ + units_[k].length <= kBytesInFlight);
    }

    // Workers and the writer wake each other only when one of them waits: with many small
    // files, waking everyone at every step costs more than the compressing.
    void Work() {
        Compressor compressor(level_);
        for (;;) {
            std::size_t first, last;
            {
                std::unique_lock lock(mutex_);
                ++blockedWorkers_;
                roomFreed_.wait(lock,
                                [&] { return stop_ || next_ >= units_.size() || RoomFor(next_); });
                --blockedWorkers_;
                if (stop_ || next_ >= units_.size())
                    return;
                first = last = next_;
                std::uint64_t bytes = 0;
                do {
                    bytes += units_[last].length;
                    inFlight_ += units_[last].length;
                    ++last;
                } while (last < units_.size() && last - first < kBatchUnits &&
                         bytes + units_[last].length <= kBatchBytes && RoomFor(last));
                next_ = last;
            }
            for (std::size_t k = first; k < last; ++k) {
                Unit& u = units_[k];
                try {
                    ctx_.ThrowIfCancelled();
                    if (u.chunked)
                        compressor.Chunk(entries_[u.entry], u);
                    else
                        compressor.Whole(entries_[u.entry], u);
                } catch (...) {
                    u.error = std::current_exception();
                }
                // The writer announces what it waits for before it checks, so one of the two
                // sees the other: no lock is needed unless the writer is waiting for this unit.
                u.done.store(true);
                if (awaited_.load() == k) {
                    { std::lock_guard lock(mutex_); }
                    unitDone_.notify_one();
                }
            }
        }
    }

    std::vector<PlannedEntry>& entries_;
    std::deque<Unit>& units_;
    JobContext& ctx_;
    int level_;
    std::mutex mutex_;
    std::condition_variable unitDone_;
    std::condition_variable roomFreed_;
    std::atomic<std::size_t> awaited_{kNone};
    std::atomic<int> blockedWorkers_{0};
    std::atomic<std::size_t> next_{0}; // written under mutex_
    std::atomic<std::size_t> consumed_{0};
    std::atomic<std::uint64_t> inFlight_{0};
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

// State shared by the libzip source callbacks of one archive write.
struct WriteSession {
    zip_t* za = nullptr;
    Pipeline* pipeline = nullptr;
    std::vector<PlannedEntry>* entries = nullptr;
    std::deque<Unit>* units = nullptr;
    JobContext* ctx = nullptr;
    std::exception_ptr failure; // the first error a callback met, rethrown after zip_close
};

// The libzip source of one new file entry: hands over data that is already compressed.
struct EntrySource {
    WriteSession* session = nullptr;
    std::size_t entry = 0;
    zip_uint64_t index = 0;
    std::size_t current = 0; // unit being read (relative)
    std::size_t position = 0;
    bool storedSet = false;
    std::uint32_t crc = 0;
    bool crcComplete = false;
    zip_error_t error{};

    static zip_int64_t Callback(void* userdata, void* data, zip_uint64_t len,
                                zip_source_cmd_t cmd) {
        auto* self = static_cast<EntrySource*>(userdata);
        try {
            return self->Handle(data, len, cmd);
        } catch (...) {
            if (!self->session->failure)
                self->session->failure = std::current_exception();
            zip_error_set(&self->error, ZIP_ER_CANCELLED, 0);
            return -1;
        }
    }

    zip_int64_t Handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        const PlannedEntry& e = (*session->entries)[entry];
        auto& units = *session->units;
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            current = 0;
            position = 0;
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
            if (!st)
                return -1;
            zip_stat_init(st);
            st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD;
            st->size = e.size;
            st->comp_method = ZIP_CM_DEFLATE;
            if (e.unitCount == 1 && !units[e.firstUnit].chunked) {
                session->ctx->SetCurrentItem(QString::fromStdString(e.name));
                Unit& u = session->pipeline->Await(e.firstUnit);
                if (u.stored) {
                    // Known only now: libzip reads the method when it starts this entry.
                    if (!storedSet &&
                        zip_set_file_compression(session->za, index, ZIP_CM_STORE, 0) != 0)
                        throw std::runtime_error("zip_set_file_compression failed");
                    storedSet = true;
                    st->comp_method = ZIP_CM_STORE;
                } else {
                    st->valid |= ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC;
                    st->comp_size = u.data.size();
                    st->crc = u.crc;
                }
            } else {
                session->ctx->SetCurrentItem(QString::fromStdString(e.name));
                if (crcComplete) {
                    st->valid |= ZIP_STAT_CRC;
                    st->crc = crc;
                }
            }
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_READ: {
            auto* out = static_cast<std::uint8_t*>(data);
            zip_uint64_t written = 0;
            while (written < len && current < e.unitCount) {
                const std::size_t k = e.firstUnit + current;
                Unit& u = session->pipeline->Await(k);
                if (position == 0 && u.chunked)
                    crc = static_cast<std::uint32_t>(crc32_combine(crc, u.crc, u.length));
                const std::size_t n =
                    std::min<std::size_t>(len - written, u.data.size() - position);
                if (n)
                    std::memcpy(out + written, u.data.data() + position, n);
                written += n;
                position += n;
                if (position == u.data.size()) {
                    session->pipeline->Release(k);
                    ++current;
                    position = 0;
                }
            }
            if (current == e.unitCount)
                crcComplete = true;
            session->ctx->ThrowIfCancelled();
            return static_cast<zip_int64_t>(written);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error, data, len);
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

QString LibzipReason(zip_error_t* error) {
    if (zip_error_system_type(error) == ZIP_ET_SYS) {
        const int err = zip_error_code_system(error);
        if (err == ENOSPC)
            return QStringLiteral("ディスクの空き領域が足りません。");
        if (err == ENAMETOOLONG)
            return QStringLiteral("名前が長すぎます。");
        if (err != 0)
            return core::SystemErrorMessage(err);
    }
    return QString::fromUtf8(zip_error_strerror(error));
}

[[noreturn]] void ThrowArchiveError(const fs::path& archive, zip_error_t* error) {
    const int sys = zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : EIO;
    throw core::EInOutError(QStringLiteral("%1\n%2").arg(Native(archive), LibzipReason(error)),
                            sys ? sys : EIO);
}

// The new archive's file, written by a thread of its own through large buffers. Through its
// stdio file, libzip would flush and seek twice for every entry, since it writes each local header
// again once the entry's sizes are known: for small files, several system calls an entry on the
// one thread that writes the archive. Here that second header lands in memory while its entry is
// still buffered, and the kernel's copying runs beside the writing thread.
class ArchiveFileSink {
public:
    explicit ArchiveFileSink(fs::path path) : path_(std::move(path)) { zip_error_init(&error_); }
    ~ArchiveFileSink() {
        StopThread();
        if (fd_ >= 0)
            ::close(fd_);
        zip_error_fini(&error_);
    }
    ArchiveFileSink(const ArchiveFileSink&) = delete;
    ArchiveFileSink& operator=(const ArchiveFileSink&) = delete;

    static zip_int64_t Callback(void* userdata, void* data, zip_uint64_t len,
                                zip_source_cmd_t cmd) {
        return static_cast<ArchiveFileSink*>(userdata)->Handle(data, len, cmd);
    }

private:
    static constexpr std::size_t kBufferSize = 4u << 20;

    zip_int64_t Fail(int code, int err) {
        zip_error_set(&error_, code, err);
        return -1;
    }

    zip_int64_t Handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
        case ZIP_SOURCE_STAT:
            return Fail(ZIP_ER_READ, ENOENT); // a new archive: nothing to read first
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_SEEK:
            return Fail(ZIP_ER_OPNOTSUPP, 0);
        case ZIP_SOURCE_TELL:
            return 0;
        case ZIP_SOURCE_BEGIN_WRITE:
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0)
                return Fail(ZIP_ER_OPEN, errno);
            position_ = end_ = 0;
            filling_.reserve(kBufferSize);
            writing_.reserve(kBufferSize);
            thread_ = std::thread([this] { WriteLoop(); });
            return 0;
        case ZIP_SOURCE_WRITE:
            return Write(static_cast<const std::uint8_t*>(data), len);
        case ZIP_SOURCE_SEEK_WRITE: {
            const zip_int64_t to =
                zip_source_seek_compute_offset(position_, end_, data, len, &error_);
            if (to < 0)
                return -1;
            position_ = static_cast<std::uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE:
            return static_cast<zip_int64_t>(position_);
        case ZIP_SOURCE_COMMIT_WRITE: {
            if (!HandOver() || !WaitForThread())
                return Fail(ZIP_ER_WRITE, ioError_);
            StopThread();
            const int fd = std::exchange(fd_, -1);
            if (::close(fd) != 0)
                return Fail(ZIP_ER_WRITE, errno);
            return 0;
        }
        case ZIP_SOURCE_ROLLBACK_WRITE:
            StopThread();
            if (fd_ >= 0)
                ::close(std::exchange(fd_, -1));
            ::unlink(path_.c_str());
            return 0;
        case ZIP_SOURCE_REMOVE:
            if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
                return Fail(ZIP_ER_REMOVE, errno);
            return 0;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error_, data, len);
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        default:
            return Fail(ZIP_ER_OPNOTSUPP, 0);
        }
    }

    zip_int64_t Write(const std::uint8_t* data, zip_uint64_t len) {
        if (filling_.empty()) {
            fillingStart_ = position_;
        } else if (position_ < fillingStart_ || position_ > fillingStart_ + filling_.size()) {
            // Outside what is buffered (a header rewritten after its entry's data was written
            // out): what is buffered goes first, so that writes land in the order made.
            if (!HandOver())
                return Fail(ZIP_ER_WRITE, ioError_);
            fillingStart_ = position_;
        }
        if (position_ == fillingStart_ + filling_.size() && !filling_.empty() &&
            filling_.size() + len > filling_.capacity()) {
            // Appending would outgrow the buffer: it goes first, so the buffer keeps its size.
            if (!HandOver())
                return Fail(ZIP_ER_WRITE, ioError_);
            fillingStart_ = position_;
        }
        const std::size_t at = static_cast<std::size_t>(position_ - fillingStart_);
        const std::size_t overwrite = std::min<std::size_t>(len, filling_.size() - at);
        if (overwrite)
            std::memcpy(filling_.data() + at, data, overwrite);
        filling_.insert(filling_.end(), data + overwrite, data + len);
        position_ += len;
        end_ = std::max(end_, position_);
        if (filling_.size() >= kBufferSize && !HandOver())
            return Fail(ZIP_ER_WRITE, ioError_);
        return static_cast<zip_int64_t>(len);
    }

    // Gives the filled buffer to the writing thread once it is done with the previous one.
    bool HandOver() {
        if (filling_.empty())
            return ioError_ == 0;
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return !busy_; });
        if (ioError_ != 0)
            return false;
        std::swap(filling_, writing_);
        writingStart_ = fillingStart_;
        filling_.clear();
        busy_ = true;
        work_.notify_one();
        return true;
    }

    bool WaitForThread() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return !busy_; });
        return ioError_ == 0;
    }

    void StopThread() {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        work_.notify_one();
        thread_.join();
    }

    void WriteLoop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return busy_ || stop_; });
            if (!busy_)
                return;
            lock.unlock();
            int err = 0;
            std::size_t done = 0;
            while (done < writing_.size()) {
                const ssize_t n = ::pwrite(fd_, writing_.data() + done, writing_.size() - done,
                                           static_cast<off_t>(writingStart_ + done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    err = n < 0 ? errno : ENOSPC;
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            // Starts writing the pages to disk now, so that the flush before the rename has
            // little left to wait for; the flush still decides.
            if (!err)
                ::sync_file_range(fd_, static_cast<off_t>(writingStart_),
                                  static_cast<off_t>(writing_.size()), SYNC_FILE_RANGE_WRITE);
            lock.lock();
            if (err && !ioError_)
                ioError_ = err;
            busy_ = false;
            idle_.notify_all();
        }
    }

    fs::path path_;
    zip_error_t error_;
    int fd_ = -1;
    std::uint64_t position_ = 0;
    std::uint64_t end_ = 0;
    std::vector<std::uint8_t> filling_;
    std::uint64_t fillingStart_ = 0;
    // Shared with the writing thread, under mutex_.
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::vector<std::uint8_t> writing_;
    std::uint64_t writingStart_ = 0;
    bool busy_ = false;
    bool stop_ = false;
    int ioError_ = 0;
    std::thread thread_;
};

struct ZipCloser {
    zip_t* za = nullptr;
    ~ZipCloser() {
        if (za)
            zip_discard(za);
    }
};

std::string RandomSuffix() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ counter++);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
    return buf;
}

void SetEntryMetadata(zip_t* za, zip_uint64_t idx, const PlannedEntry& e) {
    zip_file_set_mtime(za, idx, e.mtime, 0);
    std::uint32_t attributes = static_cast<std::uint32_t>(e.mode & 0xFFFF) << 16;
    if (e.isFolder)
        attributes |= 0x10; // the MS-DOS folder attribute, for tools that look only there
    if ((e.mode & 0222) == 0)
        attributes |= 0x01;
    zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, attributes);
    // Extended timestamp: flags (modification time present) and the time in seconds, UTC.
    const std::int64_t clamped = std::clamp<std::int64_t>(e.mtime, INT32_MIN, INT32_MAX);
    const auto t = static_cast<std::uint32_t>(static_cast<std::int32_t>(clamped));
    const std::array<zip_uint8_t, 5> field{
        1, static_cast<zip_uint8_t>(t), static_cast<zip_uint8_t>(t >> 8),
        static_cast<zip_uint8_t>(t >> 16), static_cast<zip_uint8_t>(t >> 24)};
    zip_file_extra_field_set(za, idx, 0x5455, ZIP_EXTRA_FIELD_NEW, field.data(), field.size(),
                             ZIP_FL_LOCAL | ZIP_FL_CENTRAL);
}

// Adds the earlier archive's entries to the new one, their data copied as it is.
void CopyExistingEntries(zip_t* za, zip_t* old, const std::set<std::string>& replaced,
                         const fs::path& archive) {
    const zip_int64_t count = zip_get_num_entries(old, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto idx = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(old, idx, ZIP_FL_ENC_RAW);
        if (!raw)
            ThrowArchiveError(archive, zip_get_error(old));
        const std::string rawName = raw;
        const char* strict = zip_get_name(old, idx, ZIP_FL_ENC_STRICT);
        // Equal only when the name was flagged UTF-8 (or is plain ASCII): keep the flag then.
        const bool utf8 = strict && rawName == strict;
        if (utf8 && replaced.count(rawName))
            continue;
        zip_stat_t st;
        if (zip_stat_index(old, idx, 0, &st) != 0)
            ThrowArchiveError(archive, zip_get_error(old));
        zip_source_t* src = zip_source_zip(za, old, idx, 0, 0, -1);
        if (!src)
            ThrowArchiveError(archive, zip_get_error(za));
        const zip_int64_t added =
            zip_file_add(za, rawName.c_str(), src, utf8 ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_GUESS);
        if (added < 0) {
            zip_source_free(src);
            ThrowArchiveError(archive, zip_get_error(za));
        }
        const auto nidx = static_cast<zip_uint64_t>(added);
        if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE)
            zip_set_file_compression(za, nidx, ZIP_CM_STORE, 0);
        if (st.valid & ZIP_STAT_MTIME)
            zip_file_set_mtime(za, nidx, st.mtime, 0);
        zip_uint8_t opsys;
        zip_uint32_t attributes;
        if (zip_file_get_external_attributes(old, idx, 0, &opsys, &attributes) == 0)
            zip_file_set_external_attributes(za, nidx, 0, opsys, attributes);
        for (zip_flags_t where : {ZIP_FL_LOCAL, ZIP_FL_CENTRAL}) {
            const zip_int16_t fields = zip_file_extra_fields_count(old, idx, where);
            for (zip_int16_t f = 0; f < fields; ++f) {
                zip_uint16_t id, length;
                const zip_uint8_t* fieldData = zip_file_extra_field_get(
                    old, idx, static_cast<zip_uint16_t>(f), &id, &length, where);
                if (fieldData)
                    zip_file_extra_field_set(za, nidx, id, ZIP_EXTRA_FIELD_NEW, fieldData, length,
                                             where);
            }
        }
        zip_uint32_t commentLength = 0;
        const char* comment = zip_file_get_comment(old, idx, &commentLength, ZIP_FL_ENC_RAW);
        if (comment && commentLength)
            zip_file_set_comment(za, nidx, comment, static_cast<zip_uint16_t>(commentLength), 0);
    }
}

void WriteEmptyArchive(const fs::path& path) {
    static const std::uint8_t eocd[22] = {0x50, 0x4b, 0x05, 0x06};
    FdCloser fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        ThrowFileError(path, errno);
    if (::write(fd.get(), eocd, sizeof eocd) != static_cast<ssize_t>(sizeof eocd))
        ThrowFileError(path, errno ? errno : EIO);
}

void RemoveStaleTemporaries(const fs::path& archive) {
    std::error_code ec;
    const fs::path folder = archive.has_parent_path() ? archive.parent_path() : fs::path(".");
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (IsTemporaryFileOf(archive, it->path().filename().string())) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

void SyncFolder(const fs::path& folder) {
    FdCloser fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}

int OnCancelCheck(zip_t*, void* ud) {
    return static_cast<JobContext*>(ud)->CancelRequested() ? 1 : 0;
}

// ".<archive name>." — built by appending: GCC 12 at -O3 reports a false overlap (-Wrestrict)
// in `"." + name + "."`.
std::string TemporaryPrefix(const fs::path& archive) {
    const std::string name = archive.filename().string();
    std::string prefix;
    prefix.reserve(name.size() + 2);
    prefix.push_back('.');
    prefix.append(name);
    prefix.push_back('.');
    return prefix;
}

} // namespace

bool IsTemporaryFileOf(const fs::path& archive, const std::string& fileName) {
    const std::string prefix = TemporaryPrefix(archive);
    if (fileName.size() <= prefix.size() || fileName.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string rest = fileName.substr(prefix.size());
    // <16 hex>.tmp, optionally followed by libzip's ".XXXXXX"
    if (rest.size() < 20 || rest.compare(16, 4, ".tmp") != 0)
        return false;
    if (!std::all_of(rest.begin(), rest.begin() + 16,
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return false;
    return rest.size() == 20 || rest[20] == '.';
}

void WriteArchive(const fs::path& archive, const std::vector<SourceItem>& items, JobContext& ctx,
                  const WriterOptions& options) {
    PrepareProcess();
    ctx.ThrowIfCancelled();
    const fs::path folder = archive.has_parent_path() ? archive.parent_path() : fs::path(".");
    RemoveStaleTemporaries(archive);

    std::set<FileId> excluded;
    struct stat archiveStat {};
    const bool archiveExists = ::stat(archive.c_str(), &archiveStat) == 0;
    if (archiveExists)
        excluded.insert({archiveStat.st_dev, archiveStat.st_ino});

    // A later item of the same name replaces an earlier one.
    std::vector<PlannedEntry> entries;
    {
        Planner planner(ctx, excluded);
        for (const auto& item : items)
            planner.Add(item.path, item.nameInArchive);
        std::set<std::string> seen;
        entries.reserve(planner.entries.size());
        for (auto it = planner.entries.rbegin(); it != planner.entries.rend(); ++it)
            if (seen.insert(it->name).second)
                entries.push_back(std::move(*it));
        std::reverse(entries.begin(), entries.end());
    }

    std::deque<Unit> units;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        PlannedEntry& e = entries[i];
        if (e.isFolder)
            continue;
        total += e.size;
        e.firstUnit = units.size();
        if (e.size <= kWholeFileLimit) {
            Unit& u = units.emplace_back();
            u.entry = i;
            u.length = static_cast<std::uint32_t>(e.size);
            u.last = true;
        } else {
            for (std::uint64_t off = 0; off < e.size; off += kChunkSize) {
                Unit& u = units.emplace_back();
                u.entry = i;
                u.offset = off;
                u.length =
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunkSize, e.size - off));
                u.chunked = true;
                u.last = off + u.length == e.size;
            }
        }
        e.unitCount = units.size() - e.firstUnit;
    }
    ctx.SetTotalBytes(total);

    // The earlier archive, read as it stands; a missing one starts empty.
    ZipCloser old;
    if (archiveExists && archiveStat.st_size > 0) {
        int err = 0;
        old.za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
        if (!old.za) {
            zip_error_t ze;
            zip_error_init_with_code(&ze, err);
            const QString reason = err == ZIP_ER_NOZIP || err == ZIP_ER_INCONS
                                       ? QStringLiteral("ZIP 書庫として読めません。")
                                       : LibzipReason(&ze);
            zip_error_fini(&ze);
            throw core::EInOutError(QStringLiteral("%1\n%2").arg(Native(archive), reason), EIO);
        }
    }

    const fs::path temporary =
        folder / (TemporaryPrefix(archive).append(RandomSuffix()).append(".tmp"));
    struct TemporaryRemover {
        fs::path path;
        bool keep = false;
        ~TemporaryRemover() {
            if (!keep) {
                std::error_code ec;
                fs::remove(path, ec);
            }
        }
    } remover{temporary};

    std::set<std::string> newNames;
    for (const auto& e : entries)
        newNames.insert(e.name);

    // Declared before the archive handle: discarding it frees the sources, which call back.
    const unsigned threads =
        options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    Pipeline pipeline(entries, units, ctx, options.level, units.empty() ? 0u : threads);
    ArchiveFileSink sink(temporary); // outlives the archive handle, whose source it is
    WriteSession session;
    session.pipeline = &pipeline;
    session.entries = &entries;
    session.units = &units;
    session.ctx = &ctx;
    std::deque<EntrySource> sources;
    struct ErrorFini {
        std::deque<EntrySource>& sources;
        ~ErrorFini() {
            for (auto& s : sources)
                zip_error_fini(&s.error);
        }
    } errorFini{sources};

    if (entries.empty() && (!old.za || zip_get_num_entries(old.za, 0) == 0)) {
        WriteEmptyArchive(temporary);
    } else {
        ZipCloser za;
        {
            zip_error_t ze;
            zip_error_init(&ze);
            zip_source_t* target =
                zip_source_function_create(&ArchiveFileSink::Callback, &sink, &ze);
            if (target) {
                za.za = zip_open_from_source(target, ZIP_CREATE, &ze);
                if (!za.za)
                    zip_source_free(target);
            }
            if (!za.za) {
                const QString reason = LibzipReason(&ze);
                zip_error_fini(&ze);
                throw core::EInOutError(QStringLiteral("%1\n%2").arg(Native(archive), reason), EIO);
            }
            zip_error_fini(&ze);
        }
        session.za = za.za;
        zip_register_cancel_callback_with_state(za.za, OnCancelCheck, nullptr, &ctx);
        if (old.za)
            CopyExistingEntries(za.za, old.za, newNames, archive);

        for (std::size_t i = 0; i < entries.size(); ++i) {
            const PlannedEntry& e = entries[i];
            zip_int64_t idx;
            if (e.isFolder) {
                idx = zip_dir_add(za.za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
            } else {
                auto& s = sources.emplace_back();
                s.session = &session;
                s.entry = i;
                zip_error_init(&s.error);
                zip_source_t* src = zip_source_function(za.za, &EntrySource::Callback, &s);
                if (!src)
                    ThrowArchiveError(archive, zip_get_error(za.za));
                idx = zip_file_add(za.za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
                if (idx < 0)
                    zip_source_free(src);
                else
                    s.index = static_cast<zip_uint64_t>(idx);
            }
            if (idx < 0)
                ThrowArchiveError(archive, zip_get_error(za.za));
            SetEntryMetadata(za.za, static_cast<zip_uint64_t>(idx), e);
        }
        const int rc = zip_close(za.za);
        pipeline.Stop();
        if (rc != 0) {
            if (session.failure)
                std::rethrow_exception(session.failure);
            ctx.ThrowIfCancelled();
            ThrowArchiveError(archive, zip_get_error(za.za));
        }
        za.za = nullptr; // closed
    }
    ctx.ThrowIfCancelled();

    // Flush the new archive, then put it in place of the old one in a single rename.
    FdCloser fd(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        ThrowFileError(archive, errno);
    ::flock(fd.get(), LOCK_EX | LOCK_NB); // a fresh file: no one else can hold it
    if (archiveExists)
        ::fchmod(fd.get(), archiveStat.st_mode & 07777);
    if (::fsync(fd.get()) != 0)
        ThrowFileError(archive, errno);
    if (::rename(temporary.c_str(), archive.c_str()) != 0)
        ThrowFileError(archive, errno);
    remover.keep = true;
    SyncFolder(folder);
    if (options.adoptReplacedArchive)
        options.adoptReplacedArchive(fd.release());
}

} // namespace shell
