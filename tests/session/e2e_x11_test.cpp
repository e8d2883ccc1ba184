// A whole session over 127.0.0.1 with a private Xvfb as the host's screen: the viewer's decoded
// picture matches what is on the X screen, and a click and typed text sent by the viewer reach
// an X client's window through the session.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "session/viewer_video.h"
#include "support/loopback_session.h"
#include "support/xvfb.h"
#include "viewer_test_support.h"

// X11 headers last: Xlib's macros (CursorShape, Status) would hide names of the session headers.
#include "platform/linux/x11_headers.h"
#include "support/x_test_client.h"

namespace jx::e2e_x11_test {
namespace {

using testing::psnr_rgb;
using testing::eventually;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// Lowest PSNR (dB over R, G, B) of the viewer's picture against a direct capture of the screen.
constexpr double kMinScreenPsnr = 30.0;

// Points DISPLAY at the test's X server for the lifetime of the object.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::string& display) {
    if (const char* old = ::getenv("DISPLAY")) old_ = old;
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  ~ScopedDisplay() {
    if (old_) {
      ::setenv("DISPLAY", old_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Paints a few coloured rectangles into the recording window, which covers the whole screen.
void paint_scene(Display* display, Window window) {
  GC gc = XCreateGC(display, window, 0, nullptr);
  const struct {
    unsigned long colour;
    int x, y;
    unsigned w, h;
  } rects[] = {{0x3A6EA5, 0, 0, kWidth, kHeight},
               {0xF08030, 40, 60, 200, 120},
               {0x20C060, 300, 200, 250, 180},
               {0xFFFFFF, 500, 20, 100, 60}};
  for (const auto& r : rects) {
    XSetForeground(display, gc, r.colour);
    XFillRectangle(display, window, gc, r.x, r.y, r.w, r.h);
  }
  XFreeGC(display, gc);
  XSync(display, False);
}

TEST(EndToEndX11Test, ViewerSeesTheScreenAndDrivesAnXClient) {
  auto server = testing::Xvfb::start(kWidth, kHeight);
  if (!server.ok() && server.error().kind == ErrorKind::kNotFound) GTEST_SKIP() << server.error().text;
  ASSERT_TRUE(server.ok()) << server.error().text;
  std::unique_ptr<testing::Xvfb> xvfb = std::move(server).value();
  ScopedDisplay scoped(xvfb->display());

  for (const bool jpeg : {false, true}) {
    SCOPED_TRACE(jpeg ? "JPEG" : "H.264");
    testing::RecordingWindow window(xvfb->display());
    ASSERT_TRUE(window.ok());
    paint_scene(window.display(), window.window());

    LoopbackOptions options;
    options.force_jpeg = jpeg;
    options.permissions.input = true;
    options.host_environment.clipboard = std::make_shared<MemoryClipboard>();
    auto started = start_loopback_session(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error().text;
    LoopbackSession& session = *started.value();
    ViewerShared& shared = *session.viewer->shared();

    // The pointer handover makes the host send a fresh picture without the pointer.
    ASSERT_TRUE(eventually([&] { return shared.frame.snapshot().frames_received >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const RemoteFrame shown = rgba_snapshot(shared.frame);
    ASSERT_EQ(shown.width, static_cast<uint32_t>(kWidth));
    ASSERT_EQ(shown.height, static_cast<uint32_t>(kHeight));
    std::unique_ptr<ScreenCapturer> direct = create_screen_capturer();
    direct->disable_cursor_drawing();
    auto screen = direct->capture();
    ASSERT_TRUE(screen.ok()) << screen.error().text;
    const double psnr = psnr_rgb(shown.pixels, screen.value().rgba);
    EXPECT_GT(psnr, kMinScreenPsnr);
    std::printf("%s screen PSNR %.1f dB (%llu pictures, %llu key)\n", jpeg ? "JPEG" : "H.264", psnr,
                static_cast<unsigned long long>(shown.frames_received), static_cast<unsigned long long>(shown.key_frames));

    // Each round clicks elsewhere, so that the pointer really moves.
    ViewerSession& viewer = *session.viewer;
    const int32_t x = jpeg ? 200 : 100;
    viewer.send_input(InputEvent{InputKind{InputMouse{x, 150, MouseAction{MouseAction::Move{}}}}});
    viewer.send_input(InputEvent{InputKind{InputMouse{x, 150, MouseAction{MouseAction::Down{MouseButton::kLeft}}}}});
    viewer.send_input(InputEvent{InputKind{InputMouse{x, 150, MouseAction{MouseAction::Up{MouseButton::kLeft}}}}});
    viewer.send_input(InputEvent{InputKind{InputKind::Text{"Hi 远程"}}});
    const std::vector<std::string> want = {"motion " + std::to_string(x) + " 150",
                                           "press 1", "release 1", "key H",    "keyup H",
                                           "key i",          "keyup i", "key  ",     "keyup  ", "key 远",
                                           "keyup 远",       "key 程",  "keyup 程"};
    EXPECT_EQ(window.collect(want.size(), 5000), want);
    started.value().reset();
  }
}

}  // namespace
}  // namespace jx::e2e_x11_test
