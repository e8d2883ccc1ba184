#pragma once
// A fixture for real-program tests of two instances, A and B: each has its own data folder and
// its own private Xvfb display, with the test's connection to it. On a machine without Xvfb
// the test is skipped.

#include <gtest/gtest.h>

#include "program_under_x.h"
#include "support/test_env.h"

namespace jx::testing {

class TwoDisplaysTest : public ::testing::Test {
 protected:
  // B's screen may be given a size of its own, and so may A's; both have the default size
  // otherwise.
  explicit TwoDisplaysTest(int b_width = 1280, int b_height = 800, int a_width = 1280, int a_height = 800)
      : display_a(a_width, a_height), display_b(b_width, b_height) {}

  void SetUp() override {
    if (display_a.not_installed()) GTEST_SKIP() << display_a.error();
    ASSERT_TRUE(display_a.ok()) << display_a.error();
    ASSERT_TRUE(display_b.ok()) << display_b.error();
    xa = display_a.display();
    xb = display_b.display();
  }

  TempDir home_a;
  TempDir home_b;
  XDisplayServer display_a;
  XDisplayServer display_b;
  Display* xa = nullptr;
  Display* xb = nullptr;
};

}  // namespace jx::testing
