#pragma once
// Keeps a big file that is written once from filling the system's cache. Each range written is
// sent to the disk at once (past the first half lag), and once the writes are far enough past a
// stretch, that stretch is waited for and dropped from the cache: the file's next writes then
// reuse those pages instead of taking new ones, which the system would have to reclaim from
// whatever else it caches (on a busy machine the writer pays for that reclaim, and after it the
// next job). Writers pace themselves to the disk, and the cache holds about `lag` bytes of the
// file.

#include "zip/os/os.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace zip {

class WriteBehind {
public:
    static constexpr std::uint64_t kDefaultLag = 64u << 20;
    // Dropped in steps of at least this much, so that the waits are few.
    static constexpr std::uint64_t kDropStep = 8u << 20;
    // Waits for a stretch of the file and drops it, with DropWritten's result; none:
    // os::DropWritten. A test's own sees what is asked and when.
    using Drop = std::function<int(std::uint64_t offset, std::uint64_t size)>;

    explicit WriteBehind(os::HandleRef file, std::uint64_t lag = kDefaultLag, Drop drop = {});
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // After [offset, offset + size) was written (or left as a hole). Called from several threads
    // at once, for ranges that do not overlap, each given once; ranges given far from where the
    // file's writes are (more than a few writers' worth apart) are simply left in the cache.
    // The error the disk gave for a stretch before it (0: none).
    int Written(std::uint64_t offset, std::uint64_t size);
    // The file was cut back to `size` and its writes go on from there: what lies beyond is
    // written again, and dropped again once it is far enough behind. Only while no range is
    // being given.
    void Restart(std::uint64_t size);

private:
    os::HandleRef file_;
    const std::uint64_t lag_;
    Drop drop_;
    std::mutex mutex_;
    std::uint64_t done_ = 0;    // every byte below is written
    std::uint64_t dropped_ = 0; // every byte below is on the disk and out of the cache
    bool dropping_ = false;     // a thread waits for a stretch; the others write on
    // Ranges written beyond done_, not yet joined to it: at most one per writer but one.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ahead_;
};

} // namespace zip
