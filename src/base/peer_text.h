#pragma once
// Text that came from outside (a peer, a signal node, a LAN advert) made safe to write to the
// start-up log, the audit log, a stored list or the screen.
//
// Such text may hold line breaks that forge log lines, terminal escapes, bidirectional
// overrides that reorder what a reader sees, invalid UTF-8, or megabytes of anything. Every
// place that writes outside text to a log, a stored list or a view passes it through
// `escape_peer_text` first.

#include <cstddef>
#include <string>
#include <string_view>

namespace jx {

// Characters of outside text kept by default; longer text is cut and ends in "…".
inline constexpr size_t kPeerTextMaxChars = 256;

// `text` as valid UTF-8 of at most `max_chars` characters (at least 1 is kept room for):
// - control characters (U+0000–U+001F, U+007F–U+009F), the bidirectional marks, embeddings,
//   overrides and isolates (U+061C, U+200E, U+200F, U+202A–U+202E, U+2066–U+2069) and the line
//   and paragraph separators (U+2028, U+2029) are written as "\u" and four lower-case hex digits
//   ("\u001b"); a backslash stays as it is;
// - every malformed UTF-8 sequence becomes U+FFFD;
// - when the result would be longer than `max_chars` characters, it is cut before the first
//   character (or escape, which is never split) that does not fit beside a final "…".
// Reads at most a few bytes past what it keeps, so a text of many megabytes costs no more than a
// short one. Idempotent: escaping the result again returns it unchanged.
std::string escape_peer_text(std::string_view text, size_t max_chars = kPeerTextMaxChars);

// True for the characters `escape_peer_text` writes as "\uXXXX".
bool is_escaped_peer_char(char32_t c);

}  // namespace jx
