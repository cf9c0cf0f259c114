#pragma once
// The one walk over a list of extra fields (a record's, or the tags inside an NTFS field, which
// share the layout): each field's id and data in turn, never past the list's length, and how the
// list ended, so that each reader decides for itself what a malformed list means.

#include "zip/format/records.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace zip {

struct ExtraField {
    std::uint16_t id = 0;
    std::span<const std::uint8_t> data;

    // The field as it stands in the list, header included, for copying it unchanged.
    std::span<const std::uint8_t> Whole() const {
        return {data.data() - extra::kHeaderSize, data.size() + extra::kHeaderSize};
    }
};

class ExtraFieldWalker {
public:
    // How the list ended, once Next has returned false.
    enum class Ending {
        kWhole,     // exactly at the list's end
        kShortTail, // with one to three bytes, too few for a field's header
        kCutField,  // at a field whose length runs past the list's end (its id: CutId)
    };

    ExtraFieldWalker(const std::uint8_t* list, std::size_t size) : list_(list), size_(size) {}
    explicit ExtraFieldWalker(std::span<const std::uint8_t> list)
        : ExtraFieldWalker(list.data(), list.size()) {}

    // The next field, whole inside the list; false at the list's end or at the first field that
    // is not whole, and from then on.
    bool Next(ExtraField& field) {
        const std::size_t left = size_ - at_;
        if (left < extra::kHeaderSize) {
            ending_ = left == 0 ? Ending::kWhole : Ending::kShortTail;
            return false;
        }
        const std::uint8_t* header = list_ + at_;
        const std::size_t length = Get16(header + 2);
        if (length > left - extra::kHeaderSize) {
            ending_ = Ending::kCutField;
            cutId_ = Get16(header);
            return false;
        }
        field.id = Get16(header);
        field.data = {header + extra::kHeaderSize, length};
        at_ += extra::kHeaderSize + length;
        return true;
    }

    Ending ending() const { return ending_; }
    // The id of the field that ran past the end, with Ending::kCutField.
    std::uint16_t CutId() const { return cutId_; }

private:
    const std::uint8_t* list_;
    std::size_t size_;
    std::size_t at_ = 0;
    Ending ending_ = Ending::kWhole;
    std::uint16_t cutId_ = 0;
};

} // namespace zip
