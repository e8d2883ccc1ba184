#include <gtest/gtest.h>

#include "platform/linux/clipboard_x11.h"
#include "platform/linux/cursor_source_x11.h"
#include "platform/linux/input_injector_x11.h"
#include "platform/linux/screen_capturer_x11.h"
#include "support/test_env.h"
#include "support/xvfb_test.h"

namespace jx::lost_server_test {
namespace {

class LostServerTest : public testing::XvfbTest {};

// The X server going away (a logout, a crash) must cost the host its screen, not its process.
TEST_F(LostServerTest, EveryX11ObjectFailsQuietlyAndCanBeDropped) {
  testing::ScopedLocalAppData local_app_data;  // the loss is logged
  auto capturer = create_x11_capturer({display(), true, nullptr});
  auto injector = create_x11_injector(display());
  auto cursor = create_x11_cursor_source(display());
  auto clipboard = create_x11_clipboard(display());
  ASSERT_TRUE(capturer.ok() && injector.ok() && cursor.ok() && clipboard.ok());
  ASSERT_TRUE((*capturer)->capture().ok());
  (*clipboard)->set_text("x");
  ASSERT_EQ((*clipboard)->get_text(), "x");

  server_.reset();  // stopped and reaped: its end of every connection is closed

  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE((*capturer)->capture().ok());
    EXPECT_EQ((*capturer)->screen_size(), (ScreenSize{0, 0}));
    HeldButtons held;
    EXPECT_FALSE(inject_input(**injector, held, MouseInput{1, 1, MouseInput::Action::kDown}).ok());
    EXPECT_FALSE(inject_input(**injector, held, TextInput{"a"}).ok());
    EXPECT_FALSE((*cursor)->state().present);
    EXPECT_FALSE((*cursor)->image().has_value());
    (*clipboard)->set_text("y");
    EXPECT_EQ((*clipboard)->get_text(), "");
  }
  // Dropping them must not wait on the dead connections.
}

}  // namespace
}  // namespace jx::lost_server_test
