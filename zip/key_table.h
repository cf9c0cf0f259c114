#pragma once
// Positions in a list found by their text key, for lists of millions: open addressing on the key's
// hash, probed linearly, at most half full. A slot holds the hash beside the position, so that a
// probe reads a key only where the hashes agree; the keys stay where the list keeps them and are
// read through a function of the position, given to each call (the table holds no reference to
// the list, which can move).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace zip {

class KeyTable {
public:
    // Slots hold position + 1 in 32 bits, 0 marking a free one.
    static constexpr std::size_t kMaxPositions = 0xFFFFFFFEu;

    static std::uint32_t Hash(std::string_view key) {
        const std::uint64_t h = std::hash<std::string_view>{}(key);
        return std::uint32_t(h ^ (h >> 32));
    }

    // No slot is made before the first Add or Reset.
    bool HasSlots() const { return !slots_.empty(); }

    // The first position added under key, whose hash is Hash(key); keyOf(position) gives a
    // position's key.
    template <class KeyOf>
    std::optional<std::size_t> Find(std::string_view key, std::uint32_t hash,
                                    const KeyOf& keyOf) const {
        if (slots_.empty())
            return std::nullopt;
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.position == 0)
                return std::nullopt;
            if (slot.hash == hash && keyOf(std::size_t(slot.position - 1)) == key)
                return std::size_t(slot.position - 1);
        }
    }

    // Asks for the memory a lookup of hash will read first, so that it is there by then.
    void Prefetch(std::uint32_t hash) const {
        if (!slots_.empty())
            __builtin_prefetch(&slots_[hash & mask_]);
    }

    // Adds the position under its key's hash, also when another position has that key: the
    // first one added stays the one found.
    void Add(std::uint32_t hash, std::size_t position) {
        if (position >= kMaxPositions)
            throw std::length_error("too many keys in one table");
        if ((count_ + 1) * 2 > slots_.size())
            Grow(std::max<std::size_t>(64, slots_.size() * 2));
        Place({hash, std::uint32_t(position + 1)});
        ++count_;
    }

    // Empties the table, with slots enough for count positions (and at least 64).
    void Reset(std::size_t count) {
        std::size_t size = 64;
        while (size < count * 2)
            size *= 2;
        slots_.assign(size, Slot{});
        mask_ = size - 1;
        count_ = 0;
    }

    // Gives the slots' memory back.
    void Release() {
        slots_ = {};
        mask_ = 0;
        count_ = 0;
    }

private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t position = 0; // position + 1; 0 for a free slot
    };

    void Place(Slot slot) {
        std::size_t i = slot.hash & mask_;
        while (slots_[i].position != 0)
            i = (i + 1) & mask_;
        slots_[i] = slot;
    }

    // The slots placed again from the start of a run (after a free slot), so that positions
    // of one key keep their order in its probe sequence: the first added is still found first.
    void Grow(std::size_t size) {
        std::vector<Slot> old(size);
        old.swap(slots_);
        mask_ = size - 1;
        if (old.empty())
            return;
        std::size_t start = 0;
        while (old[start].position != 0)
            ++start;
        for (std::size_t k = 0; k < old.size(); ++k) {
            const Slot& slot = old[(start + k) & (old.size() - 1)];
            if (slot.position != 0)
                Place(slot);
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

} // namespace zip
