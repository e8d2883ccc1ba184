#pragma once
// Small text helpers shared by the store's readers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace jx::store_detail {

// `text` without surrounding white space: Unicode white space for valid UTF-8, ASCII white
// space otherwise (so bytes from outside never reach the UTF-8 decoder unchecked).
std::string_view trim_white(std::string_view text);

// The whole file when it can be read and is UTF-8 text; nothing otherwise.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// At most `max_bytes` of the file at `path`: its bytes, or an error (ErrorKind::kInvalidInput
// when the file is longer, without reading the rest; the system's error otherwise).
Result<std::string> read_file_capped(const std::filesystem::path& path, size_t max_bytes);

// The text up to the first line feed, one carriage return before it removed.
std::string_view first_line(std::string_view text);

// The lines of `text`: split at line feeds, one carriage return removed from each, no empty
// last line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

// Removes the file at `path`; a file already gone counts as removed. Other failures carry the
// system's text.
Status remove_file_if_present(const std::filesystem::path& path);

}  // namespace jx::store_detail
