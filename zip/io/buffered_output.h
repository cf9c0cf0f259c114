#pragma once
// Appending to a new file through a big buffer that a thread of its own writes out.

#include "zip/io/write_behind.h"
#include "zip/os/os.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zip {

// Whether the file is flushed to the disk while it is written, by a thread of its own: for a file
// its owner flushes before it is used, so that the owner's flush finds little left to do. On a
// disk that caches writes, one flush at the end waits for everything written since the start.
enum class FlushAhead { No, Yes };

// Dropping the file from the system's cache behind its writes (WriteBehind), for a big file
// written once and not read again soon: its new pages then come from those it freed rather
// than from the rest of the machine's memory, which the system would have to reclaim or, on a
// virtual machine, fetch from its host page by page, at a cost the writing thread pays. Two
// big files written at once thus take no more new memory than one.
struct DropBehind {
    std::uint64_t lag = WriteBehind::kDefaultLag;
    WriteBehind::Drop drop; // none: os::DropWritten; a test's own sees what goes and when
};

// A new file (created, never overwritten), appended to through a 4 MiB buffer that a thread of its
// own writes out, so that the disk's copying runs beside the thread that fills it. Bytes written
// over after they were handed to that thread are written by it as soon as they are out, before
// their stretch can leave the cache. Failures throw std::system_error with the errno, those of
// the flushes ahead and of the drops behind too.
class BufferedFileOutput {
public:
    explicit BufferedFileOutput(const std::filesystem::path& path,
                                FlushAhead flushAhead = FlushAhead::No);
    // Writes to a file opened for writing, which it owns from here on.
    explicit BufferedFileOutput(os::Handle file, FlushAhead flushAhead = FlushAhead::No,
                                std::optional<DropBehind> dropBehind = std::nullopt);
    ~BufferedFileOutput();
    BufferedFileOutput(const BufferedFileOutput&) = delete;
    BufferedFileOutput& operator=(const BufferedFileOutput&) = delete;

    std::uint64_t Position() const { return fillingStart_ + filling_.size(); }
    void Append(const void* data, std::size_t size);
    // Writes over bytes appended earlier (a local header completed after its data).
    void Overwrite(std::uint64_t offset, const void* data, std::size_t size);
    // Drops everything from size on, as if it had never been appended.
    void Truncate(std::uint64_t size);
    // Everything written and the file closed.
    void Close();

private:
    void HandOver();
    void WaitIdle();
    int WriteOverwrites(std::unique_lock<std::mutex>& lock);
    void StopThread();
    void WriteLoop();
    void FlushLoop();
    static void ThrowIfError(int err);

    os::Handle file_;
    std::unique_ptr<WriteBehind> behind_; // the writing thread's alone, or none
    std::vector<std::uint8_t> filling_;
    std::uint64_t fillingStart_ = 0;
    // Shared with the writing thread, under mutex_.
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::vector<std::uint8_t> writing_;
    std::uint64_t writingStart_ = 0;
    // Overwrites of bytes already handed over, for the writing thread to write once they are out.
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> overwrites_;
    bool busy_ = false;
    bool stop_ = false;
    int ioError_ = 0;
    std::uint64_t written_ = 0; // bytes the writing thread has written
    std::condition_variable flushWork_;
    std::thread thread_;
    std::thread flusher_;
};

} // namespace zip
