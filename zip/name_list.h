#pragma once
// A list of names kept in one block of text, for folders and archives that hold a great many
// items: each name costs its bytes and a dozen more, where a string or an object of its own would
// cost a hundred. Shared between the GUI thread and the jobs once complete, it is only read.

#include "zip/key_table.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zip {

class NameList {
public:
    std::size_t Size() const { return ends_.size(); }
    std::string_view operator[](std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(begin, ends_[i] - begin);
    }

    // Appends the name, also when the list holds it already.
    void Add(std::string_view name);
    // The name's position, the name appended first when the list does not hold it yet (added);
    // keeps a lookup table, so that Find is quick.
    std::pair<std::size_t, bool> AddUnique(std::string_view name);
    // Where the name stands; nullopt when the list does not hold it.
    std::optional<std::size_t> Find(std::string_view name) const;
    // Puts the names in byte order.
    void Sort();
    // Gives back the room kept for growing, once the list is complete.
    void Shrink();

private:
    void Append(std::string_view name, std::uint32_t hash);
    void Index();

    std::string text_;                // the names one after the other
    std::vector<std::uint64_t> ends_; // name i ends at ends_[i], begins where name i - 1 ends
    KeyTable table_;                  // of every name, from the first AddUnique on
};

// A folder's names, put in byte order when the order is first needed, by whichever thread needs it
// first: the GUI thread reading the items one by one, or the job that takes the listing whole.
class SortedNames {
public:
    explicit SortedNames(NameList names) : size_(names.Size()), names_(std::move(names)) {}
    std::size_t Size() const { return size_; }
    const NameList& Get() const {
        std::call_once(sorted_, [this] { names_.Sort(); });
        return names_;
    }

private:
    const std::size_t size_;
    mutable std::once_flag sorted_;
    mutable NameList names_;
};

} // namespace zip
