/*
 * Collects a write's items in order, which decides which of two same-named entries stays.
 */
#include "zip/write/source_items.h"

namespace zip {

SourceItems::SourceItems(std::vector<SourceItem> items) {
    parts_.reserve(items.size());
    for (SourceItem& item : items)
        parts_.emplace_back(std::move(item));
}

// An initializer list's elements are const, so they are copied once here.
SourceItems::SourceItems(std::initializer_list<SourceItem> items)
    : SourceItems(std::vector<SourceItem>(items)) {}

void SourceItems::Add(SourceItems other) {
    // With no parts to precede them, other's whole vector is taken over.
    if (parts_.empty()) {
        parts_ = std::move(other.parts_);
        return;
    }
    for (Part& part : other.parts_)
        parts_.push_back(std::move(part));
}

} // namespace zip
