#pragma once
// Appending to a new file through a big buffer that a thread of its own writes out.

#include "zip/os/os.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zip {

// Whether the file is flushed to the disk while it is written, by a thread of its own: for a file
// its owner flushes before it is used, so that the owner's flush finds little left to do. On a
// disk that caches writes, one flush at the end waits for everything written since the start.
enum class FlushAhead { No, Yes };

// A new file (created, never overwritten), appended to through a 4 MiB buffer that a thread of its
// own writes out, so that the disk's copying runs beside the thread that fills it. Failures throw
// std::system_error with the errno, those of the flushes ahead too.
class BufferedFileOutput {
public:
    explicit BufferedFileOutput(const std::filesystem::path& path,
                                FlushAhead flushAhead = FlushAhead::No);
    // Writes to a file opened for writing, which it owns from here on.
    explicit BufferedFileOutput(os::Handle file, FlushAhead flushAhead = FlushAhead::No);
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
    void StopThread();
    void WriteLoop();
    void FlushLoop();
    static void ThrowIfError(int err);

    os::Handle file_;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> overwrites_;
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
    std::uint64_t written_ = 0; // bytes the writing thread has written
    std::condition_variable flushWork_;
    std::thread thread_;
    std::thread flusher_;
};

} // namespace zip
