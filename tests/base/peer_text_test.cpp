#include "base/peer_text.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace jx::peer_text_test {
namespace {

TEST(PeerText, EscapesControlsAndDirectionMarksAndRepairsUtf8) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"书房电脑 PC-1", "书房电脑 PC-1"},
      {"a\nb", "a\\u000ab"},
      {"a\r\n[澄岚] 伪造", "a\\u000d\\u000a[澄岚] 伪造"},
      {"\x1b[2Jx", "\\u001b[2Jx"},
      {std::string("a\0b", 3), "a\\u0000b"},
      {"\x7f", "\\u007f"},
      {"\xC2\x85", "\\u0085"},                          // NEL
      {"abc\xE2\x80\xAEtxt.exe", "abc\\u202etxt.exe"},  // right-to-left override
      {"\xE2\x80\x8F", "\\u200f"},                      // right-to-left mark
      {"\xE2\x81\xA6x\xE2\x81\xA9", "\\u2066x\\u2069"},  // isolates
      {"\xD8\x9C", "\\u061c"},                          // Arabic letter mark
      {"a\xE2\x80\xA8" "b", "a\\u2028b"},               // line separator
      {"C:\\Users\\x", "C:\\Users\\x"},                 // a backslash stays
      {"ab\xFF" "c", "ab\xEF\xBF\xBD" "c"},
      {"\xE6\xBE", "\xEF\xBF\xBD"},                     // cut inside a character
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three bad bytes
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    const std::string escaped = escape_peer_text(c.input);
    EXPECT_EQ(escaped, c.expected) << c.expected;
    EXPECT_TRUE(is_valid_utf8(escaped)) << c.expected;
    EXPECT_EQ(escape_peer_text(escaped), escaped) << "escaping twice changes nothing: " << c.expected;
  }
}

TEST(PeerText, LongTextIsCutToTheLimitWithoutSplittingAnEscape) {
  // Characters, not bytes, count.
  std::string chinese;
  for (int i = 0; i < 300; ++i) chinese += "澄";
  std::string cut;
  for (int i = 0; i < 255; ++i) cut += "澄";
  EXPECT_EQ(escape_peer_text(chinese), cut + "…");

  std::string exactly;
  for (int i = 0; i < 256; ++i) exactly += "x";
  EXPECT_EQ(escape_peer_text(exactly), exactly);
  EXPECT_EQ(escape_peer_text(exactly + "y"), exactly.substr(0, 255) + "…");

  // An escape is six characters and is never split: it moves behind the cut as a whole.
  EXPECT_EQ(escape_peer_text("abcd\x1b", 8), "abcd…");
  EXPECT_EQ(escape_peer_text("ab\x1b", 8), "ab\\u001b");
  EXPECT_EQ(escape_peer_text("ab\x1bz", 8), "ab…");
  EXPECT_EQ(escape_peer_text("anything", 1), "…");

  // Megabytes of a hostile name cost no more than the limit.
  const std::string huge(8 << 20, '\r');
  const std::string escaped = escape_peer_text(huge);
  EXPECT_LE(escaped.size(), kPeerTextMaxChars + 3);
  EXPECT_EQ(escaped.find('\r'), std::string::npos);
  EXPECT_EQ(escape_peer_text(escaped), escaped);
}

}  // namespace
}  // namespace jx::peer_text_test
