/*
 * Starts the fixture's server and fails the test if it can't.
 */
#include "xvfb_fixture.h"

namespace jx::testing {

void XvfbTest::start_server(int width, int height) {
  std::string why;
  server_ = Xvfb::start(width, height, why);
  ASSERT_NE(server_, nullptr) << why;
}

}  // namespace jx::testing
