/*
 * Checks the small settings files and the number search in JSON text. Flags and the UI scale are
 * one value per text file, read with white space trimmed and replaced by a default when missing or
 * unusable.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include <cmath>

#include "store_fixture.h"

namespace jx::settings_test {
namespace {

using testing::StoreTest;

// The default applies only when the file is missing or is not text. Any readable content other
// than "1" after trimming, even an empty file, means false although the default passed is true.
TEST_F(StoreTest, FlagFilesReadStrictlyAndFallBackToDefaults) {
  EXPECT_TRUE(read_flag_file(kFlagLockOnRemote, true));
  for (auto key : {kFlagLockOn, kFlagLockOnStart, kFlagLockOnMin, kFlagMinimizeToTray}) {
    EXPECT_FALSE(read_flag_file(key, false));
  }
  struct Case {
    const char* content;
    bool want;
  } cases[] = {{"1", true}, {"1\n  ", true}, {" 1", true}, {"0", false},
               {"true", false}, {"01", false}, {"", false}, {"1 1", false}};
  for (const auto& c : cases) {
    put("lock_on_remote.txt", c.content);
    EXPECT_EQ(read_flag_file(kFlagLockOnRemote, true), c.want) << c.content;
  }
  put("lock_on_remote.txt", "\xff");  // not text: the default
  EXPECT_TRUE(read_flag_file(kFlagLockOnRemote, true));
  ASSERT_TRUE(write_flag_file(kFlagLockOn, true).ok());
  EXPECT_EQ(get("lock_on.txt"), "1");
  EXPECT_TRUE(read_flag_file(kFlagLockOn, false));
  ASSERT_TRUE(write_flag_file(kFlagLockOn, false).ok());
  EXPECT_EQ(get("lock_on.txt"), "0");
  EXPECT_FALSE(read_flag_file(kFlagLockOn, true));
}

// Numbers outside 0.8 to 2.0 are clamped, so "3" gives 2.0 and "-1" gives 0.8. Text that is not
// wholly one finite decimal number gives no value; an exponent and a single plus sign are allowed.
TEST(UiScale, ParseIsStrictAndClamped) {
  struct Case {
    const char* text;
    std::optional<float> want;
  } cases[] = {
      {"1.25", 1.25f}, {" 1.5\n", 1.5f}, {"+1.5", 1.5f}, {"3", 2.0f},   {"0.5", 0.8f},
      {"1e0", 1.0f},   {"abc", {}},      {"nan", {}},     {"NaN", {}},   {"inf", {}},
      {"-inf", {}},    {"1,5", {}},      {"1.5x", {}},    {"", {}},      {"0x1", {}},
      {"--1", {}},     {"+-1", {}},      {"-1", 0.8f},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ui_scale(c.text), c.want) << c.text;
}

// Rounds to the nearest 0.05: 1.234 is 24.68 steps, so 25 and "1.25"; 1.12 is 22.4 steps, so 22
// and "1.10". Infinity becomes 1.00 rather than the upper limit.
TEST(UiScale, FormatRoundsToFiveHundredthsWithTwoDecimals) {
  struct Case {
    float scale;
    const char* want;
  } cases[] = {{1.25f, "1.25"}, {1.234f, "1.25"}, {1.12f, "1.10"}, {0.5f, "0.80"},
               {3.0f, "2.00"},  {1.0f, "1.00"},   {NAN, "1.00"},   {INFINITY, "1.00"}};
  for (const auto& c : cases) EXPECT_EQ(format_ui_scale(c.scale), c.want) << c.scale;
}

TEST_F(StoreTest, UiScaleRoundTripsAndDefaults) {
  EXPECT_EQ(read_ui_scale(), 1.0f);
  ASSERT_TRUE(write_ui_scale(1.4f).ok());
  EXPECT_EQ(get("ui_scale.txt"), "1.40");
  EXPECT_FLOAT_EQ(read_ui_scale(), 1.4f);
  put("ui_scale.txt", "NaN");
  EXPECT_EQ(read_ui_scale(), 1.0f);
}

// The colon must follow the quoted key directly, but white space after it is skipped, line breaks
// included. Digits are read up to the first other character, so 12.5 gives 12. A missing key, a
// string, a minus sign or a value of 2^64 gives 0, which callers can't tell from a stored 0.
TEST(JsonU64Field, TextSearchRules) {
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {
      {R"({"used": 42})", 42},
      {R"({"used":"42"})", 0},
      {R"({"used":-1})", 0},
      {R"({"used":12.5})", 12},
      {R"({"used" : 1})", 0},
      {R"({"used":18446744073709551615})", 18446744073709551615ULL},
      {R"({"used":18446744073709551616})", 0},
      {R"({"other":1})", 0},
      {R"({"used":
 7})", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(json_u64_field(c.text, "used"), c.want) << c.text;
}

}  // namespace
}  // namespace jx::settings_test
