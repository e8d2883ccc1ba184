#include "base/keyed_rate.h"

#include <gtest/gtest.h>

#include <string>

namespace jx::keyed_rate_test {
namespace {

TEST(KeyedRate, EachKeyHasItsBurstAndRefill) {
  KeyedRate rate(3, 100, 16);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.admit("a", 0)) << i;
  EXPECT_FALSE(rate.admit("a", 0));
  EXPECT_TRUE(rate.admit("b", 0));  // another key is untouched
  EXPECT_FALSE(rate.admit("a", 99));
  EXPECT_TRUE(rate.admit("a", 100));
  EXPECT_FALSE(rate.admit("a", 100));
  // A long pause fills the bucket up to its burst, not beyond.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.admit("a", 10'000)) << i;
  EXPECT_FALSE(rate.admit("a", 10'000));
}

TEST(KeyedRate, KeysBeyondAFullTableShareOneBucketInsteadOfStartingAfresh) {
  KeyedRate rate(2, 1000, 4);
  for (int key = 0; key < 4; ++key) EXPECT_TRUE(rate.admit(std::to_string(key), 0));
  // 1,000 made-up keys within the same instant pass only as one key would.
  int passed = 0;
  for (int key = 100; key < 1100; ++key) passed += rate.admit(std::to_string(key), 10) ? 1 : 0;
  EXPECT_EQ(passed, 2);
  EXPECT_EQ(rate.tracked_keys(), 4u);
  // Once the tracked keys' buckets have filled up again, they make room for new keys.
  EXPECT_TRUE(rate.admit("new", 5000));
  EXPECT_EQ(rate.tracked_keys(), 1u);
}

}  // namespace
}  // namespace jx::keyed_rate_test
