#include "zip/io/buffered_output.h"
#include "zip/io/exact_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace zip {

namespace {

constexpr std::size_t kBufferSize = 4u << 20;
// A flush ahead is started once this much more has been written since the last one started.
constexpr std::uint64_t kFlushEvery = 32u << 20;

} // namespace

namespace {

os::Handle Created(const std::filesystem::path& path) {
    os::Result<os::Handle> file = os::CreateNew(os::HandleRef::Here(), os::PathText(path));
    if (!file)
        throw std::system_error(file.error, std::generic_category());
    return std::move(file.value);
}

} // namespace

BufferedFileOutput::BufferedFileOutput(const std::filesystem::path& path, FlushAhead flushAhead)
    : BufferedFileOutput(Created(path), flushAhead) {}

BufferedFileOutput::BufferedFileOutput(os::Handle file, FlushAhead flushAhead,
                                       std::optional<DropBehind> dropBehind)
    : file_(std::move(file)) {
    if (!file_.Valid())
        throw std::system_error(EBADF, std::generic_category());
    if (dropBehind)
        behind_ = std::make_unique<WriteBehind>(file_.Ref(), dropBehind->lag,
                                                std::move(dropBehind->drop));
    filling_.reserve(kBufferSize);
    writing_.reserve(kBufferSize);
    thread_ = std::thread([this] { WriteLoop(); });
    if (flushAhead == FlushAhead::Yes)
        flusher_ = std::thread([this] { FlushLoop(); });
}

BufferedFileOutput::~BufferedFileOutput() {
    StopThread();
}

void BufferedFileOutput::ThrowIfError(int err) {
    if (err)
        throw std::system_error(err, std::generic_category());
}

void BufferedFileOutput::Append(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const std::size_t take = std::min(size, kBufferSize - filling_.size());
        filling_.insert(filling_.end(), p, p + take);
        p += take;
        size -= take;
        if (filling_.size() == kBufferSize)
            HandOver();
    }
}

void BufferedFileOutput::Overwrite(std::uint64_t offset, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (offset + size > Position())
        throw std::logic_error("overwrite beyond the end");
    if (offset < fillingStart_) {
        // Already handed over, perhaps being written right now: written over by the writing
        // thread once its write is out, so that the filling thread never waits for the disk here.
        const std::size_t before =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, fillingStart_ - offset));
        std::lock_guard lock(mutex_);
        overwrites_.push_back({offset, std::vector<std::uint8_t>(p, p + before)});
        p += before;
        offset += before;
        size -= before;
    }
    if (size > 0)
        std::memcpy(filling_.data() + (offset - fillingStart_), p, size);
}

void BufferedFileOutput::Truncate(std::uint64_t size) {
    if (size > Position())
        throw std::logic_error("truncate beyond the end");
    if (size >= fillingStart_) {
        filling_.resize(static_cast<std::size_t>(size - fillingStart_));
        return;
    }
    WaitIdle();
    ThrowIfError(os::Truncate(file_.Ref(), size));
    filling_.clear();
    fillingStart_ = size;
    std::lock_guard lock(mutex_);
    std::erase_if(overwrites_, [&](const auto& o) { return o.first >= size; });
    if (behind_)
        behind_->Restart(size);
}

void BufferedFileOutput::Close() {
    HandOver();
    WaitIdle();
    {
        std::unique_lock lock(mutex_);
        ThrowIfError(WriteOverwrites(lock)); // those given after the last write
    }
    StopThread();
    ThrowIfError(ioError_); // a flush ahead's, found after the last write
    // Closed here rather than by its owner: a late write error shows only in what close says.
    ThrowIfError(file_.Close());
}

// Gives the filled buffer to the writing thread once it is done with the previous one.
void BufferedFileOutput::HandOver() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !busy_; });
    ThrowIfError(ioError_);
    if (filling_.empty())
        return;
    std::swap(filling_, writing_);
    writingStart_ = fillingStart_;
    fillingStart_ += writing_.size();
    filling_.clear();
    busy_ = true;
    work_.notify_one();
}

void BufferedFileOutput::WaitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !busy_; });
    ThrowIfError(ioError_);
}

void BufferedFileOutput::StopThread() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_one();
    flushWork_.notify_one();
    thread_.join();
    if (flusher_.joinable())
        flusher_.join();
}

void BufferedFileOutput::WriteLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return busy_ || stop_; });
        if (!busy_)
            return;
        lock.unlock();
        int err = WriteAllAt(file_.Ref(), writingStart_, writing_.data(), writing_.size());
        lock.lock();
        // Everything handed over is out now: the overwrites given so far land in the cache,
        // before their pages start for the disk.
        if (!err)
            err = WriteOverwrites(lock);
        lock.unlock();
        // Starts writing the pages to disk now, so that the flush before the rename has little
        // left to wait for; the flush still decides. Dropping behind waits here for the disk
        // once the file is far enough ahead of it, so that the writes keep to the disk's pace.
        if (!err && behind_)
            err = behind_->Written(writingStart_, writing_.size());
        else if (!err)
            os::StartWriteBack(file_.Ref(), writingStart_, writing_.size());
        lock.lock();
        if (err && !ioError_)
            ioError_ = err;
        written_ = writingStart_ + writing_.size();
        busy_ = false;
        idle_.notify_all();
        flushWork_.notify_one();
    }
}

// Writes the overwrites given so far, without the lock; the first error, or 0.
int BufferedFileOutput::WriteOverwrites(std::unique_lock<std::mutex>& lock) {
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> given;
    given.swap(overwrites_);
    if (given.empty())
        return 0;
    lock.unlock();
    int err = 0;
    for (const auto& [offset, bytes] : given)
        if (!err)
            err = WriteAllAt(file_.Ref(), offset, bytes.data(), bytes.size());
    lock.lock();
    return err;
}

// A descriptor's write error is reported by one flush only, and the owner's descriptor may share
// its open file with this one: an error found here is this output's, and Close throws it.
void BufferedFileOutput::FlushLoop() {
    std::unique_lock lock(mutex_);
    std::uint64_t flushed = 0;
    for (;;) {
        flushWork_.wait(lock, [&] { return stop_ || written_ >= flushed + kFlushEvery; });
        if (stop_)
            return;
        const std::uint64_t upTo = written_;
        lock.unlock();
        const int err = os::SyncData(file_.Ref());
        lock.lock();
        if (err && !ioError_)
            ioError_ = err;
        flushed = upTo;
    }
}

} // namespace zip
