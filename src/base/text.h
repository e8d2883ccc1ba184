#pragma once
// UTF-8 validation, Unicode white-space trimming, hexadecimal text and message templates.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace jx {

// Where strict UTF-8 validation failed: `valid_up_to` bytes are good; `error_len` is the length
// of the bad sequence, or empty when the input ended inside a sequence.
struct Utf8Error {
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string describe() const;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<Utf8Error> validate_utf8(std::string_view text);
inline bool is_valid_utf8(std::string_view text) { return !validate_utf8(text).has_value(); }

// Bytes as UTF-8 text with U+FFFD for every malformed sequence.
std::string utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(ByteView bytes) { return utf8_lossy(as_text(bytes)); }

// True for the characters with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

// Decodes one UTF-8 character at `pos` of valid UTF-8 text and advances `pos`.
char32_t next_code_point(std::string_view text, size_t& pos);
// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

// Lower-case hexadecimal.
std::string to_hex(ByteView bytes);
// Decodes hexadecimal of either case; empty on odd length or a non-hex character.
std::optional<Bytes> from_hex(std::string_view text);

// ASCII-only case folding for comparisons of codes and keys.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// The "{}" placeholders of a message template filled in order with `args`; placeholders beyond
// the last argument stay as they are, surplus arguments are ignored.
std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace jx
