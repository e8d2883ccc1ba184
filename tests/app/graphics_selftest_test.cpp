// The graphics log's filter and the graphics self-test in this process under a private Xvfb:
// right, black and swapped pictures, and the watchdog (shortened).

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/graphics_selftest.h"
#include "support/test_env.h"
#include "support/xvfb_test.h"

namespace jx::graphics_selftest_test {
namespace {

// Every text ends in its own number, so finding one in the log cannot be satisfied by another
// row's line. The targets probe how names match: "app::gui_window::context" is kept but
// "app::gui_windows" is not, so a shared prefix counts only up to a "::", while
// "app::gl_vao::inner" shows that a child of an exactly matched target is dropped even at error
// level.
TEST(GraphicsLog, KeepsOpenGlDiagnosticsAndNoticesTheCompatibilityContext) {
  testing::ScopedLocalAppData data;
  const struct {
    std::string_view target;
    GraphicsLogLevel level;
    std::string_view text;
    bool kept;
  } cases[] = {
      {kGlPainterTarget, GraphicsLogLevel::kWarning, "painter warning 1", true},  // any text at warning level
      {kGlPainterTarget, GraphicsLogLevel::kInfo, "painter info 2", false},
      {kGlPainterTarget, GraphicsLogLevel::kInfo, "opengl renderer: test 3", true},
      {kGlShaderVersionTarget, GraphicsLogLevel::kDebug, "Shader version: 4", true},
      {kGlVaoTarget, GraphicsLogLevel::kInfo, "VAO 5", true},
      {kGlVaoTarget, GraphicsLogLevel::kInfo, "SRGB 6", true},
      {"app::gui_window::context", GraphicsLogLevel::kError, "context error 7", true},
      {"app::gui_windows", GraphicsLogLevel::kError, "other module 8", false},
      {"app::gl_vao::inner", GraphicsLogLevel::kError, "not exact 9", false},
      {"views", GraphicsLogLevel::kError, "not graphics 10", false},
  };
  for (const auto& c : cases) graphics_log_write({c.target, c.level, c.text});
  const std::string log = testing::startup_log_text();
  for (const auto& c : cases) EXPECT_EQ(log.find(c.text) != std::string::npos, c.kept) << c.text;

  // The flag belongs to the process and an earlier test may have set it already, so the line from
  // a foreign target is checked to leave it unchanged, not to leave it false.
  const bool selected_before = graphics_compat_context_selected();
  graphics_log_write({"views", GraphicsLogLevel::kInfo, kCompatContextLine});
  EXPECT_EQ(graphics_compat_context_selected(), selected_before);
  graphics_log_write({kGlWindowTarget, GraphicsLogLevel::kInfo, kCompatContextLine});
  EXPECT_TRUE(graphics_compat_context_selected());
}

// The rows pin the limits from both sides: 241 with 15 in the other channels passes, while 240 in
// the strong channel or 16 in a weak one fails, with just one channel off in each such row.
TEST(GraphicsLog, PixelCheckNeedsClearRedAndGreen) {
  const struct {
    PixelRgb left, right;
    bool pass;
  } cases[] = {
      {{255, 0, 0}, {0, 255, 0}, true},   {{241, 15, 15}, {15, 241, 15}, true},
      {{0, 0, 0}, {0, 0, 0}, false},      {{0, 0, 255}, {0, 255, 0}, false},  // red and blue swapped
      {{240, 0, 0}, {0, 255, 0}, false},  {{255, 0, 16}, {0, 255, 0}, false},
      {{255, 0, 0}, {16, 255, 0}, false}, {{255, 0, 0}, {0, 255, 16}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(graphics_pixels_pass(c.left, c.right), c.pass);
}

class GraphicsSelftest : public testing::XvfbTest {
 protected:
  // The 1 overwrites a DISPLAY inherited from the desktop, so the window opens on the private
  // server.
  void set_up_with_server() override { setenv("DISPLAY", display().c_str(), 1); }
  void TearDown() override { unsetenv("DISPLAY"); }
  testing::ScopedLocalAppData data;
};

TEST_F(GraphicsSelftest, RightPicturePassesWrongPicturesFail) {
  const struct {
    const char* name;
    // Packed with red in the lowest byte and alpha in the highest: 0xFF0000FF is opaque red,
    // 0xFFFF0000 opaque blue.
    uint32_t left, right;
    bool compat;
    int code;
  } cases[] = {
      {"red and green", 0xFF0000FF, 0xFF00FF00, false, 0},
      {"red and green, compatibility context", 0xFF0000FF, 0xFF00FF00, true, 0},
      {"nothing drawn", 0, 0, false, 1},
      {"red and blue swapped", 0xFFFF0000, 0xFF00FF00, false, 1},
  };
  for (const auto& c : cases) {
    GraphicsSelftestOptions options;
    options.left_colour = c.left;
    options.right_colour = c.right;
    options.compat = c.compat;
    EXPECT_EQ(run_graphics_selftest(options), c.code) << c.name;
  }
  // Both failing rows write to the same log, so one search after the loop serves them.
  EXPECT_NE(testing::startup_log_text().find("GRAPHICS_SELFTEST_FAIL the GUI's pixels were missing or incorrect"),
            std::string::npos);
}

TEST_F(GraphicsSelftest, WatchdogEndsAWindowWithoutFramebufferWithCodeTwo) {
  GraphicsSelftestOptions options;
  // With no read-back the picture check never gets its pixels, which leaves the watchdog to end
  // the run.
  options.never_read_back = true;
  options.watchdog_ms = 300;
  // The watchdog ends the whole process, so the run happens in a death-test child; the message is
  // matched against that child's stderr, not the log file.
  EXPECT_EXIT(run_graphics_selftest(options), ::testing::ExitedWithCode(2),
              "GRAPHICS_SELFTEST_FAIL the GUI framebuffer did not arrive in time");
}

TEST(GraphicsSelftestWithoutDisplay, NoWindowFailsWithCodeOne) {
  testing::ScopedLocalAppData data;
  // A plain TEST starts no server, but the shell running the tests may have a display of its own.
  unsetenv("DISPLAY");
  EXPECT_EQ(run_graphics_selftest(GraphicsSelftestOptions{}), 1);
  EXPECT_NE(testing::startup_log_text().find("GRAPHICS_SELFTEST_FAIL "), std::string::npos);
}

}  // namespace
}  // namespace jx::graphics_selftest_test
