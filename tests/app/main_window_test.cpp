// The real main window on a private Xvfb with software OpenGL: texture parts written by the
// renderer, a session view that draws only what changed and looks as a whole redraw would, a
// reduced picture put on the window by its copy, and a blinking caret that redraws only its
// place outside a session.

#include "app/gui_window.h"

#include <gtest/gtest.h>

#include <GL/gl.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <thread>
#include <tuple>

#include "app/gl_gui.h"
#include "base/thread.h"
#include "media/colour.h"
#include "session/viewer_session.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/loopback.h"
#include "support/require.h"
#include "support/test_env.h"
#include "support/xvfb_test.h"
#include "support/connect_fixture.h"
#include "views/widgets.h"

// Xlib last: its macros would hide names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#define GLFW_INCLUDE_NONE
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#undef GLFW_EXPOSE_NATIVE_X11
#undef GLFW_INCLUDE_NONE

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
  MainWindowTest() : MainWindowTest(1000, 660) {}
  MainWindowTest(int screen_width, int screen_height) : XvfbTest(screen_width, screen_height) {
    runtime_.clock = &clock_;
  }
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
      {
        std::lock_guard lock(shared_.lock);
        shared_.app->connection.disconnect_session();
      }
      if (shared_.app->textures) shared_.app->textures->clear();
      shared_.app.reset();
      // Jobs still running when the application went may read the runtime's clock as they end.
      EXPECT_TRUE(wait_background_threads(testing::kGenerousWaitMs));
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
  // The window system asks for the whole window again (an expose of all of it); frames run until
  // one is drawn.
  bool run_until_redrawn_whole() {
    XClearArea(x_, static_cast<Window>(window_->native_id()), 0, 0, 0, 0, True);
    XSync(x_, False);
    return run_until_drawn();
  }
  // The window's pixels as the screen shows them (0xRRGGBB).
  std::vector<uint32_t> screen() {
    // The window's pictures reach the server on the window's own connection: a round trip on
    // it makes sure the server has them before this connection reads the screen.
    XSync(glfwGetX11Display(), False);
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

  // A viewer session reached by address (the host end `host_end_` accepts it and then stays
  // silent) whose picture is a width × height gradient, shown in the window; frames run until
  // the view has settled (its first picture, its layout) and stops drawing.
  std::shared_ptr<ViewerShared> show_session(uint32_t width, uint32_t height) {
    lan_host_ = std::make_unique<testing::LanHostEnd>("pw");
    EXPECT_FALSE(lan_host_->address().empty());
    {
      std::lock_guard lock(shared_.lock);
      shared_.app->steps.connect = ConnectRequest{lan_host_->address(), "书房", std::string("pw")};
    }
    std::shared_ptr<ViewerShared> viewer;
    EXPECT_TRUE(testing::eventually([&] {
      window_->wait_and_run_frame(shared_);
      std::lock_guard lock(shared_.lock);
      std::optional<RunningViewer> running = shared_.app->connection.running_viewer();
      if (running) viewer = running->shared;
      return viewer != nullptr;
    }));
    host_end_ = lan_host_->take(testing::kGenerousWaitMs);
    EXPECT_TRUE(host_end_.has_value());
    if (viewer == nullptr) return viewer;
    viewer->frame.with([&](RemoteFrame& frame) {
      frame.pixels = gradient(width, height, 60);
      frame.width = width;
      frame.height = height;
      frame.picture_serial = 1;
      frame.frames_received = 1;
    });
    EXPECT_TRUE(run_until_drawn());
    EXPECT_TRUE(testing::eventually([&] {
      const uint64_t before = window_->frames_drawn();
      for (int i = 0; i < 5; ++i) window_->wait_and_run_frame(shared_);
      return window_->frames_drawn() == before;
    }));
    return viewer;
  }

  // A block of one colour arrives in `viewer`'s picture as a changed part; frames run until
  // one is drawn.
  bool paint_block(ViewerShared& viewer, PictureRect block, uint8_t r, uint8_t g, uint8_t b) {
    viewer.frame.with([&](RemoteFrame& frame) {
      for (uint32_t y = block.y; y < block.bottom(); ++y) {
        for (uint32_t x = block.x; x < block.right(); ++x) {
          uint8_t* p = &frame.pixels[(size_t{y} * frame.width + x) * 4];
          p[0] = r, p[1] = g, p[2] = b;
        }
      }
      frame.damage.add(block, frame.width, frame.height);
      ++frame.picture_serial;
      ++frame.frames_received;
    });
    window_->gui()->repaint()->request_repaint_after(0);
    return run_until_drawn();
  }

  testing::ScopedLocalAppData data_;
  // Lasting: a viewer session retired off the application lock may end after the test.
  testing::LastingFakeClock lasting_clock_{1'000'000};
  FakeClock& clock_ = *lasting_clock_;
  Runtime runtime_;
  std::unique_ptr<MainWindow> window_;
  SharedApp shared_;
  Display* x_ = nullptr;
  std::optional<std::string> saved_display_;
  std::unique_ptr<testing::LanHostEnd> lan_host_;
  std::optional<Transport> host_end_;  // the host's end of the shown session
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

// A picture given as packed I420 planes is written into the texture as its RGBA conversion, whole
// and by parts, on odd sizes too (the last chroma row and column serve one pixel).
TEST_F(MainWindowTest, TexturesFromPlanesHoldTheirConversion) {
  constexpr uint32_t kWidth = 63, kHeight = 31;
  auto planes_of = [](uint32_t seed) {
    Bytes planes(packed_i420_size(kWidth, kHeight));
    for (size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<uint8_t>((i * 37 + seed) ^ (i >> 5));
    return planes;
  };
  auto conversion = [](const Bytes& planes) { return i420_to_rgba(packed_i420(planes.data(), kWidth, kHeight)); };
  const Bytes first = planes_of(1);
  const Bytes second = planes_of(90);
  std::shared_ptr<GuiContext> gui = window_->gui();
  const TextureId texture = gui->load_texture_from("t", PictureView{nullptr, kWidth, kHeight, first.data()});
  Bytes read(size_t{kWidth} * kHeight * 4);
  auto read_texture = [&] {
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, read.data());
    return read;
  };
  EXPECT_TRUE(read_texture() == conversion(first));

  const PictureRect parts[] = {{3, 2, 10, 5}, {49, 19, 14, 12}, {0, 30, 63, 1}};
  gui->update_texture(texture, PictureView{nullptr, kWidth, kHeight, second.data()}, parts);
  Bytes expected = conversion(first);
  const Bytes after = conversion(second);
  for (const PictureRect& part : parts) {
    for (uint32_t y = part.y; y < part.bottom(); ++y) {
      const size_t at = (size_t{y} * kWidth + part.x) * 4;
      std::copy_n(&after[at], size_t{part.width} * 4, &expected[at]);
    }
  }
  EXPECT_TRUE(read_texture() == expected);
  gui->update_texture(texture, PictureView{nullptr, kWidth, kHeight, first.data()}, {});
  EXPECT_TRUE(read_texture() == conversion(first));
  gui->release_texture(texture);
}

// A session whose picture stands still draws nothing while its frames run; a picture arriving
// from the receiving side wakes the loop and is drawn without any input, only where it changed,
// and the window then shows what a whole redraw shows.
TEST_F(MainWindowTest, ASessionViewDrawsOnlyWhatChangedAndLooksAsAWholeRedraw) {
  constexpr uint32_t kWidth = 800, kHeight = 500;
  std::shared_ptr<ViewerShared> viewer;
  ASSERT_NO_FATAL_FAILURE(viewer = show_session(kWidth, kHeight));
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
  ASSERT_TRUE(run_until_redrawn_whole());
  EXPECT_TRUE(screen() == partial);

  host_end_->close();
}


// A picture larger than the view is shown reduced, by the copy made at the shown size: upright,
// in its own colours, a changed part drawn alone looking as a whole redraw does.
TEST_F(MainWindowTest, AReducedPictureIsShownByItsCopyUprightInItsOwnColours) {
  constexpr uint32_t kWidth = 1200, kHeight = 780;
  std::shared_ptr<ViewerShared> viewer;
  ASSERT_NO_FATAL_FAILURE(viewer = show_session(kWidth, kHeight));

  auto* gui = dynamic_cast<GlGui*>(window_->gui().get());
  ASSERT_NE(gui, nullptr);
  // Red near the picture's top-left corner, then blue near its bottom-right one.
  ASSERT_TRUE(paint_block(*viewer, PictureRect{100, 100, 120, 80}, 255, 0, 0));
  ASSERT_TRUE(paint_block(*viewer, PictureRect{900, 600, 120, 80}, 0, 0, 255));
  EXPECT_TRUE(gui->copies_used()) << "the reduced picture is drawn by its copy";

  // Where each colour lies on the screen: its pixels' mean position.
  auto centre = [](const std::vector<uint32_t>& pixels, uint32_t colour, int width) {
    double x = 0, y = 0, count = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
      if (pixels[i] != colour) continue;
      x += static_cast<double>(i % static_cast<size_t>(width));
      y += static_cast<double>(i / static_cast<size_t>(width));
      ++count;
    }
    return std::make_tuple(count, count > 0 ? x / count : 0.0, count > 0 ? y / count : 0.0);
  };
  XWindowAttributes attributes{};
  XGetWindowAttributes(x_, static_cast<Window>(window_->native_id()), &attributes);
  const std::vector<uint32_t> partial = screen();
  const auto [reds, red_x, red_y] = centre(partial, 0xFF0000u, attributes.width);
  const auto [blues, blue_x, blue_y] = centre(partial, 0x0000FFu, attributes.width);
  ASSERT_GT(reds, 0);
  ASSERT_GT(blues, 0);
  // Reduced: fewer pixels than the block's 120 × 80, and not below a quarter of them.
  EXPECT_LT(reds, 120.0 * 80.0);
  EXPECT_GT(reds, 120.0 * 80.0 / 4);
  EXPECT_LT(red_x, blue_x) << "red left of blue";
  EXPECT_LT(red_y, blue_y) << "red above blue";

  // The window system asks for the whole picture again: a whole redraw shows the same pixels.
  ASSERT_TRUE(run_until_redrawn_whole());
  EXPECT_TRUE(gui->copies_used());
  EXPECT_TRUE(screen() == partial);

  host_end_->close();
}

// While a picture is drawn by its copy only the copy takes the changes, and the full-size
// texture gives its pixels' memory back. When the view changes size, the copy is made again at
// the new size; when the view becomes too small for the copy (the picture shown at less than half
// its size, from the texture), the texture takes the picture again, and gives it back once the
// view is large enough for a copy again. A change that arrives together with the new size is on
// every frame drawn on the way, and the texture then holds the latest picture exactly. The
// picture's odd sides leave the copy's scaling a remainder.
TEST_F(MainWindowTest, APictureDrawnByItsCopyStaysLatestWhenTheViewChangesSize) {
  constexpr uint32_t kWidth = 1201, kHeight = 779;
  std::shared_ptr<ViewerShared> viewer;
  ASSERT_NO_FATAL_FAILURE(viewer = show_session(kWidth, kHeight));
  auto* gui = dynamic_cast<GlGui*>(window_->gui().get());
  ASSERT_NE(gui, nullptr);

  // The first change makes the copy; the second one, with the picture drawn by it, is written
  // into the copy alone.
  ASSERT_TRUE(paint_block(*viewer, PictureRect{100, 100, 120, 80}, 0, 0, 255));
  ASSERT_TRUE(gui->copies_used());
  ASSERT_TRUE(paint_block(*viewer, PictureRect{500, 300, 200, 120}, 255, 0, 0));
  ASSERT_TRUE(gui->copies_used());
  auto shows = [&](uint32_t colour) {
    const std::vector<uint32_t> pixels = screen();
    return std::count(pixels.begin(), pixels.end(), colour) > 0;
  };
  EXPECT_TRUE(shows(0xFF0000u));
  auto texels_wide = [&] {
    const std::optional<TextureId> texture = shared_.app->textures->remote_texture();
    GLint width = 0;
    if (!texture) return width;
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(*texture));
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    return width;
  };
  EXPECT_LE(texels_wide(), 1) << "the texture behind the copy keeps a picture's memory";
  // Nor does the copy keep one at the size shown: it is scaled from the picture a strip at a time
  // straight onto the window.
  {
    const std::optional<TextureId> texture = shared_.app->textures->remote_texture();
    ASSERT_TRUE(texture);
    const GlGui::ShownCopy* copy = gui->copy_of(*texture);
    ASSERT_NE(copy, nullptr);
    GLint strip_height = 0;
    glBindTexture(GL_TEXTURE_2D, copy->texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &strip_height);
    EXPECT_GT(strip_height, 0);
    EXPECT_LE(strip_height * 8, static_cast<GLint>(copy->height));
  }

  // A block of a new colour arrives while the window changes size; frames run until the view
  // has taken the new size and stops drawing, and each one drawn shows the block.
  auto resize_with_change = [&](int width, int height, PictureRect block, uint32_t colour) {
    viewer->frame.with([&](RemoteFrame& frame) {
      for (uint32_t y = block.y; y < block.bottom(); ++y) {
        for (uint32_t x = block.x; x < block.right(); ++x) {
          uint8_t* p = &frame.pixels[(size_t{y} * frame.width + x) * 4];
          p[0] = static_cast<uint8_t>(colour >> 16), p[1] = static_cast<uint8_t>(colour >> 8);
          p[2] = static_cast<uint8_t>(colour);
        }
      }
      frame.damage.add(block, frame.width, frame.height);
      ++frame.picture_serial;
      ++frame.frames_received;
    });
    XResizeWindow(x_, static_cast<Window>(window_->native_id()), static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
    XSync(x_, False);
    int frames_drawn = 0;
    int frames_without_change = 0;
    EXPECT_TRUE(testing::eventually([&] {
      const uint64_t before = window_->frames_drawn();
      uint64_t seen = before;
      for (int i = 0; i < 5; ++i) {
        window_->wait_and_run_frame(shared_);
        if (window_->frames_drawn() == seen) continue;
        seen = window_->frames_drawn();
        ++frames_drawn;
        if (!shows(colour)) ++frames_without_change;
      }
      int drawn_width = 0;
      int drawn_height = 0;
      glfwGetFramebufferSize(glfwGetCurrentContext(), &drawn_width, &drawn_height);
      return drawn_width == width && drawn_height == height && seen == before;
    }));
    EXPECT_GT(frames_drawn, 0) << width << " x " << height;
    EXPECT_EQ(frames_without_change, 0) << width << " x " << height;
  };
  // Still shown at more than half its size: by the copy, made again at the new size.
  resize_with_change(860, 600, PictureRect{800, 150, 160, 100}, 0x00FF00u);
  EXPECT_TRUE(gui->copies_used());
  EXPECT_LE(texels_wide(), 1);
  // Shown at less than half its size: from the texture.
  resize_with_change(860, 440, PictureRect{150, 500, 160, 100}, 0xFFFF00u);
  EXPECT_FALSE(gui->copies_used());

  const std::optional<TextureId> texture = shared_.app->textures->remote_texture();
  ASSERT_TRUE(texture);
  Bytes read(size_t{kWidth} * kHeight * 4);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(*texture));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, read.data());
  Bytes expected;
  viewer->frame.with([&](RemoteFrame& frame) { expected = frame.pixels; });
  EXPECT_TRUE(read == expected) << "the texture holds the latest picture";

  // Large enough for a copy again: shown by it, and the texture lets its pixels go.
  resize_with_change(1000, 660, PictureRect{900, 600, 120, 80}, 0x00FFFFu);
  EXPECT_TRUE(gui->copies_used());
  EXPECT_LE(texels_wide(), 1);

  host_end_->close();
}

// A session whose first frame comes with a larger window: the driver took the window's size
// when the window was made, and learns the new one only from a swap. A frame put on the screen by
// a copy of the back buffer before that would be copied from past the old buffer's end (an X
// error that ends the program); the picture shows at the new size as a whole redraw shows it.
class MainWindowLargeScreenTest : public MainWindowTest {
 protected:
  MainWindowLargeScreenTest() : MainWindowTest(1200, 800) {}
};

TEST_F(MainWindowLargeScreenTest, ASessionStartingAsTheWindowGrowsIsShownAtTheNewSize) {
  constexpr int kNewWidth = 1160, kNewHeight = 760;
  XResizeWindow(x_, static_cast<Window>(window_->native_id()), kNewWidth, kNewHeight);
  XSync(x_, False);
  std::shared_ptr<ViewerShared> viewer;
  ASSERT_NO_FATAL_FAILURE(viewer = show_session(1200, 780));
  auto* gui = dynamic_cast<GlGui*>(window_->gui().get());
  ASSERT_NE(gui, nullptr);
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(glfwGetCurrentContext(), &width, &height);
  EXPECT_EQ(width, kNewWidth);
  EXPECT_EQ(height, kNewHeight);
  ASSERT_TRUE(paint_block(*viewer, PictureRect{1000, 600, 120, 80}, 255, 0, 0));
  EXPECT_TRUE(gui->copies_used());
  const std::vector<uint32_t> partial = screen();
  EXPECT_NE(std::count(partial.begin(), partial.end(), 0xFF0000u), 0) << "the change near the far corner is shown";

  ASSERT_TRUE(run_until_redrawn_whole());
  EXPECT_TRUE(screen() == partial);

  host_end_->close();
}

// A picture held as planes is scaled as planes for its reduced copy before it is converted: on the
// screen it differs from its RGBA conversion, scaled, by no more than rounding; when only a part
// of it changed, the screen holds what drawing the whole changed picture gives.
TEST_F(MainWindowTest, APictureHeldAsPlanesIsShownAsItsConversion) {
  constexpr uint32_t kWidth = 1200, kHeight = 780;
  std::shared_ptr<ViewerShared> viewer;
  ASSERT_NO_FATAL_FAILURE(viewer = show_session(kWidth, kHeight));
  auto* gui = dynamic_cast<GlGui*>(window_->gui().get());
  ASSERT_NE(gui, nullptr);

  Bytes planes(packed_i420_size(kWidth, kHeight));
  rgba_to_i420(gradient(kWidth, kHeight, 90), kWidth, kHeight, kWidth, kHeight, planes.data());
  // Stores the picture as planes or as their conversion; `part`: only it changed.
  auto store = [&](bool planar, std::optional<PictureRect> part) {
    viewer->frame.with([&](RemoteFrame& frame) {
      if (planar) {
        frame.planes = planes;
        Bytes().swap(frame.pixels);
      } else {
        frame.pixels = i420_to_rgba(packed_i420(planes.data(), kWidth, kHeight));
        Bytes().swap(frame.planes);
      }
      if (part) {
        frame.damage.add(*part, kWidth, kHeight);
      } else {
        frame.damage.add_whole();
      }
      ++frame.picture_serial;
      ++frame.frames_received;
    });
    window_->gui()->repaint()->request_repaint_after(0);
    EXPECT_TRUE(run_until_drawn());
    EXPECT_TRUE(gui->copies_used());
    return screen();
  };
  const std::vector<uint32_t> from_planes = store(true, std::nullopt);
  ASSERT_FALSE(from_planes.empty());
  const std::vector<uint32_t> from_rgba = store(false, std::nullopt);
  ASSERT_EQ(from_rgba.size(), from_planes.size());
  int largest_difference = 0;
  for (size_t i = 0; i < from_planes.size(); ++i) {
    for (int shift : {0, 8, 16}) {
      const int a = static_cast<int>(from_planes[i] >> shift & 0xFF);
      const int b = static_cast<int>(from_rgba[i] >> shift & 0xFF);
      largest_difference = std::max(largest_difference, std::abs(a - b));
    }
  }
  // Rounding a scaled chroma sample by a half moves blue by one; with the luma's and each
  // conversion's own rounding, a smooth picture's pixels differ by a few steps at most.
  EXPECT_LE(largest_difference, 4);
  EXPECT_TRUE(store(true, std::nullopt) == from_planes);

  // A block of other luma and chroma, on odd rows and columns of the picture.
  const PictureRect block{301, 199, 91, 61};
  const I420View view = packed_i420(planes.data(), kWidth, kHeight);
  for (uint32_t y = block.y; y < block.bottom(); ++y) {
    std::fill_n(planes.data() + size_t{y} * kWidth + block.x, block.width, uint8_t{40});
  }
  for (uint32_t y = block.y / 2; y < (block.bottom() + 1) / 2; ++y) {
    std::fill_n(const_cast<uint8_t*>(view.u) + size_t{y} * view.uv_stride + block.x / 2, (block.width + 1) / 2 + 1,
                uint8_t{200});
  }
  // The pixels whose luma or chroma changed.
  const PictureRect changed{300, 198, 94, 64};
  const std::vector<uint32_t> part_from_planes = store(true, changed);
  EXPECT_FALSE(part_from_planes == from_planes) << "the change is on the screen";
  EXPECT_TRUE(store(true, std::nullopt) == part_from_planes);

  host_end_->close();
}

// The window keeps its state from the window system's events. Hidden, it draws nothing however
// often it is asked; mapped again from another connection (as the tray does), it draws again.
TEST_F(MainWindowTest, AHiddenWindowDrawsNothingUntilItIsMappedAgainFromOutside) {
  ASSERT_TRUE(run_until_drawn());
  window_->port().hide();
  // Whatever was under way before the window was hidden has run its course.
  EXPECT_TRUE(testing::eventually([&] {
    const uint64_t before = window_->frames_drawn();
    for (int i = 0; i < 3; ++i) window_->wait_and_run_frame(shared_);
    return window_->frames_drawn() == before;
  }));
  const uint64_t hidden = window_->frames_drawn();
  for (int i = 0; i < 5; ++i) {
    window_->gui()->repaint()->request_repaint_after(0);
    window_->wait_and_run_frame(shared_);
  }
  EXPECT_EQ(window_->frames_drawn(), hidden) << "a hidden window drew a frame";

  XMapRaised(x_, static_cast<Window>(window_->native_id()));
  XSync(x_, False);
  EXPECT_TRUE(run_until_drawn()) << "the window mapped from outside is not drawn";
  XWindowAttributes attributes{};
  XGetWindowAttributes(x_, static_cast<Window>(window_->native_id()), &attributes);
  EXPECT_EQ(attributes.map_state, IsViewable);
}

// The drawing that reaches a window, as the X server reports it.
class WindowDamage {
 public:
  WindowDamage(Display* display, Window window) : display_(display) {
    int error_base = 0;
    if (XDamageQueryExtension(display, &event_base_, &error_base)) {
      damage_ = XDamageCreate(display, window, XDamageReportRawRectangles);
    }
    XSync(display, False);
  }
  ~WindowDamage() {
    if (damage_ != 0) XDamageDestroy(display_, damage_);
    XSync(display_, False);
  }
  bool ok() const { return damage_ != 0; }
  // The rectangles drawn since the last call.
  std::vector<XRectangle> take() {
    XSync(display_, False);
    std::vector<XRectangle> drawn;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == event_base_ + XDamageNotify) drawn.push_back(reinterpret_cast<XDamageNotifyEvent&>(event).area);
    }
    return drawn;
  }

 private:
  Display* display_;
  int event_base_ = 0;
  Damage damage_ = 0;
};

// Outside a session, the caret blinking in the field being edited puts only its own place on
// the screen, also right after a frame that swapped (which leaves the back buffer undefined);
// the window then looks as a whole redraw does.
TEST_F(MainWindowTest, ABlinkingCaretOutsideASessionRedrawsOnlyItsPlace) {
  ASSERT_TRUE(run_until_drawn());
  std::optional<ImRect> field;
  ASSERT_TRUE(testing::eventually([&] {
    window_->wait_and_run_frame(shared_);
    return (field = item_rect("remote-id-input")).has_value();
  }));
  const Window id = static_cast<Window>(window_->native_id());
  int x = 0;
  int y = 0;
  Window child = 0;
  XTranslateCoordinates(x_, id, DefaultRootWindow(x_), static_cast<int>(field->GetCenter().x),
                        static_cast<int>(field->GetCenter().y), &x, &y, &child);
  XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(x_, 1, True, CurrentTime);
  XTestFakeButtonEvent(x_, 1, False, CurrentTime);
  XSync(x_, False);
  ASSERT_TRUE(testing::eventually([&] {
    window_->wait_and_run_frame(shared_);
    return caret_blink_wait_ms().has_value();
  })) << "the field is not being edited";
  // The pointer leaves the field, whose hover look then settles.
  XTranslateCoordinates(x_, id, DefaultRootWindow(x_), 5, static_cast<int>(field->Max.y) + 60, &x, &y, &child);
  XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
  XSync(x_, False);
  for (int i = 0; i < 5; ++i) window_->wait_and_run_frame(shared_);

  WindowDamage damage(x_, id);
  ASSERT_TRUE(damage.ok());
  const XRectangle around{static_cast<short>(field->Min.x - 3), static_cast<short>(field->Min.y - 3),
                          static_cast<unsigned short>(field->GetWidth() + 6),
                          static_cast<unsigned short>(field->GetHeight() + 6)};
  auto inside = [&](const XRectangle& r) {
    return r.x >= around.x && r.y >= around.y && r.x + r.width <= around.x + around.width &&
           r.y + r.height <= around.y + around.height;
  };
  // Each round: a whole redraw (a swap), the caret's next change, and a whole redraw again that
  // shows the same. The second whole redraw must show the caret as the blink frame did, however
  // long the frames take: a round whose blink showed the caret redraws whole with the blink off
  // (the caret shown), and a round whose blink hid it is run again.
  ImGuiContext& context = *ImGui::GetCurrentContext();
  auto caret_shown = [&] {
    const float time = context.InputTextState.CursorAnim;
    return time <= 0.0f || std::fmod(time, 1.2f) <= 0.8f;
  };
  int same = 0;
  for (int round = 0; round < 12 && same < 2; ++round) {
    ASSERT_TRUE(run_until_redrawn_whole());
    damage.take();
    ASSERT_TRUE(run_until_drawn());
    XSync(glfwGetX11Display(), False);
    const std::vector<XRectangle> drawn = damage.take();
    ASSERT_FALSE(drawn.empty());
    for (const XRectangle& r : drawn) {
      EXPECT_TRUE(inside(r)) << r.x << "," << r.y << " " << r.width << "x" << r.height;
    }
    if (!caret_shown()) continue;
    const std::vector<uint32_t> blinked = screen();
    context.IO.ConfigInputTextCursorBlink = false;
    const bool redrawn = run_until_redrawn_whole();
    context.IO.ConfigInputTextCursorBlink = true;
    ASSERT_TRUE(redrawn);
    EXPECT_EQ(screen(), blinked) << "the caret drawn alone does not look as a whole redraw";
    ++same;
  }
  EXPECT_EQ(same, 2) << "two blinks that showed the caret";
}

// A click whose press comes with no pointer motion before it (the pointer got there while the
// window was busy, and the window system reported no motion) counts where the press was made,
// not where the last motion the window heard of was.
TEST_F(MainWindowTest, AClickWithNoMotionBeforeItCountsWhereTheWindowSystemSaysItWasMade) {
  ASSERT_TRUE(run_until_drawn());
  std::optional<ImRect> field;
  ASSERT_TRUE(testing::eventually([&] {
    window_->wait_and_run_frame(shared_);
    return (field = item_rect("remote-id-input")).has_value();
  }));
  const Window id = static_cast<Window>(window_->native_id());
  // The pointer rests well below the field, and the window has heard of it there.
  int root_x = 0;
  int root_y = 0;
  Window child = 0;
  const int away_y = static_cast<int>(field->Max.y) + 60;
  XTranslateCoordinates(x_, id, DefaultRootWindow(x_), 5, away_y, &root_x, &root_y, &child);
  XTestFakeMotionEvent(x_, -1, root_x, root_y, CurrentTime);
  XSync(x_, False);
  ASSERT_TRUE(testing::eventually([&] {
    window_->wait_and_run_frame(shared_);
    return static_cast<int>(ImGui::GetIO().MousePos.y) == away_y;
  }));
  ASSERT_FALSE(caret_blink_wait_ms().has_value());

  // A press and release on the field arrive with no motion before them.
  const int x = static_cast<int>(field->GetCenter().x);
  const int y = static_cast<int>(field->GetCenter().y);
  XTranslateCoordinates(x_, id, DefaultRootWindow(x_), x, y, &root_x, &root_y, &child);
  for (const bool press : {true, false}) {
    XEvent event{};
    event.xbutton.type = press ? ButtonPress : ButtonRelease;
    event.xbutton.window = id;
    event.xbutton.root = DefaultRootWindow(x_);
    event.xbutton.time = CurrentTime;
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.x_root = root_x;
    event.xbutton.y_root = root_y;
    event.xbutton.state = press ? 0 : Button1Mask;
    event.xbutton.button = Button1;
    event.xbutton.same_screen = True;
    XSendEvent(x_, id, False, press ? ButtonPressMask : ButtonReleaseMask, &event);
  }
  XSync(x_, False);
  EXPECT_TRUE(testing::eventually([&] {
    window_->wait_and_run_frame(shared_);
    return caret_blink_wait_ms().has_value();
  })) << "the click did not reach the field it was made on";
}

}  // namespace
}  // namespace jx::main_window_test
