// escape_peer_text on arbitrary bytes and limits: the result is valid UTF-8, holds no character
// that must be escaped, is no longer than the limit, and escaping it again changes nothing.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/peer_text.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const size_t limit = input.ConsumeIntegralInRange<size_t>(0, 300);
  const std::string text = input.ConsumeRemainingBytesAsString();
  const std::string escaped = jx::escape_peer_text(text, limit);
  if (!jx::is_valid_utf8(escaped)) std::abort();
  size_t characters = 0;
  for (size_t at = 0; at < escaped.size(); ++characters) {
    if (jx::is_escaped_peer_char(jx::next_code_point(escaped, at))) std::abort();
  }
  if (characters > std::max<size_t>(limit, 1)) std::abort();
  if (jx::escape_peer_text(escaped, limit) != escaped) std::abort();
  // Text that needs nothing escaped and fits is kept as it is.
  if (jx::is_valid_utf8(text)) {
    size_t text_characters = 0;
    bool plain = true;
    for (size_t at = 0; at < text.size(); ++text_characters) plain &= !jx::is_escaped_peer_char(jx::next_code_point(text, at));
    if (plain && text_characters <= std::max<size_t>(limit, 1) && escaped != text) std::abort();
  }
  return 0;
}
