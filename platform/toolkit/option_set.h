#pragma once
// A set of a dialog's options, as the toolkit's set type: Options << o adds one, Options >> o
// takes one away. Option is an enum of single bits.

#include <initializer_list>

namespace toolkit {

template <class Option> class OptionSet {
public:
    OptionSet() = default;
    OptionSet(std::initializer_list<Option> options) {
        for (Option o : options)
            *this << o;
    }
    bool Contains(Option o) const noexcept { return bits_ & static_cast<unsigned>(o); }
    OptionSet& operator<<(Option o) noexcept {
        bits_ |= static_cast<unsigned>(o);
        return *this;
    }
    OptionSet& operator>>(Option o) noexcept {
        bits_ &= ~static_cast<unsigned>(o);
        return *this;
    }
    bool operator==(const OptionSet&) const = default;

private:
    unsigned bits_ = 0;
};

} // namespace toolkit
