#include "platform/linux/cursor_source_x11.h"

#include <poll.h>

#include <algorithm>

#include "platform/linux/x11_display.h"

namespace jx {
namespace {

class X11CursorSource final : public CursorSource {
 public:
  // `reports_motion`: the server sends this connection XInput 2 raw pointer events.
  X11CursorSource(x11::DisplayPtr display, int event_base, bool reports_motion)
      : display_(std::move(display)), event_base_(event_base), reports_motion_(reports_motion) {
    XFixesSelectCursorInput(display_.get(), DefaultRootWindow(display_.get()), XFixesDisplayCursorNotifyMask);
    if (reports_motion_) {
      // Raw events reach the root window from every device, whichever window is under the
      // pointer and whoever else listens.
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawMotion);
      XISetMask(bits, XI_RawButtonPress);
      XISetMask(bits, XI_RawButtonRelease);
      XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
      XISelectEvents(display_.get(), DefaultRootWindow(display_.get()), &mask, 1);
    }
    if (XFixesCursorImage* c = XFixesGetCursorImage(display_.get())) {
      serial_ = c->cursor_serial;
      XFree(c);
    }
  }

  CursorState state() override {
    Display* d = display_.get();
    if (x11::connection_lost(d)) return {};
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    // The round trip also brings in every cursor event the server sent before it.
    const bool on_screen = XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask);
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (x11::connection_lost(d)) return {};
      if (e.type == event_base_ + XFixesCursorNotify) {
        serial_ = reinterpret_cast<XFixesCursorNotifyEvent*>(&e)->cursor_serial;
      }
    }
    if (!on_screen) return {};
    CursorState s;
    s.present = true;
    s.x = root_x;
    s.y = root_y;
    if (mask & Button1Mask) s.buttons |= kCursorButtonLeft;
    if (mask & Button2Mask) s.buttons |= kCursorButtonMiddle;
    if (mask & Button3Mask) s.buttons |= kCursorButtonRight;
    s.serial = serial_;
    return s;
  }

  // Any event on this connection is a report of a change: the pointer's raw motion and button
  // events and the shape's XFixes events are all it asks for. Without raw events the caller
  // polls.
  bool wait_for_change(int64_t timeout_ms, const ThreadWake* wake) override {
    Display* d = display_.get();
    if (!reports_motion_ || x11::connection_lost(d)) return true;
    if (XPending(d) > 0) return true;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::clamp<int64_t>(timeout_ms, 0, 1000))) <= 0) return false;
    return fds[0].revents != 0;
  }

  std::optional<CursorImage> image() override {
    if (x11::connection_lost(display_.get())) return std::nullopt;
    XFixesCursorImage* c = XFixesGetCursorImage(display_.get());
    if (c == nullptr) return std::nullopt;
    std::optional<CursorImage> out;
    if (c->width > 0 && c->height > 0) {
      const size_t count = static_cast<size_t>(c->width) * c->height;
      argb_.resize(count);
      // XFixes hands out each 32-bit pixel in an unsigned long.
      for (size_t i = 0; i < count; ++i) argb_[i] = static_cast<uint32_t>(c->pixels[i]);
      out.emplace();
      out->width = c->width;
      out->height = c->height;
      out->hotspot_x = c->xhot;
      out->hotspot_y = c->yhot;
      out->rgba = straight_rgba_from_premultiplied(argb_);
      out->serial = c->cursor_serial;
      serial_ = c->cursor_serial;
    }
    XFree(c);
    return out;
  }

 private:
  x11::DisplayPtr display_;
  int event_base_;
  bool reports_motion_;
  uint64_t serial_ = 0;
  std::vector<uint32_t> argb_;
};

}  // namespace

Result<std::unique_ptr<CursorSource>> create_x11_cursor_source(const std::string& display) {
  JX_ASSIGN_OR_RETURN(x11::DisplayPtr d, x11::open_display(display));
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(d.get(), &event_base, &error_base)) return Error(kXFixesMissingError);
  int major = 4, minor = 0;
  XFixesQueryVersion(d.get(), &major, &minor);
  int xi_opcode = 0, xi_event = 0, xi_error = 0;
  // From 2.1 on, raw events come while another client holds the pointer grabbed too (a drag in
  // a window that took the button press).
  int xi_major = 2, xi_minor = 2;
  const bool raw_events = XQueryExtension(d.get(), "XInputExtension", &xi_opcode, &xi_event, &xi_error) &&
                          XIQueryVersion(d.get(), &xi_major, &xi_minor) == Success &&
                          (xi_major > 2 || (xi_major == 2 && xi_minor >= 1));
  return std::unique_ptr<CursorSource>(new X11CursorSource(std::move(d), event_base, raw_events));
}

}  // namespace jx
