#pragma once
// A GoogleTest fixture owning a private Xvfb (see xvfb_server.h).

#include <gtest/gtest.h>

#include "xvfb_server.h"

namespace jx::testing {

// Owns one Xvfb of 640 × 480 unless the test asks for another size.
class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override { start_server(640, 480); }
  void start_server(int width, int height);
  const std::string& display() const { return server_->display(); }

  std::unique_ptr<Xvfb> server_;
};

}  // namespace jx::testing
