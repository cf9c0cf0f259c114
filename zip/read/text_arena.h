#pragma once
// Texts that stay in place until their owner ends, many to a block instead of one allocation
// each: an extraction plan's paths and names, for archives of millions of entries.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace zip::reader {

class TextArena {
public:
    // a and b one after the other; where they begin.
    const char* Add(std::string_view a, std::string_view b = {}) {
        const std::size_t size = a.size() + b.size();
        if (size > free_) {
            const std::size_t block = std::max(kBlockSize, size);
            blocks_.push_back(std::make_unique<char[]>(block));
            next_ = blocks_.back().get();
            free_ = block;
        }
        char* out = next_;
        if (!a.empty())
            std::memcpy(out, a.data(), a.size());
        if (!b.empty())
            std::memcpy(out + a.size(), b.data(), b.size());
        next_ += size;
        free_ -= size;
        return out;
    }

private:
    static constexpr std::size_t kBlockSize = 1u << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    std::size_t free_ = 0;
};

} // namespace zip::reader
