#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/capture_exclusion.h"
#include "platform/linux/screen_capturer_x11.h"
#include "platform/linux/x11_display.h"
#include "platform/screen_capturer.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "support/x_test_client.h"
#include "support/xvfb_test.h"

#define Status int  // as Xlib defines it; x11_headers.h removed it
#include <X11/extensions/Xrandr.h>
#undef Status

namespace jx::screen_capture_test {
namespace {

using testing::XvfbTest;

struct Pixel {
  uint8_t r, g, b, a;
  bool operator==(const Pixel&) const = default;
};

Pixel pixel_at(const CapturedFrame& f, uint32_t x, uint32_t y) {
  const uint8_t* p = f.rgba.data() + (static_cast<size_t>(y) * f.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

void fill_root(Display* d, int x, int y, int w, int h, unsigned long rgb) {
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, DefaultRootWindow(d), gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XFreeGC(d, gc);
  XSync(d, False);
}

// An unmapped window of one colour in `parent` that no window manager moves.
Window plain_window(Display* d, Window parent, int x, int y, int width, int height, unsigned long rgb) {
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = rgb;
  return XCreateWindow(d, parent, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, CopyFromParent,
                       InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
}

// A mapped green window at (50, 60) of 100 × 80 that no window manager moves.
Window green_window(Display* d) {
  Window w = plain_window(d, DefaultRootWindow(d), 50, 60, 100, 80, 0x00FF00);
  XMapWindow(d, w);
  XSync(d, False);
  return w;
}

class ScreenCaptureTest : public XvfbTest {
 protected:
  void set_up_with_server() override {
    auto d = x11::open_display(display());
    ASSERT_TRUE(d.ok());
    client_ = std::move(d).value();
  }
  std::unique_ptr<ScreenCapturer> capturer(bool shm) {
    auto c = create_x11_capturer({display(), shm, exclusion_});
    EXPECT_TRUE(c.ok());
    return c.ok() ? std::move(c).value() : nullptr;
  }
  // A capturer through shared memory that blanks `own` and draws no pointer.
  std::unique_ptr<ScreenCapturer> capturer_blanking(Window own) {
    exclusion_->register_window(own);
    exclusion_->set_enabled(true);
    auto c = capturer(true);
    if (c != nullptr) c->disable_cursor_drawing();
    return c;
  }
  x11::DisplayPtr client_;
  std::shared_ptr<CaptureExclusion> exclusion_ = std::make_shared<CaptureExclusion>();
};

TEST_F(ScreenCaptureTest, FindsDrawnColoursAtTheirPixelsWithAndWithoutSharedMemory) {
  fill_root(client_.get(), 0, 0, 640, 480, 0x000000);
  fill_root(client_.get(), 10, 20, 30, 40, 0xFF0000);
  fill_root(client_.get(), 600, 470, 40, 10, 0x123456);
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "shm" : "plain");
    auto c = capturer(shm);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name(), shm ? "X11 SHM" : "X11");
    EXPECT_EQ(c->screen_size(), (ScreenSize{640, 480}));
    ASSERT_TRUE(c->disable_cursor_drawing());
    auto frame = c->capture();
    ASSERT_TRUE(frame.ok()) << frame.error().text;
    ASSERT_EQ(frame->width, 640u);
    ASSERT_EQ(frame->height, 480u);
    ASSERT_EQ(frame->rgba.size(), 640u * 480u * 4u);
    const struct {
      uint32_t x, y;
      Pixel want;
    } cases[] = {
        {10, 20, {255, 0, 0, 255}},     {39, 59, {255, 0, 0, 255}},       {40, 60, {0, 0, 0, 255}},
        {9, 20, {0, 0, 0, 255}},        {600, 470, {0x12, 0x34, 0x56, 255}}, {639, 479, {0x12, 0x34, 0x56, 255}},
        {599, 479, {0, 0, 0, 255}},
    };
    for (const auto& k : cases) EXPECT_EQ(pixel_at(*frame, k.x, k.y), k.want) << k.x << "," << k.y;
  }
}

// Changes the root window's size the way a display change does (Xvfb lets it shrink only
// with its one output switched off, and grow back up to its start size).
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

// Read through shared memory, with every row its own colour, the picture equals the plain one
// byte for byte: whole, and when only what was drawn since a handed-back picture is read again.
TEST_F(ScreenCaptureTest, SharedMemoryPicturesEqualPlainOnesRowForRow) {
  Display* d = client_.get();
  resize_root(d, 640, 480);
  for (int y = 0; y < 480; ++y) fill_root(d, 0, y, 640, 1, 0x010000u * (y & 0xFF) + 0x0100u * (y >> 8) + 0x40u);
  auto shm = capturer(true);
  auto plain = capturer(false);
  ASSERT_NE(shm, nullptr);
  ASSERT_NE(plain, nullptr);
  shm->disable_cursor_drawing();
  plain->disable_cursor_drawing();
  auto first = shm->capture();
  auto want = plain->capture();
  ASSERT_TRUE(first.ok() && want.ok());
  EXPECT_TRUE(first->rgba == want->rgba);

  shm->reuse_pixels(std::move(first->rgba));
  fill_root(d, 0, 0, 1, 480, 0xFFFFFF);       // the first column, every row
  fill_root(d, 630, 100, 10, 380, 0x00FF00);  // down to the last row
  auto again = shm->capture();
  want = plain->capture();
  ASSERT_TRUE(again.ok() && want.ok());
  EXPECT_TRUE(again->rgba == want->rgba);
  EXPECT_EQ(pixel_at(*again, 639, 479), (Pixel{0, 255, 0, 255}));
}

TEST_F(ScreenCaptureTest, DrawsThePointerAtItsPositionUntilAskedToStop) {
  fill_root(client_.get(), 0, 0, 640, 480, 0x000000);
  testing::define_square_cursor(client_.get());
  XWarpPointer(client_.get(), None, DefaultRootWindow(client_.get()), 0, 0, 0, 0, 100, 200);
  XSync(client_.get(), False);

  auto c = capturer(true);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->draws_cursor());
  auto with = c->capture();
  ASSERT_TRUE(with.ok());
  // Top-left of the image is (100 - 2, 200 - 3); its two left columns are transparent.
  EXPECT_EQ(pixel_at(*with, 100, 197), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(pixel_at(*with, 105, 204), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(pixel_at(*with, 99, 200), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(pixel_at(*with, 106, 200), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(pixel_at(*with, 100, 196), (Pixel{0, 0, 0, 255}));

  EXPECT_TRUE(c->disable_cursor_drawing());
  EXPECT_FALSE(c->draws_cursor());
  auto without = c->capture();
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(pixel_at(*without, 100, 197), (Pixel{0, 0, 0, 255}));
}

TEST_F(ScreenCaptureTest, FollowsScreenSizeChangesWithoutBeingRecreated) {
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "shm" : "plain");
    auto c = capturer(shm);
    ASSERT_NE(c, nullptr);
    c->disable_cursor_drawing();
    const ScreenSize sizes[] = {{640, 480}, {320, 240}, {200, 150}, {640, 480}};
    for (const ScreenSize& size : sizes) {
      resize_root(client_.get(), size.width, size.height);
      fill_root(client_.get(), 0, 0, size.width, size.height, 0x000000);
      fill_root(client_.get(), size.width - 1, size.height - 1, 1, 1, 0x0000FF);
      EXPECT_EQ(c->screen_size(), size);
      auto frame = c->capture();
      ASSERT_TRUE(frame.ok()) << frame.error().text;
      ASSERT_EQ(frame->width, static_cast<uint32_t>(size.width));
      ASSERT_EQ(frame->height, static_cast<uint32_t>(size.height));
      ASSERT_EQ(frame->rgba.size(), static_cast<size_t>(size.width) * size.height * 4);
      EXPECT_EQ(pixel_at(*frame, size.width - 1, size.height - 1), (Pixel{0, 0, 255, 255}));
    }
  }
}

// The pixels handed back after a capture are reused by the next capture of the same size; once
// the screen became smaller they are let go instead of keeping the larger screen's memory.
TEST_F(ScreenCaptureTest, ReusesHandedBackPixelsButNotALargerScreensMemory) {
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "shm" : "plain");
    resize_root(client_.get(), 640, 480);
    auto c = capturer(shm);
    ASSERT_NE(c, nullptr);
    c->disable_cursor_drawing();
    auto first = c->capture();
    ASSERT_TRUE(first.ok()) << first.error().text;
    const uint8_t* lent = first->rgba.data();
    c->reuse_pixels(std::move(first->rgba));
    auto same = c->capture();
    ASSERT_TRUE(same.ok()) << same.error().text;
    EXPECT_EQ(same->rgba.data(), lent);

    c->reuse_pixels(std::move(same->rgba));
    resize_root(client_.get(), 320, 240);
    auto smaller = c->capture();
    ASSERT_TRUE(smaller.ok()) << smaller.error().text;
    ASSERT_EQ(smaller->rgba.size(), 320u * 240u * 4u);
    EXPECT_EQ(smaller->rgba.capacity(), smaller->rgba.size());
  }
}

// Pixels handed back are brought up to date by fetching only what was drawn since their
// picture: every picture equals a whole capture of the same screen, whichever earlier picture's
// pixels it started from (the last, an older one, one too old to know what changed since, or
// pixels of no picture of this capturer), at the screen's edges, on an odd-sized screen, with
// more drawn places than are fetched one by one, and where a blanked window was.
TEST_F(ScreenCaptureTest, PicturesFromHandedBackPixelsEqualWholeCaptures) {
  Display* d = client_.get();
  const int w = 321, h = 203;
  constexpr int kNothing = -1, kForeign = -2;  // pixels lent: none, or none of a picture
  struct Fill {
    int x, y, width, height;
    unsigned long rgb;
  };
  struct Step {
    const char* name;
    std::vector<Fill> fills;
    int lent;  // the picture (by step) whose pixels are handed back before this capture
    bool exclude = false;
  };
  std::vector<Fill> dots;  // more places than the damage is kept as, scattered
  for (int i = 0; i < 40; ++i) dots.push_back({(i * 37) % w, (i * 53) % h, 1, 1, 0x010203u * static_cast<unsigned>(i)});
  const Step steps[] = {
      {"first picture", {{0, 0, w, h, 0x102030}}, kNothing},
      {"nothing drawn", {}, kNothing},
      {"corners, on the second last", {{0, 0, 1, 1, 0xFF0000}, {w - 1, h - 1, 1, 1, 0x00FF00}, {w - 1, 0, 1, 1, 0x0000FF}}, 0},
      {"bottom row", {{0, h - 1, w, 1, 0xABCDEF}}, kNothing},
      {"last column and a box, on the second last", {{w - 1, 0, 1, h, 0x445566}, {100, 50, 17, 9, 0xFFFFFF}}, 2},
      {"scattered dots, on the last", dots, 4},
      {"the window blanked, on the third last", {}, 3, true},
      {"the window shown again, on the picture that blanked it", {{160, 70, 5, 5, 0x778899}}, 6},
      {"pixels of no picture", {{5, 5, 3, 3, 0x123456}}, kForeign},
      {"an odd box, on the fourth last", {{33, 17, 13, 7, 0x00FFFF}}, 5},
      {"nothing drawn, on the last", {}, 9},
      {"a picture too old to know what changed since", {{200, 100, 2, 3, 0xFF00FF}}, 1},
      {"most of the screen", {{1, 1, w - 2, h - 2, 0x0F0F0F}}, 10},
  };
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "shm" : "plain");
    resize_root(d, w, h);
    Window window = green_window(d);
    exclusion_->register_window(window);
    auto c = capturer(shm);
    auto whole = capturer(shm);  // never given pixels back: every picture is captured whole
    ASSERT_NE(c, nullptr);
    ASSERT_NE(whole, nullptr);
    c->disable_cursor_drawing();
    whole->disable_cursor_drawing();
    std::vector<Bytes> pictures;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      for (const Fill& f : step.fills) fill_root(d, f.x, f.y, f.width, f.height, f.rgb);
      exclusion_->set_enabled(step.exclude);
      if (step.lent == kForeign) c->reuse_pixels(Bytes(size_t{w} * h * 4, 0x5A));
      if (step.lent >= 0) {
        ASSERT_FALSE(pictures.at(step.lent).empty()) << "each picture's pixels are lent once";
        c->reuse_pixels(std::move(pictures[step.lent]));
      }
      auto got = c->capture();
      auto want = whole->capture();
      ASSERT_TRUE(got.ok() && want.ok());
      ASSERT_EQ(got->rgba.size(), want->rgba.size());
      size_t first_wrong = 0;
      while (first_wrong < got->rgba.size() && got->rgba[first_wrong] == want->rgba[first_wrong]) ++first_wrong;
      EXPECT_EQ(first_wrong, got->rgba.size())
          << "first wrong pixel " << first_wrong / 4 % w << "," << first_wrong / 4 / w;
      // The last column's pixels are converted one at a time, the others eight at a time.
      for (const Fill& f : step.fills) {
        const Pixel colour{static_cast<uint8_t>(f.rgb >> 16), static_cast<uint8_t>(f.rgb >> 8),
                           static_cast<uint8_t>(f.rgb), 255};
        const int x = f.x + f.width - 1, y = f.y + f.height - 1;
        if (f.width * f.height > 1) {
          EXPECT_EQ(pixel_at(*got, x, y), colour) << x << "," << y;
        }
      }
      pictures.push_back(std::move(got->rgba));
    }
    exclusion_->unregister_window(window);
    XDestroyWindow(d, window);
    XSync(d, False);
  }
}

TEST_F(ScreenCaptureTest, BlanksOwnWindowsOnlyWhileExclusionIsOn) {
  Display* d = client_.get();
  fill_root(d, 0, 0, 640, 480, 0x000000);
  Window w = green_window(d);
  exclusion_->register_window(w);
  exclusion_->register_window(0x7FFFFFF);  // a window that does not exist is passed over

  auto c = capturer(true);
  ASSERT_NE(c, nullptr);
  c->disable_cursor_drawing();
  struct Step {
    bool exclude;
    Pixel inside;
  } steps[] = {{false, {0, 255, 0, 255}}, {true, {0, 0, 0, 255}}, {false, {0, 255, 0, 255}}};
  for (const Step& s : steps) {
    exclusion_->set_enabled(s.exclude);
    auto frame = c->capture();
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(pixel_at(*frame, 50, 60), s.inside) << s.exclude;
    EXPECT_EQ(pixel_at(*frame, 149, 139), s.inside) << s.exclude;
    EXPECT_EQ(pixel_at(*frame, 150, 140), (Pixel{0, 0, 0, 255}));
  }
  // A hidden window is not blanked: its pixels are the screen's.
  XUnmapWindow(d, w);
  fill_root(d, 50, 60, 10, 10, 0x0000FF);
  exclusion_->set_enabled(true);
  auto frame = c->capture();
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(pixel_at(*frame, 50, 60), (Pixel{0, 0, 255, 255}));
  // Unregistered windows are no longer blanked.
  XMapWindow(d, w);
  XSync(d, False);
  exclusion_->unregister_window(w);
  frame = c->capture();
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(pixel_at(*frame, 50, 60), (Pixel{0, 255, 0, 255}));
}

// Only the seen parts of the program's window are blanked: a window stacked above it (a helper's
// window opened over the program's) keeps its pixels where it covers the program's window, and
// a window stacked below it is blanked over.
TEST_F(ScreenCaptureTest, BlanksOnlyTheSeenPartsOfOwnWindows) {
  Display* d = client_.get();
  fill_root(d, 0, 0, 640, 480, 0x000000);
  auto mapped_window = [d](int x, int y, int width, int height, unsigned long rgb) {
    Window w = plain_window(d, DefaultRootWindow(d), x, y, width, height, rgb);
    XMapWindow(d, w);
    XSync(d, False);
    return w;
  };
  const Window below = mapped_window(20, 20, 60, 60, 0x0000FF);  // blue, under the program's window
  const Window own = green_window(d);                            // (50, 60) 100 × 80
  const Window above = mapped_window(100, 100, 100, 100, 0xFF0000);  // red, over its lower right part
  auto c = capturer_blanking(own);
  ASSERT_NE(c, nullptr);
  auto frame = c->capture();
  ASSERT_TRUE(frame.ok());
  const Pixel black{0, 0, 0, 255}, red{255, 0, 0, 255}, blue{0, 0, 255, 255};
  const struct {
    uint32_t x, y;
    Pixel expected;
  } points[] = {
      {50, 60, black},    // the program's window, seen
      {99, 139, black},   // left of the window above
      {149, 99, black},   // over the window above
      {100, 100, red},    // the window above, where it covers the program's
      {149, 139, red},
      {160, 150, red},    // the window above, beyond the program's
      {30, 30, blue},     // the window below, where nothing covers it
      {60, 70, black},    // the window below, under the program's
  };
  for (const auto& p : points) EXPECT_EQ(pixel_at(*frame, p.x, p.y), p.expected) << p.x << "," << p.y;
  // Raised above the red window, the program's window is blanked whole again.
  XRaiseWindow(d, own);
  XSync(d, False);
  frame = c->capture();
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(pixel_at(*frame, 149, 139), black);
  EXPECT_EQ(pixel_at(*frame, 160, 150), red);
  XDestroyWindow(d, above);
  XDestroyWindow(d, below);
  XDestroyWindow(d, own);
  XSync(d, False);
}

// The capturer tells a still screen from a changed one without copying it: after a capture
// nothing changed until another client draws (on the root window or in a window of its own),
// maps a window, or a blanked window moves; the pointer drawn into the pictures and a failed
// or missing capture make it unsure, which counts as changed.
TEST_F(ScreenCaptureTest, KnowsWhenTheScreenIsStillTheLastCapture) {
  Display* d = client_.get();
  fill_root(d, 0, 0, 640, 480, 0x000000);
  Window w = green_window(d);

  auto c = capturer(true);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->unchanged_since_last_capture()) << "nothing captured yet";
  ASSERT_TRUE(c->capture().ok());
  EXPECT_FALSE(c->unchanged_since_last_capture()) << "the pointer is drawn into the pictures";
  ASSERT_TRUE(c->disable_cursor_drawing());
  ASSERT_TRUE(c->capture().ok());
  EXPECT_TRUE(c->unchanged_since_last_capture());
  EXPECT_TRUE(c->unchanged_since_last_capture()) << "asking changes nothing";

  struct Change {
    const char* name;
    std::function<void()> make;
  };
  GC gc = XCreateGC(d, w, 0, nullptr);
  const Change changes[] = {
      {"drawn on the root window", [&] { fill_root(d, 300, 300, 4, 4, 0xFF0000); }},
      {"drawn in a window",
       [&] {
         XSetForeground(d, gc, 0x0000FF);
         XFillRectangle(d, w, gc, 1, 1, 2, 2);
         XSync(d, False);
       }},
      {"a window unmapped",
       [&] {
         XUnmapWindow(d, w);
         XSync(d, False);
       }},
      {"a window mapped",
       [&] {
         XMapWindow(d, w);
         XSync(d, False);
       }},
      {"a blanked window's exclusion switched on",
       [&] {
         exclusion_->register_window(w);
         exclusion_->set_enabled(true);
       }},
      // The blanked place follows the window: the picture changes though nothing else drew.
      {"a blanked window moved",
       [&] {
         XMoveWindow(d, w, 200, 150);
         XSync(d, False);
       }},
      {"a blanked window resized",
       [&] {
         XResizeWindow(d, w, 40, 30);
         XSync(d, False);
       }},
      {"a blanked window unmapped",
       [&] {
         XUnmapWindow(d, w);
         XSync(d, False);
       }},
      {"a blanked window mapped",
       [&] {
         XMapWindow(d, w);
         XSync(d, False);
       }},
      {"exclusion switched off",
       [&] { exclusion_->set_enabled(false); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.make();
    EXPECT_FALSE(c->unchanged_since_last_capture());
    ASSERT_TRUE(c->capture().ok());
    EXPECT_TRUE(c->unchanged_since_last_capture());
  }
  XFreeGC(d, gc);
}

// The capture loop waits on the capturer while a still screen holds its slot open: the wait
// ends when another client draws, and runs out while nothing is drawn.
TEST_F(ScreenCaptureTest, WaitForDrawingEndsWhenSomethingIsDrawn) {
  Display* d = client_.get();
  fill_root(d, 0, 0, 640, 480, 0x000000);
  auto c = capturer(true);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->disable_cursor_drawing());
  ASSERT_TRUE(c->capture().ok());
  ASSERT_TRUE(c->unchanged_since_last_capture());
  EXPECT_FALSE(c->wait_for_drawing(20, nullptr)) << "nothing was drawn";

  fill_root(d, 10, 10, 4, 4, 0x00FF00);
  EXPECT_TRUE(c->wait_for_drawing(testing::kGenerousWaitMs, nullptr));
  EXPECT_FALSE(c->unchanged_since_last_capture());
  ASSERT_TRUE(c->capture().ok());
  EXPECT_TRUE(c->unchanged_since_last_capture());
}

// The rows a refresh showed as rewritten and the pixels that differ in them.
struct ShownChange {
  std::vector<bool> rows;          // by row: shown
  std::vector<PixelRect> changed;  // one rectangle per changed run of pixels within a row
};

// Draws on a still screen and refreshes the last picture: the rows shown as rewritten are
// exactly those drawn on, even when the drawings lie far apart (the rows between them are not
// shown), and what differs in them is exactly what was drawn. Asked for the changed rows alone,
// the refresh shows the rows it read whole only where they changed, without their old pixels,
// and leaves the same picture.
TEST_F(ScreenCaptureTest, RefreshShowsOnlyTheRowsDrawnOn) {
  Display* d = client_.get();
  const int w = 640, h = 480;
  const unsigned long background = 0x204060;
  struct Fill {
    int x, y, width, height;
    unsigned long rgb = 0xF0C010;
  };
  struct Case {
    const char* name;
    std::vector<Fill> fills;
  } cases[] = {
      {"a 96 x 96 box", {{200, 150, 96, 96}}},
      {"a box at the bottom right corner", {{w - 96, h - 96, 96, 96}}},
      {"two boxes at opposite corners", {{0, 0, 16, 16}, {w - 16, h - 16, 16, 16}}},
      {"one row", {{0, 300, w, 1}}},
      {"the whole screen", {{0, 0, w, h}}},
      {"rows across the screen, half of them in the colour they had", {{0, 100, w, 40, background}, {0, 140, w, 40}}},
      {"a box beside rows in the colour they had", {{0, 100, w, 40, background}, {300, 120, 8, 8}}},
  };
  for (const bool changed_rows_only : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (changed_rows_only ? ", changed rows only" : ""));
      fill_root(d, 0, 0, w, h, background);
      auto c = capturer(true);
      ASSERT_NE(c, nullptr);
      c->disable_cursor_drawing();
      auto picture = c->capture();
      ASSERT_TRUE(picture.ok()) << picture.error().text;
      const Bytes old = picture->rgba;
      for (const Fill& f : k.fills) fill_root(d, f.x, f.y, f.width, f.height, f.rgb);
      ShownChange shown{std::vector<bool>(h, false), {}};
      auto show = [&](ByteView before, ByteView after, uint32_t top, uint32_t count) {
        ASSERT_EQ(after.size(), size_t{count} * w * 4);
        if (before.empty()) {
          // Every row shown this way changed; what was there is in the copy.
          ASSERT_TRUE(changed_rows_only);
          before = ByteView(old.data() + size_t{top} * w * 4, after.size());
          for (uint32_t row = 0; row < count; ++row) {
            EXPECT_FALSE(std::equal(before.begin() + size_t{row} * w * 4, before.begin() + size_t{row + 1} * w * 4,
                                    after.begin() + size_t{row} * w * 4))
                << "row " << top + row << " shown as changed";
          }
        }
        ASSERT_EQ(before.size(), after.size());
        for (uint32_t row = 0; row < count; ++row) {
          ASSERT_FALSE(shown.rows.at(top + row)) << "row " << top + row << " shown twice";
          shown.rows.at(top + row) = true;
          auto unchanged = [&](int x) {
            const size_t at = (size_t{row} * w + x) * 4;
            return std::equal(before.begin() + at, before.begin() + at + 4, after.begin() + at);
          };
          for (int x = 0; x < w;) {
            if (unchanged(x)) {
              ++x;
              continue;
            }
            const int first = x;
            while (x < w && !unchanged(x)) ++x;
            shown.changed.push_back({first, static_cast<int32_t>(top + row), x - first, 1});
          }
        }
      };
      auto done = c->refresh(*picture, show, changed_rows_only);
      ASSERT_TRUE(done.ok()) << done.error().text;
      ASSERT_TRUE(*done);
      // Rows drawn on, and the pixels a drawing changed, in order.
      std::vector<bool> drawn_rows(h, false);
      std::vector<PixelRect> drawn;
      for (const Fill& f : k.fills) {
        for (int y = f.y; y < f.y + f.height; ++y) {
          drawn_rows[y] = true;
          if (f.rgb != background) drawn.push_back({f.x, y, f.width, 1});
        }
      }
      auto by_place = [](const PixelRect& a, const PixelRect& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); };
      std::sort(drawn.begin(), drawn.end(), by_place);
      std::sort(shown.changed.begin(), shown.changed.end(), by_place);
      EXPECT_TRUE(shown.changed == drawn);
      for (int row = 0; row < h; ++row) {
        if (!drawn_rows[row]) {
          EXPECT_FALSE(shown.rows[row]) << "row " << row << " was not drawn on";
        }
      }
      if (!changed_rows_only) {
        EXPECT_TRUE(shown.rows == drawn_rows);
      } else if (k.fills.size() == 2 && k.fills[1].width == w) {
        // Read whole: the rows drawn in their own colour are not shown.
        for (int row = 100; row < 140; ++row) EXPECT_FALSE(shown.rows[row]) << "row " << row;
      }
      auto again = c->capture();
      ASSERT_TRUE(again.ok()) << again.error().text;
      EXPECT_TRUE(again->rgba == picture->rgba) << "the refreshed picture is the screen";
    }
  }
}

// Drawing inside the program's own blanked window (a caret blinking in it) brings in only the
// rows drawn on, which stay blank; the rest of the window is not read and shown again. Drawing
// beside it shows as ever.
TEST_F(ScreenCaptureTest, RefreshOfDrawingInsideAnOwnWindowShowsOnlyItsRows) {
  Display* d = client_.get();
  fill_root(d, 0, 0, 640, 480, 0x000000);
  Window window = green_window(d);  // (50, 60), 100 x 80
  auto c = capturer_blanking(window);
  ASSERT_NE(c, nullptr);
  auto picture = c->capture();
  ASSERT_TRUE(picture.ok()) << picture.error().text;

  GC gc = XCreateGC(d, window, 0, nullptr);
  XSetForeground(d, gc, 0xFF0000);
  XFillRectangle(d, window, gc, 10, 20, 2, 12);  // a caret at (60, 80) on the screen
  XFreeGC(d, gc);
  fill_root(d, 300, 200, 8, 4, 0x0000FF);
  std::vector<bool> shown(480, false);
  auto done = c->refresh(*picture, [&](ByteView, ByteView, uint32_t top, uint32_t count) {
    for (uint32_t row = top; row < top + count; ++row) shown.at(row) = true;
  });
  ASSERT_TRUE(done.ok()) << done.error().text;
  ASSERT_TRUE(*done);
  for (int row = 0; row < 480; ++row) {
    const bool drawn = (row >= 80 && row < 92) || (row >= 200 && row < 204);
    EXPECT_EQ(shown[row], drawn) << "row " << row;
  }
  EXPECT_EQ(pixel_at(*picture, 60, 80), (Pixel{0, 0, 0, 255})) << "the caret stays blank";
  EXPECT_EQ(pixel_at(*picture, 300, 200), (Pixel{0, 0, 255, 255}));
  exclusion_->unregister_window(window);
  XDestroyWindow(d, window);
  XSync(d, False);
}

// A window of the screen as the test expects to see it: its place and colour, or the program's
// own window, which is blanked wherever it shows.
struct Layer {
  PixelRect at;
  Pixel colour;
  bool own = false;
};

// Where the picture differs from a screen of `background` under `layers` (bottom first), the
// program's window blanked where nothing covers it; empty when it does not.
std::string differences(const CapturedFrame& picture, Pixel background, const std::vector<Layer>& layers) {
  int wrong = 0;
  std::string first;
  for (uint32_t y = 0; y < picture.height; ++y) {
    for (uint32_t x = 0; x < picture.width; ++x) {
      Pixel expected = background;
      for (const Layer& layer : layers) {
        if (x >= uint32_t(layer.at.x) && x < uint32_t(layer.at.right()) && y >= uint32_t(layer.at.y) &&
            y < uint32_t(layer.at.bottom())) {
          expected = layer.own ? Pixel{0, 0, 0, 255} : layer.colour;
        }
      }
      const Pixel got = pixel_at(picture, x, y);
      if (got == expected) continue;
      if (wrong++ == 0) {
        first = std::to_string(x) + "," + std::to_string(y) + " is " + std::to_string(got.r) + "/" +
                std::to_string(got.g) + "/" + std::to_string(got.b) + ", not " + std::to_string(expected.r) + "/" +
                std::to_string(expected.g) + "/" + std::to_string(expected.b);
      }
    }
  }
  return wrong == 0 ? std::string() : std::to_string(wrong) + " pixels differ, first " + first;
}

// The program's window is blanked exactly where it shows at each picture, while windows change
// between pictures: it moves, changes size, hides and shows again, another window opens over it,
// goes under it and back over it, moves away, and a window manager's frame takes it in and moves
// (the frame, a window inside the frame holding it, and the window itself inside them). Each
// picture is taken anew and, in a second round, brought up to date in place.
TEST_F(ScreenCaptureTest, BlanksOwnWindowsWhereTheyShowAfterWindowsChange) {
  Display* d = client_.get();
  const Pixel background{0x20, 0x40, 0x60, 255}, red{255, 0, 0, 255}, grey{0x80, 0x80, 0x80, 255},
      blue{0, 0, 255, 255};
  auto done = [d] { XSync(d, False); };
  struct Step {
    const char* name;
    std::function<void(Window own, Window other, Window frame, Window inner)> make;
    std::vector<Layer> expected;  // bottom first
  };
  const std::vector<Step> steps = {
      {"the window moved", [&](Window own, Window, Window, Window) { XMoveWindow(d, own, 70, 90); },
       {{{70, 90, 100, 80}, {}, true}}},
      {"the window resized", [&](Window own, Window, Window, Window) { XResizeWindow(d, own, 140, 100); },
       {{{70, 90, 140, 100}, {}, true}}},
      {"the window unmapped", [&](Window own, Window, Window, Window) { XUnmapWindow(d, own); }, {}},
      {"the window mapped again", [&](Window own, Window, Window, Window) { XMapWindow(d, own); },
       {{{70, 90, 140, 100}, {}, true}}},
      {"another window mapped over it", [&](Window, Window other, Window, Window) { XMapRaised(d, other); },
       {{{70, 90, 140, 100}, {}, true}, {{100, 100, 120, 60}, red}}},
      {"the other window lowered under it", [&](Window, Window other, Window, Window) { XLowerWindow(d, other); },
       {{{100, 100, 120, 60}, red}, {{70, 90, 140, 100}, {}, true}}},
      {"the other window raised over it", [&](Window, Window other, Window, Window) { XRaiseWindow(d, other); },
       {{{70, 90, 140, 100}, {}, true}, {{100, 100, 120, 60}, red}}},
      {"the other window moved away", [&](Window, Window other, Window, Window) { XMoveWindow(d, other, 20, 380); },
       {{{70, 90, 140, 100}, {}, true}, {{20, 380, 120, 60}, red}}},
      {"the window taken into a frame",
       [&](Window own, Window, Window frame, Window inner) {
         XMapRaised(d, frame);
         XReparentWindow(d, own, inner, 10, 10);
       },
       {{{20, 380, 120, 60}, red},
        {{300, 200, 200, 160}, grey},
        {{320, 220, 160, 120}, blue},
        {{330, 230, 140, 100}, {}, true}}},
      {"the frame moved", [&](Window, Window, Window frame, Window) { XMoveWindow(d, frame, 250, 150); },
       {{{20, 380, 120, 60}, red},
        {{250, 150, 200, 160}, grey},
        {{270, 170, 160, 120}, blue},
        {{280, 180, 140, 100}, {}, true}}},
      {"the window holding it moved inside the frame",
       [&](Window, Window, Window, Window inner) { XMoveWindow(d, inner, 30, 30); },
       {{{20, 380, 120, 60}, red},
        {{250, 150, 200, 160}, grey},
        {{280, 180, 160, 120}, blue},
        {{290, 190, 140, 100}, {}, true}}},
      {"the window moved inside its frame", [&](Window own, Window, Window, Window) { XMoveWindow(d, own, 5, 5); },
       {{{20, 380, 120, 60}, red},
        {{250, 150, 200, 160}, grey},
        {{280, 180, 160, 120}, blue},
        {{285, 185, 140, 100}, {}, true}}},
      {"the other window moved and raised over the frame",
       [&](Window, Window other, Window, Window) {
         XMoveWindow(d, other, 260, 160);
         XRaiseWindow(d, other);
       },
       {{{250, 150, 200, 160}, grey},
        {{280, 180, 160, 120}, blue},
        {{285, 185, 140, 100}, {}, true},
        {{260, 160, 120, 60}, red}}},
  };
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "brought up to date in place" : "taken anew");
    // The server paints what a window uncovers in the root's background colour.
    XSetWindowBackground(d, DefaultRootWindow(d), 0x204060);
    XClearWindow(d, DefaultRootWindow(d));
    const Window own = green_window(d);  // (50, 60), 100 x 80
    const Window other = plain_window(d, DefaultRootWindow(d), 100, 100, 120, 60, 0xFF0000);
    const Window frame = plain_window(d, DefaultRootWindow(d), 300, 200, 200, 160, 0x808080);
    const Window inner = plain_window(d, frame, 20, 20, 160, 120, 0x0000FF);
    XMapWindow(d, inner);
    done();
    auto c = capturer_blanking(own);
    ASSERT_NE(c, nullptr);
    auto picture = c->capture();
    ASSERT_TRUE(picture.ok()) << picture.error().text;
    EXPECT_EQ(differences(*picture, background, {{{50, 60, 100, 80}, {}, true}}), "");
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      step.make(own, other, frame, inner);
      done();
      if (in_place) {
        auto refreshed = c->refresh(*picture, [](ByteView, ByteView, uint32_t, uint32_t) {});
        ASSERT_TRUE(refreshed.ok()) << refreshed.error().text;
        ASSERT_TRUE(*refreshed);
      } else {
        picture = c->capture();
        ASSERT_TRUE(picture.ok()) << picture.error().text;
      }
      EXPECT_EQ(differences(*picture, background, step.expected), "");
    }
    exclusion_->unregister_window(own);
    for (Window w : {own, other, frame}) XDestroyWindow(d, w);
    done();
  }
}

bool one_colour(const CapturedFrame& picture) {
  const uint8_t* first = picture.rgba.data();
  for (size_t at = 4; at < picture.rgba.size(); at += 4) {
    if (!std::equal(first, first + 4, first + at)) return false;
  }
  return true;
}

// A screen that another client repaints whole, in one colour and then the other, as fast as the
// server lets it, while pictures are taken: every picture is one colour or the other, never
// parts of both, whether captured anew from handed-back pixels or brought up to date in place.
class TornCaptureTest : public XvfbTest {
 protected:
  // Several mebibytes of picture: a capturer that read it a mebibyte at a time would take several
  // reads for one picture.
  TornCaptureTest() : XvfbTest(kWidth, kHeight) {}
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 720;
};

TEST_F(TornCaptureTest, EveryPictureIsOneWholeScreen) {
  constexpr uint32_t kColours[2] = {0x3070B0, 0xD05020};
  // Enough pictures that a picture mixing two screens would be all but certain to come up; more
  // when one colour was never seen (the painter did not run meanwhile).
  constexpr int kPictures = 200;
  constexpr int kMostPictures = 20 * kPictures;
  auto opened = x11::open_display(display());
  ASSERT_TRUE(opened.ok());
  x11::DisplayPtr setup = std::move(opened).value();
  fill_root(setup.get(), 0, 0, kWidth, kHeight, kColours[0]);

  std::jthread painter([name = display(), colours = std::to_array(kColours)](std::stop_token stop) {
    auto painter_display = x11::open_display(name);
    if (!painter_display.ok()) return;
    Display* d = painter_display->get();
    for (int n = 1; !stop.stop_requested(); ++n) fill_root(d, 0, 0, kWidth, kHeight, colours[n % 2]);
  });

  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "brought up to date in place" : "captured from handed-back pixels");
    auto made = create_x11_capturer({display(), true, nullptr});
    ASSERT_TRUE(made.ok());
    ScreenCapturer& c = **made;
    c.disable_cursor_drawing();
    auto first = c.capture();
    ASSERT_TRUE(first.ok()) << first.error().text;
    CapturedFrame picture = std::move(*first);
    int seen[2] = {0, 0}, mixed = 0, taken = 0;
    std::vector<Bytes> lent;  // handed back two pictures later, as the capture loop does
    for (; taken < kMostPictures && (taken < kPictures || seen[0] == 0 || seen[1] == 0); ++taken) {
      if (in_place) {
        auto done = c.refresh(picture, [](ByteView, ByteView, uint32_t, uint32_t) {});
        ASSERT_TRUE(done.ok()) << done.error().text;
        ASSERT_TRUE(*done);
      } else {
        lent.push_back(std::move(picture.rgba));
        if (lent.size() > 2) {
          c.reuse_pixels(std::move(lent.front()));
          lent.erase(lent.begin());
        }
        auto captured = c.capture();
        ASSERT_TRUE(captured.ok()) << captured.error().text;
        picture = std::move(*captured);
      }
      const Pixel colour = pixel_at(picture, 0, 0);
      const uint32_t rgb = uint32_t{colour.r} << 16 | uint32_t{colour.g} << 8 | colour.b;
      ASSERT_TRUE(rgb == kColours[0] || rgb == kColours[1]) << std::hex << rgb;
      if (one_colour(picture)) {
        ++seen[rgb == kColours[0] ? 0 : 1];
      } else {
        ++mixed;
      }
    }
    EXPECT_EQ(mixed, 0) << "of " << taken << " pictures";
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
  }
}

TEST_F(ScreenCaptureTest, FactoryUsesTheDisplayAndFallsBackToTheNullCapturer) {
  testing::ScopedLocalAppData local_app_data;  // the fallback is logged
  const char* old = getenv("DISPLAY");
  const std::string saved = old ? old : "";
  setenv("DISPLAY", display().c_str(), 1);
  auto real = create_screen_capturer();
  EXPECT_EQ(real->screen_size(), (ScreenSize{640, 480}));
  EXPECT_TRUE(real->capture().ok());

  setenv("DISPLAY", ":9999", 1);  // no server there
  auto none = create_screen_capturer();
  EXPECT_EQ(none->name(), "none");
  if (old) setenv("DISPLAY", saved.c_str(), 1); else unsetenv("DISPLAY");
}

TEST(NullCapturerTest, ReportsNothingAndFailsEveryCapture) {
  NullCapturer c;
  EXPECT_EQ(c.screen_size(), (ScreenSize{0, 0}));
  EXPECT_EQ(c.name(), "none");
  EXPECT_FALSE(c.draws_cursor());
  EXPECT_FALSE(c.disable_cursor_drawing());
  for (int i = 0; i < 2; ++i) {
    auto f = c.capture();
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().text, "当前平台暂不支持屏幕采集");
  }
}

TEST(TestPatternCapturerTest, IsDeterministicMovesAndFollowsResize) {
  TestPatternCapturer a(64, 48), b(64, 48);
  auto a0 = a.capture(), b0 = b.capture(), a1 = a.capture();
  ASSERT_TRUE(a0.ok() && b0.ok() && a1.ok());
  EXPECT_EQ(a0->rgba, b0->rgba);
  EXPECT_NE(a0->rgba, a1->rgba);
  EXPECT_EQ(pixel_at(*a1, 40, 30), (Pixel{test_pattern_pixel(40, 30, 1, 64).r, test_pattern_pixel(40, 30, 1, 64).g,
                                          test_pattern_pixel(40, 30, 1, 64).b, 255}));
  const PixelPoint p = test_pattern_pointer(1, {64, 48});
  EXPECT_EQ(pixel_at(*a1, p.x + 3, p.y + 3), (Pixel{255, 255, 255, 255}));
  a.resize(32, 16);
  auto a2 = a.capture();
  ASSERT_TRUE(a2.ok());
  EXPECT_EQ(a2->width, 32u);
  EXPECT_EQ(a2->rgba.size(), 32u * 16u * 4u);
  a.resize(0, 16);
  EXPECT_EQ(a.capture().error().text, "虚拟屏幕尺寸为 0");
}

TEST(TestPatternCapturerTest, EveryPixelMatchesThePatternFunction) {
  // Odd width, and enough pictures for the gradient and the bar to wrap around.
  TestPatternCapturer c(37, 5);
  c.disable_cursor_drawing();
  for (uint64_t n = 0; n < 60; ++n) {
    auto f = c.capture();
    ASSERT_TRUE(f.ok());
    for (uint32_t y = 0; y < 5; ++y) {
      for (uint32_t x = 0; x < 37; ++x) {
        const Rgb want = test_pattern_pixel(x, y, n, 37);
        ASSERT_EQ(pixel_at(*f, x, y), (Pixel{want.r, want.g, want.b, 255})) << n << " " << x << "," << y;
      }
    }
  }
}

TEST(PictureHelpersTest, BlankingAndBlendingAreCutToThePicture) {
  CapturedFrame f;
  f.width = 4;
  f.height = 3;
  f.rgba.assign(4 * 3 * 4, 200);
  const PixelRect rects[] = {{-5, -5, 6, 6}, {3, 2, 100, 100}, {2, 0, 0, 3}, {2, 0, -4, 3}};
  blank_rectangles(f, rects);
  EXPECT_EQ(pixel_at(f, 0, 0), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(pixel_at(f, 1, 0), (Pixel{200, 200, 200, 200}));
  EXPECT_EQ(pixel_at(f, 3, 2), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(pixel_at(f, 2, 1), (Pixel{200, 200, 200, 200}));

  // The image's first row lies above the picture; its second lands on row 0: opaque green,
  // then premultiplied half-transparent red over grey 200 (128 + 200 × 127 / 255 = 228).
  const std::vector<uint32_t> argb = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFF00FF00u, 0x80800000u};
  composite_premultiplied_argb(f, 2, -1, 2, 2, argb);
  EXPECT_EQ(pixel_at(f, 2, 0), (Pixel{0, 255, 0, 255}));
  EXPECT_EQ(pixel_at(f, 3, 0), (Pixel{228, 100, 100, 255}));
  EXPECT_EQ(pixel_at(f, 2, 1), (Pixel{200, 200, 200, 200}));
}

}  // namespace
}  // namespace jx::screen_capture_test
