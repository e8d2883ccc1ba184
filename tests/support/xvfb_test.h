#pragma once
// A GoogleTest fixture owning a private Xvfb (see support/xvfb.h).

#include <gtest/gtest.h>

#include "support/xvfb.h"

namespace jx::testing {

// Owns one Xvfb of width × height (640 × 480 unless the fixture asks for another size).
// Set-up starts the server and only then calls `set_up_with_server`; a test on a machine
// without Xvfb is skipped, a test whose Xvfb does not start fails without running its body.
class XvfbTest : public ::testing::Test {
 protected:
  explicit XvfbTest(int width = 640, int height = 480) : width_(width), height_(height) {}

  void SetUp() final {
    Result<std::unique_ptr<Xvfb>> started = Xvfb::start(width_, height_);
    if (!started.ok() && started.error().kind == ErrorKind::kNotFound) GTEST_SKIP() << started.error().text;
    ASSERT_TRUE(started.ok()) << started.error().text;
    server_ = std::move(started).value();
    set_up_with_server();
  }
  // The fixture's own set-up, run with the server up. May use ASSERT_*.
  virtual void set_up_with_server() {}

  const std::string& display() const { return server_->display(); }

  std::unique_ptr<Xvfb> server_;

 private:
  int width_;
  int height_;
};

}  // namespace jx::testing
