// The host brings its last picture up to date where it is instead of capturing into a second
// picture: on a real X screen, through drawing, a blanked window, the pointer and size changes,
// the frames it sends are byte for byte those of capturing every picture anew.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media/diff.h"
#include "media/frame_encoder.h"
#include "platform/capture_exclusion.h"
#include "platform/linux/screen_capturer_x11.h"
#include "support/xvfb_test.h"

// X11 headers last: Xlib's macros would hide names of the headers above.
#include "platform/linux/x11_display.h"
#include "support/x_test_client.h"
#define Status int  // as Xlib defines it; x11_headers.h removed it
#include <X11/extensions/Xrandr.h>
#undef Status

namespace jx::host_capture_refresh_test {
namespace {

// Odd sizes: the last tiles are partial; the screen is rewritten in several bands of rows (of
// about 1 MiB each), the last of them partial too.
constexpr int kWidth = 1333;
constexpr int kHeight = 700;

void fill(Display* d, int x, int y, int w, int h, unsigned long rgb) {
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, DefaultRootWindow(d), gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XFreeGC(d, gc);
  XSync(d, False);
}

// Xvfb lets the root shrink only with its output off, and grow back up to its start size.
void resize_root(Display* d, int width, int height) {
  Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  for (int i = 0; i < res->ncrtc; ++i) {
    XRRSetCrtcConfig(d, res, res->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
  }
  XRRFreeScreenResources(res);
  XRRSetScreenSize(d, root, width, height, width / 4, height / 4);
  XSync(d, False);
}

// One way of making the frames of a session: capturing every picture anew, handing the pixels
// no longer read back to the capturer, or bringing the last picture up to date in place
// whenever the capturer and the encoder can.
struct Pipeline {
  std::unique_ptr<ScreenCapturer> capturer;
  FrameEncoder encoder{kCodecJpegTiles};
  bool in_place = false;
  int refreshed = 0;  // pictures brought up to date in place

  std::vector<VideoFrame> next(bool key) {
    if (in_place && encodes_in_place(encoder)) {
      CapturedFrame& picture = *encoder.previous;
      BandDiff changes(picture.width, picture.height, compares_tiles(encoder));
      // Only the changed rows when the encoder looks at no tiles, as the capture loop asks.
      Result<bool> done = capturer->refresh(
          picture,
          [&](ByteView before, ByteView after, uint32_t top, uint32_t count) {
            changes.compare(before, after, top, count);
          },
          !compares_tiles(encoder));
      EXPECT_TRUE(done.ok()) << done.error().text;
      if (done.ok() && *done) {
        ++refreshed;
        return encode_updated_previous(encoder, changes, key);
      }
    }
    Result<CapturedFrame> picture = capturer->capture();
    EXPECT_TRUE(picture.ok()) << picture.error().text;
    if (!picture.ok()) return {};
    std::vector<VideoFrame> frames = encode_video_frame(encoder, std::move(*picture), key);
    if (!encoder.spare_pixels.empty()) capturer->reuse_pixels(std::exchange(encoder.spare_pixels, Bytes{}));
    return frames;
  }
  // What the capture loop does when the viewer draws the pointer from now on.
  void hand_pointer_over() {
    capturer->disable_cursor_drawing();
    encoder.previous.reset();
  }
};

class HostCaptureRefreshTest : public testing::XvfbTest {
 protected:
  HostCaptureRefreshTest() : XvfbTest(kWidth, kHeight) {}
  void set_up_with_server() override {
    auto d = x11::open_display(display());
    ASSERT_TRUE(d.ok());
    client_ = std::move(d).value();
  }
  Pipeline pipeline(uint8_t codec, bool in_place) {
    auto c = create_x11_capturer({display(), true, exclusion_});
    EXPECT_TRUE(c.ok());
    Pipeline p;
    if (c.ok()) p.capturer = std::move(c).value();
    p.encoder.codec = codec;
    p.in_place = in_place;
    return p;
  }
  x11::DisplayPtr client_;
  std::shared_ptr<CaptureExclusion> exclusion_ = std::make_shared<CaptureExclusion>();
};

TEST_F(HostCaptureRefreshTest, FramesMadeInPlaceEqualFramesOfFreshCaptures) {
  Display* d = client_.get();
  testing::define_square_cursor(d);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = 0x00FF00;
  const Window window = XCreateWindow(d, DefaultRootWindow(d), 50, 60, 40, 30, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  exclusion_->register_window(window);
  auto warp = [d](int x, int y) {
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
  };
  struct Step {
    const char* name;
    std::function<void()> draw;
    bool key = false;
    bool hand_pointer_over = false;
  };
  const Step steps[] = {
      {"first picture, with the pointer",
       [&] {
         fill(d, 0, 0, kWidth, kHeight, 0x203040);
         warp(100, 100);
       },
       true},
      {"nothing drawn", [] {}},
      {"the pointer moved", [&] { warp(200, 195); }},
      {"the whole screen under the pointer", [&] { fill(d, 0, 0, kWidth, kHeight, 0x304050); }},
      {"a box under the pointer", [&] { fill(d, 190, 180, 30, 30, 0xFF0000); }},
      {"the pointer handed over", [] {}, true, true},
      {"nothing drawn without the pointer", [] {}},
      {"a box", [&] { fill(d, 10, 10, 20, 20, 0xFFFFFF); }},
      {"the same box again: drawn, but no pixel changed", [&] { fill(d, 10, 10, 20, 20, 0xFFFFFF); }},
      {"the box moved",
       [&] {
         fill(d, 10, 10, 20, 20, 0x203040);
         fill(d, 14, 12, 20, 20, 0xFFFFFF);
       }},
      {"a tall box across bands of rows", [&] { fill(d, 101, 150, 7, 300, 0x00FFFF); }},
      {"the last row and column",
       [&] {
         fill(d, 0, kHeight - 1, kWidth, 1, 0x112233);
         fill(d, kWidth - 1, 0, 1, kHeight, 0x445566);
       }},
      {"scattered dots",
       [&] {
         for (int i = 0; i < 12; ++i) fill(d, (i * 37) % kWidth, (i * 53) % kHeight, 1, 1, 0x0A0B0C * i);
       }},
      {"a window shown",
       [&] {
         XMapWindow(d, window);
         XSync(d, False);
       }},
      {"the window blanked, nothing drawn", [&] { exclusion_->set_enabled(true); }},
      {"the whole screen around the blanked window", [&] { fill(d, 0, 0, kWidth, kHeight, 0x405060); }},
      {"rows drawn across the screen, half of them in the colour they had",
       [&] {
         fill(d, 0, 200, kWidth, 40, 0x405060);
         fill(d, 0, 240, kWidth, 40, 0x8090A0);
       }},
      {"the blanked window moved",
       [&] {
         XMoveWindow(d, window, 120, 150);
         XSync(d, False);
       }},
      {"the window shown again", [&] { exclusion_->set_enabled(false); }},
      {"most of the screen", [&] { fill(d, 1, 1, kWidth - 2, kHeight - 2, 0x0F0F0F); }},
      {"a key frame asked for", [] {}, true},
      {"a smaller screen",
       [&] {
         resize_root(d, 640, 480);
         fill(d, 0, 0, 640, 480, 0x808080);
         fill(d, 30, 30, 5, 5, 0xFF00FF);
       }},
      {"a box on the smaller screen", [&] { fill(d, 600, 400, 9, 9, 0x00FF00); }},
      {"the screen grown back",
       [&] {
         resize_root(d, kWidth, kHeight);
         fill(d, 0, 0, kWidth, kHeight, 0x010203);
       }},
      {"a box on the grown screen", [&] { fill(d, 1300, 680, 20, 20, 0xABCDEF); }},
  };
  for (uint8_t codec : {kCodecJpegTiles, kCodecH264}) {
    SCOPED_TRACE(codec == kCodecH264 ? "H.264" : "JPEG");
    resize_root(d, kWidth, kHeight);
    XUnmapWindow(d, window);
    XMoveWindow(d, window, 50, 60);
    XSync(d, False);
    Pipeline fresh = pipeline(codec, false);
    Pipeline in_place = pipeline(codec, true);
    ASSERT_NE(fresh.capturer, nullptr);
    ASSERT_NE(in_place.capturer, nullptr);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      step.draw();
      if (step.hand_pointer_over) {
        fresh.hand_pointer_over();
        in_place.hand_pointer_over();
      }
      const std::vector<VideoFrame> want = fresh.next(step.key);
      const std::vector<VideoFrame> got = in_place.next(step.key);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "frame " << i;
      ASSERT_EQ(in_place.encoder.previous.has_value(), fresh.encoder.previous.has_value());
      if (in_place.encoder.previous) {
        EXPECT_TRUE(in_place.encoder.previous->rgba == fresh.encoder.previous->rgba);
      }
    }
    // All but the pictures after no picture or a size change were made in place.
    EXPECT_GE(in_place.refreshed, static_cast<int>(std::size(steps)) - 5);
  }
  exclusion_->unregister_window(window);
  XDestroyWindow(d, window);
  XSync(d, False);
}

}  // namespace
}  // namespace jx::host_capture_refresh_test
