// The real main window on a private Xvfb with software OpenGL: texture parts written by the
// renderer, and a session view that draws only what changed and looks as a whole redraw would.

#include "app/gui_window.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <cstdlib>
#include <thread>

#include "session/viewer_session.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/loopback.h"
#include "support/require.h"
#include "support/test_env.h"
#include "support/xvfb_test.h"

// Xlib last: its macros would hide names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace jx::main_window_test {
namespace {

Bytes gradient(uint32_t width, uint32_t height, uint8_t blue) {
  Bytes pixels(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(size_t{y} * width + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / width);
      p[1] = static_cast<uint8_t>(y * 255 / height);
      p[2] = blue;
      p[3] = 255;
    }
  }
  return pixels;
}

class MainWindowTest : public testing::XvfbTest {
 protected:
  // The program's time stands still: the loopback session has no host answering its pings, and
  // on a slow run the view would otherwise come to show the link as stalled (a dimmed picture
  // with a notice counting the seconds) while the test looks at a still session.
  MainWindowTest() : XvfbTest(1000, 660) { runtime_.clock = &clock_; }
  void set_up_with_server() override {
    const char* old = std::getenv("DISPLAY");
    saved_display_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("DISPLAY", display().c_str(), 1);
    Result<std::unique_ptr<MainWindow>> opened = MainWindow::open(*runtime_.clock);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    window_ = std::move(opened).value();
    AppOptions options;
    options.install_fonts = false;
    shared_.app = App::create(runtime_, options);
    x_ = XOpenDisplay(display().c_str());
    ASSERT_NE(x_, nullptr);
  }
  void TearDown() override {
    if (shared_.app) {
      shared_.app->net.session = std::monostate{};
      if (shared_.app->textures) shared_.app->textures->clear();
      shared_.app.reset();
    }
    window_.reset();
    if (x_ != nullptr) XCloseDisplay(x_);
    if (saved_display_) {
      ::setenv("DISPLAY", saved_display_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

  // Runs frames until one is drawn; false when none is within the generous wait.
  bool run_until_drawn() {
    const uint64_t before = window_->frames_drawn();
    return testing::eventually([&] {
      window_->wait_and_run_frame(shared_);
      return window_->frames_drawn() > before;
    });
  }
  // The window's pixels as the screen shows them (0xRRGGBB).
  std::vector<uint32_t> screen() {
    XSync(x_, False);
    const Window id = static_cast<Window>(window_->native_id());
    XWindowAttributes attributes{};
    XGetWindowAttributes(x_, id, &attributes);
    XImage* image = XGetImage(x_, id, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    std::vector<uint32_t> pixels;
    if (image == nullptr) return pixels;
    for (int y = 0; y < attributes.height; ++y) {
      for (int x = 0; x < attributes.width; ++x) pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
    }
    XDestroyImage(image);
    return pixels;
  }

  testing::ScopedLocalAppData data_;
  FakeClock clock_{1'000'000};
  Runtime runtime_;
  std::unique_ptr<MainWindow> window_;
  SharedApp shared_;
  Display* x_ = nullptr;
  std::optional<std::string> saved_display_;
};

// Parts of a texture are read out of the whole picture's rows into the same texels; the rest of
// the texture keeps what it had.
TEST_F(MainWindowTest, TextureUpdatesWriteExactlyTheirParts) {
  constexpr uint32_t kWidth = 64, kHeight = 32;
  const Bytes first = gradient(kWidth, kHeight, 10);
  const Bytes second = gradient(kWidth, kHeight, 200);
  std::shared_ptr<GuiContext> gui = window_->gui();
  const TextureId texture = gui->load_texture_from("t", PictureView{first.data(), kWidth, kHeight});
  const PictureRect parts[] = {{3, 2, 10, 5}, {50, 20, 14, 12}, {0, 31, 64, 1}};
  gui->update_texture(texture, PictureView{second.data(), kWidth, kHeight}, parts);

  Bytes expected = first;
  for (const PictureRect& part : parts) {
    for (uint32_t y = part.y; y < part.bottom(); ++y) {
      const size_t at = (size_t{y} * kWidth + part.x) * 4;
      std::copy_n(&second[at], size_t{part.width} * 4, &expected[at]);
    }
  }
  Bytes read(expected.size());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, read.data());
  EXPECT_TRUE(read == expected);

  // No parts: the whole picture.
  gui->update_texture(texture, PictureView{second.data(), kWidth, kHeight}, {});
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, read.data());
  EXPECT_TRUE(read == second);
  gui->release_texture(texture);
}

// A session whose picture stands still draws nothing while its frames run; a picture arriving
// from the receiving side wakes the loop and is drawn without any input, only where it changed,
// and the window then shows what a whole redraw shows.
TEST_F(MainWindowTest, ASessionViewDrawsOnlyWhatChangedAndLooksAsAWholeRedraw) {
  constexpr uint32_t kWidth = 800, kHeight = 500;
  Result<testing::LoopbackTransports> link = testing::sealed_loopback_transports();
  ASSERT_TRUE(link.ok()) << link.error().text;
  ViewerContext context;
  context.codec = kCodecJpegTiles;
  context.connect_target = "127.0.0.1";
  context.repaint = window_->gui()->repaint();
  ViewerSessionSlot slot;
  slot.started_at_ms = runtime_.clock->monotonic_ms();
  slot.session = ViewerSession::start(std::move(link->viewer), std::move(context)).value();
  std::shared_ptr<ViewerShared> viewer = slot.session->shared();
  viewer->frame.with([&](RemoteFrame& frame) {
    frame.pixels = gradient(kWidth, kHeight, 60);
    frame.width = kWidth;
    frame.height = kHeight;
    frame.picture_serial = 1;
    frame.frames_received = 1;
  });
  {
    std::lock_guard lock(shared_.lock);
    shared_.app->net.session = std::move(slot);
    shared_.app->ui.session_info = SessionInfo{"书房", "127.0.0.1", runtime_.clock->monotonic_ms(), "局域网", 0, 0, 0, false};
  }
  ASSERT_TRUE(run_until_drawn());
  // Frames run until the view has settled (its first picture, its layout) and stops drawing.
  ASSERT_TRUE(testing::eventually([&] {
    const uint64_t before = window_->frames_drawn();
    for (int i = 0; i < 5; ++i) window_->wait_and_run_frame(shared_);
    return window_->frames_drawn() == before;
  }));
  const uint64_t still = window_->frames_drawn();
  for (int i = 0; i < 20; ++i) window_->wait_and_run_frame(shared_);
  EXPECT_EQ(window_->frames_drawn(), still) << "a still session draws nothing";

  // The receiving side stores a changed part and asks for a frame, as after a decoded picture.
  std::thread receiver([&] {
    viewer->frame.with([&](RemoteFrame& frame) {
      for (uint32_t y = 200; y < 240; ++y) {
        for (uint32_t x = 300; x < 360; ++x) {
          uint8_t* p = &frame.pixels[(size_t{y} * kWidth + x) * 4];
          p[0] = 255, p[1] = 0, p[2] = 0;
        }
      }
      frame.damage.add(PictureRect{300, 200, 60, 40}, kWidth, kHeight);
      ++frame.picture_serial;
      ++frame.frames_received;
    });
    window_->gui()->repaint()->request_repaint_after(0);
  });
  receiver.join();
  ASSERT_TRUE(run_until_drawn());
  EXPECT_EQ(shared_.app->textures->last_upload().pixels, 60u * 40u) << "only the changed part is uploaded";
  const std::vector<uint32_t> partial = screen();
  ASSERT_FALSE(partial.empty());
  EXPECT_NE(std::count(partial.begin(), partial.end(), 0xFF0000u), 0) << "the change is on the screen";

  // The window system asks for the whole picture again: a whole redraw shows the same pixels.
  XClearArea(x_, static_cast<Window>(window_->native_id()), 0, 0, 0, 0, True);
  XSync(x_, False);
  ASSERT_TRUE(run_until_drawn());
  EXPECT_TRUE(screen() == partial);

  link->host.close();
}

}  // namespace
}  // namespace jx::main_window_test
