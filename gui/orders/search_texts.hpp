#pragma once

// The search texts of a list's rows, one after another in one block of
// memory and found by the row's place: a search through tens of thousands
// of rows then reads memory in order, where one string of its own per row
// would cost a cache miss each.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyslip::gui {

inline std::u16string_view utf16_view(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

class SearchTexts {
public:
    // The text of place `place`: the next place, or one given before (its
    // old text is then left behind, until the block is made again).
    void set(std::size_t place, std::u16string_view text) {
        const Span span{static_cast<std::uint32_t>(block_.size()), static_cast<std::uint32_t>(text.size())};
        if (place == spans_.size()) {
            spans_.push_back(span);
        } else {
            left_behind_ += spans_.at(place).size;
            spans_[place] = span;
        }
        block_.append(text);
        // Each order's text changes about once (its receipt number): the
        // block is made again now and then, not at every change.
        if (left_behind_ > 65536 && left_behind_ * 2 > block_.size()) compact();
    }
    std::u16string_view at(std::size_t place) const {
        const Span span = spans_[place];
        return std::u16string_view(block_).substr(span.at, span.size);
    }
    void reserve(std::size_t places, std::size_t characters) {
        spans_.reserve(places);
        block_.reserve(characters);
    }
    void swap(SearchTexts& other) noexcept {
        block_.swap(other.block_);
        spans_.swap(other.spans_);
        std::swap(left_behind_, other.left_behind_);
    }

private:
    struct Span {
        std::uint32_t at = 0, size = 0;
    };
    void compact() {
        std::u16string block;
        block.reserve(block_.size() - left_behind_);
        for (Span& span : spans_) {
            const std::u16string_view text = std::u16string_view(block_).substr(span.at, span.size);
            span.at = static_cast<std::uint32_t>(block.size());
            block.append(text);
        }
        block_.swap(block);
        left_behind_ = 0;
    }

    std::u16string block_;
    std::vector<Span> spans_;
    std::size_t left_behind_ = 0;  // characters of texts replaced since
};

}  // namespace tallyslip::gui
