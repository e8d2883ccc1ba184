#pragma once
// Small text helpers shared by the store's readers.

#include <string_view>

namespace jx::store_detail {

// `text` without surrounding white space: Unicode white space for valid UTF-8, ASCII white
// space otherwise (so bytes from outside never reach the UTF-8 decoder unchecked).
std::string_view trim_white(std::string_view text);

// The text up to the first line feed, one carriage return before it removed.
std::string_view first_line(std::string_view text);

}  // namespace jx::store_detail
