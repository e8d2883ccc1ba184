/*
 * Provides X client helpers for tests: a known root cursor and a full-screen window that logs
 * input as text. The window's constructor returns only once it is mapped and the focus request has
 * been processed, so input sent afterwards can reach it. Events then wait in the connection until
 * collect() reads them into a list that lasts as long as the window.
 */
#include "support/x_test_client.h"

#include <poll.h>

#include <chrono>
#include <cstdio>

#include "base/text.h"
#include "support/eventually.h"

namespace jx::testing {
namespace {

std::string keysym_text(KeySym ks) {
  char32_t c = 0;
  // Latin-1 keysyms equal their code points, and other characters are offset by 0x01000000:
  // 0x01005F20 gives U+5F20. Return, 0xFF0D, fits neither range and becomes "keysym 0xFF0D".
  if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) c = static_cast<char32_t>(ks);
  if (ks >= 0x01000100 && ks <= 0x0110FFFF) c = static_cast<char32_t>(ks - 0x01000000);
  if (c != 0) {
    std::string out;
    append_utf8(out, c);
    return out;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "keysym 0x%04lX", ks);
  return buf;
}

}  // namespace

Cursor define_square_cursor(Display* d, unsigned mask_byte, int hot_x, int hot_y) {
  Window root = DefaultRootWindow(d);
  char source_bits[8], mask_bits[8];
  for (int i = 0; i < 8; ++i) {
    // With all source bits set, every visible pixel takes the foreground colour, white; black is
    // passed only because the call needs a background.
    source_bits[i] = static_cast<char>(0xFF);
    mask_bits[i] = static_cast<char>(mask_byte);  // bit 0 is the leftmost pixel
  }
  Pixmap source = XCreateBitmapFromData(d, root, source_bits, 8, 8);
  Pixmap mask = XCreateBitmapFromData(d, root, mask_bits, 8, 8);
  XColor white{}, black{};
  white.red = white.green = white.blue = 0xFFFF;
  Cursor cursor = XCreatePixmapCursor(d, source, mask, &white, &black, static_cast<unsigned>(hot_x),
                                      static_cast<unsigned>(hot_y));
  // The cursor does not depend on the pixmaps once created, so they can be freed here.
  XFreePixmap(d, source);
  XFreePixmap(d, mask);
  XDefineCursor(d, root, cursor);
  // Waits until the server has processed the requests, so other clients see the new cursor once
  // this returns.
  XSync(d, False);
  return cursor;
}

RecordingWindow::RecordingWindow(const std::string& display) {
  auto d = x11::open_display(display);
  // Leaves `window_` at 0, which ok() reports and the destructor checks before touching the
  // display.
  if (!d.ok()) return;
  display_ = std::move(d).value();
  Display* dp = display_.get();
  int w = 0, h = 0;
  x11::root_size(dp, w, h);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = 0;
  attrs.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                     StructureNotifyMask;
  window_ = XCreateWindow(dp, DefaultRootWindow(dp), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                          &attrs);
  XMapRaised(dp, window_);
  XEvent e;
  // Focusing a window that is not yet viewable is a BadMatch error, so the map must be confirmed
  // first. StructureNotifyMask is what delivers this event.
  do XNextEvent(dp, &e);
  while (e.type != MapNotify);
  XSetInputFocus(dp, window_, RevertToParent, CurrentTime);
  XSync(dp, False);
}

RecordingWindow::~RecordingWindow() {
  if (window_ != 0) XDestroyWindow(display_.get(), window_);
}

// `count` is a total since construction, not per call: after collect(2), waiting for one more
// event takes collect(3). The result holds the whole list and may exceed `count`.
std::vector<std::string> RecordingWindow::collect(size_t count, int timeout_ms) {
  Display* d = display_.get();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_wait_ms(timeout_ms));
  while (events_.size() < count) {
    XFlush(d);
    // Xlib may already have read events into its own queue, where poll() on the socket would not
    // notice them, so the queue is drained before sleeping.
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      switch (e.type) {
        case MotionNotify:
          events_.push_back("motion " + std::to_string(e.xmotion.x) + " " + std::to_string(e.xmotion.y));
          break;
        case ButtonPress: events_.push_back("press " + std::to_string(e.xbutton.button)); break;
        case ButtonRelease: events_.push_back("release " + std::to_string(e.xbutton.button)); break;
        case KeyPress:
        case KeyRelease: {
          // The mapping is asked of the server: spare key codes are remapped while typing.
          int per_code = 0;
          KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(e.xkey.keycode), 1, &per_code);
          // Takes the first entry of the key's mapping, whatever modifiers are held.
          const KeySym ks = syms != nullptr && per_code > 0 ? syms[0] : NoSymbol;
          if (syms != nullptr) XFree(syms);
          events_.push_back((e.type == KeyPress ? "key " : "keyup ") + keysym_text(ks));
          break;
        }
        default: break;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (events_.size() >= count || left.count() <= 0) break;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
  return events_;
}

}  // namespace jx::testing
