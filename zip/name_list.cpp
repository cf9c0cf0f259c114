#include "zip/name_list.h"

#include <algorithm>
#include <stdexcept>

namespace zip {

void NameList::Add(std::string_view name) {
    Append(name, table_.HasSlots() ? KeyTable::Hash(name) : 0);
}

void NameList::Append(std::string_view name, std::uint32_t hash) {
    if (Size() >= KeyTable::kMaxPositions)
        throw std::length_error("too many names in one list");
    text_.append(name);
    ends_.push_back(text_.size());
    if (table_.HasSlots())
        table_.Add(hash, Size() - 1);
}

std::pair<std::size_t, bool> NameList::AddUnique(std::string_view name) {
    if (!table_.HasSlots())
        Index();
    const std::uint32_t hash = KeyTable::Hash(name);
    if (const auto found = table_.Find(name, hash, [this](std::size_t i) { return (*this)[i]; }))
        return {*found, false};
    Append(name, hash);
    return {Size() - 1, true};
}

std::optional<std::size_t> NameList::Find(std::string_view name) const {
    if (table_.HasSlots())
        return table_.Find(name, KeyTable::Hash(name),
                           [this](std::size_t i) { return (*this)[i]; });
    for (std::size_t i = 0; i < Size(); ++i)
        if ((*this)[i] == name)
            return i;
    return std::nullopt;
}

// The table made again over every name, in their order.
void NameList::Index() {
    table_.Reset(Size());
    for (std::size_t i = 0; i < Size(); ++i)
        table_.Add(KeyTable::Hash((*this)[i]), i);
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
    if (table_.HasSlots())
        Index();
}

void NameList::Shrink() {
    text_.shrink_to_fit();
    ends_.shrink_to_fit();
}

} // namespace zip
