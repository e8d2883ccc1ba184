/*
 * Table-like checks of the text helpers: UTF-8 validation with its error wording, Unicode
 * trimming, hex conversion and placeholder filling. Each call stands alone, with no shared state
 * or order between the tests.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace jx::text_test {
namespace {

// The byte count covers the part of a sequence that was still well formed: E6 BE followed by "a"
// gives 2 bytes, while ED A0 gives 1, because A0 may not follow ED. "Incomplete" is kept for text
// that ends inside a character.
TEST(Utf8, DescribesFaultsLikeTheWireErrors) {
  struct Case {
    std::string input;
    std::string description;  // empty = valid
  };
  const Case cases[] = {
      {"", ""},
      {"abc", ""},
      {"澄岚远程", ""},
      {"\xF0\x9F\x98\x80", ""},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // surrogate
      {"\xE6\xBE", "incomplete utf-8 byte sequence from index 0"},
      {"a\xE6\xBE" "a", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xF0\x9F\x98" "A", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    auto err = validate_utf8(c.input);
    if (c.description.empty()) {
      EXPECT_FALSE(err.has_value()) << c.input;
    } else {
      // An assert, because the next line reads the error.
      ASSERT_TRUE(err.has_value()) << c.description;
      EXPECT_EQ(err->describe(), c.description);
    }
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode("  a b \t\n"), "a b");
  EXPECT_EQ(trim_unicode("\xE3\x80\x80" "码\xC2\xA0"), "码");  // ideographic space, no-break space
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode(" \r\n "), "");
}

// Upper-case digits are read but lower case is written. An odd length or a character that is no
// hex digit gives no value, not a partial result.
TEST(Hex, RoundTripsAndRejectsBadInput) {
  Bytes b = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(to_hex(b), "00abff");
  EXPECT_EQ(from_hex("00ABff"), b);
  EXPECT_FALSE(from_hex("abc").has_value());
  EXPECT_FALSE(from_hex("zz").has_value());
}

TEST(FormatText, FillsPlaceholdersInOrder) {
  EXPECT_EQ(format_text("连接 {} 失败：{}", {"1.2.3.4:21118", "超时"}), "连接 1.2.3.4:21118 失败：超时");
  EXPECT_EQ(format_text("{}{}", {"a", "b"}), "ab");
  EXPECT_EQ(format_text("no placeholders", {"unused"}), "no placeholders");
  // A placeholder without an argument stays; only "{}" is a placeholder; arguments are not read
  // as templates.
  EXPECT_EQ(format_text("{} and {}", {"only"}), "only and {}");
  EXPECT_EQ(format_text("{ } {x} {", {"a"}), "{ } {x} {");
  // Filling goes on behind the inserted text. Scanning the result again from its start would put
  // "x" into the inserted braces and give "x{}".
  EXPECT_EQ(format_text("{}{}", {"{}", "x"}), "{}x");
}

}  // namespace
}  // namespace jx::text_test
