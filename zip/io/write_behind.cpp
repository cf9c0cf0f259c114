#include "zip/io/write_behind.h"

#include <algorithm>
#include <utility>

namespace zip {

WriteBehind::WriteBehind(os::HandleRef file, std::uint64_t lag, Drop drop)
    : file_(file), lag_(lag), drop_(std::move(drop)) {
    if (!drop_)
        drop_ = [file](std::uint64_t offset, std::uint64_t size) {
            return os::DropWritten(file, offset, size);
        };
}

int WriteBehind::Written(std::uint64_t offset, std::uint64_t size) {
    if (size == 0)
        return 0;
    // A file no bigger than half the lag is left to the system's own write-back, as any small
    // file: started at once, its stretches would cost the writer the submission and never be
    // dropped. Past that, each write goes to the disk at once, so that the drops find it there.
    if (offset + size > lag_ / 2)
        os::StartWriteBack(file_, offset, size);
    std::uint64_t from = 0, to = 0;
    {
        std::lock_guard lock(mutex_);
        if (offset == done_) {
            done_ += size;
            // Ranges that waited for this one join it.
            for (bool joined = true; joined;) {
                joined = false;
                for (auto it = ahead_.begin(); it != ahead_.end(); ++it)
                    if (it->first == done_) {
                        done_ = it->second;
                        ahead_.erase(it);
                        joined = true;
                        break;
                    }
            }
        } else if (offset > done_ && ahead_.size() < 64) {
            ahead_.emplace_back(offset, offset + size);
        }
        if (dropping_ || done_ < lag_ || done_ - lag_ < dropped_ + kDropStep)
            return 0;
        dropping_ = true;
        from = dropped_;
        to = done_ - lag_;
    }
    const int error = drop_(from, to - from);
    std::lock_guard lock(mutex_);
    dropping_ = false;
    dropped_ = std::max(dropped_, to);
    return error;
}

void WriteBehind::Restart(std::uint64_t size) {
    std::lock_guard lock(mutex_);
    done_ = size;
    dropped_ = std::min(dropped_, size);
    ahead_.clear();
}

} // namespace zip
