#include "zip/name_list.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace zip {

namespace {

// Slots hold index + 1 in 32 bits, 0 marking a free one.
constexpr std::size_t kMaxNames = 0xFFFFFFFEu;

} // namespace

std::uint32_t NameList::Hash(std::string_view name) {
    const std::uint64_t h = std::hash<std::string_view>{}(name);
    return std::uint32_t(h ^ (h >> 32));
}

void NameList::Add(std::string_view name) {
    Append(name, slots_.empty() ? 0 : Hash(name));
}

void NameList::Append(std::string_view name, std::uint32_t hash) {
    if (Size() >= kMaxNames)
        throw std::length_error("too many names in one list");
    text_.append(name);
    ends_.push_back(text_.size());
    if (!slots_.empty()) {
        if (Size() * 2 > slots_.size())
            Rehash(slots_.size() * 2);
        else
            Place({hash, std::uint32_t(Size())});
    }
}

std::pair<std::size_t, bool> NameList::AddUnique(std::string_view name) {
    if (slots_.empty())
        Rehash(64);
    const std::uint32_t hash = Hash(name);
    if (const auto found = Find(name, hash))
        return {*found, false};
    Append(name, hash);
    return {Size() - 1, true};
}

std::optional<std::size_t> NameList::Find(std::string_view name) const {
    return Find(name, Hash(name));
}

std::optional<std::size_t> NameList::Find(std::string_view name, std::uint32_t hash) const {
    if (slots_.empty()) {
        for (std::size_t i = 0; i < Size(); ++i)
            if ((*this)[i] == name)
                return i;
        return std::nullopt;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.item == 0)
            return std::nullopt;
        if (slot.hash == hash && (*this)[slot.item - 1] == name)
            return std::size_t(slot.item - 1);
    }
}

void NameList::Place(Slot slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot.hash & mask;
    while (slots_[i].item != 0)
        i = (i + 1) & mask;
    slots_[i] = slot;
}

void NameList::Rehash(std::size_t slots) {
    std::size_t size = 64;
    while (size < slots || size < Size() * 2)
        size *= 2;
    slots_.assign(size, Slot{});
    for (std::size_t i = 0; i < Size(); ++i)
        Place({Hash((*this)[i]), std::uint32_t(i + 1)});
}

void NameList::Sort() {
    // Sorted by their first eight bytes as a number, which mostly decides without reading the
    // names themselves, scattered as they are over the text.
    struct Key {
        std::uint64_t prefix;
        std::uint32_t index;
    };
    std::vector<Key> order(Size());
    for (std::size_t i = 0; i < Size(); ++i) {
        const std::string_view name = (*this)[i];
        std::uint64_t prefix = 0;
        for (std::size_t k = 0; k < 8; ++k)
            prefix = prefix << 8 | (k < name.size() ? std::uint8_t(name[k]) : 0u);
        order[i] = {prefix, std::uint32_t(i)};
    }
    std::sort(order.begin(), order.end(), [this](const Key& a, const Key& b) {
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix;
        return (*this)[a.index] < (*this)[b.index];
    });
    std::string text;
    text.reserve(text_.size());
    std::vector<std::uint64_t> ends;
    ends.reserve(ends_.size());
    for (const Key& key : order) {
        text.append((*this)[key.index]);
        ends.push_back(text.size());
    }
    order = {};
    text_ = std::move(text);
    ends_ = std::move(ends);
    if (!slots_.empty())
        Rehash(slots_.size());
}

void NameList::Shrink() {
    text_.shrink_to_fit();
    ends_.shrink_to_fit();
}

} // namespace zip
