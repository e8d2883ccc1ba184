#include "platform/linux/screen_capturer_x11.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/capture_exclusion.h"
#include "platform/linux/x11_display.h"

namespace jx {
namespace {

// An XImage in a shared-memory segment of one size; the segment is marked for removal as soon
// as both sides attached it, so it cannot outlive the process.
class ShmImage {
 public:
  ShmImage() = default;
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() { reset(); }

  bool create(Display* display, int width, int height) {
    reset();
    display_ = display;
    const int screen = DefaultScreen(display);
    image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                             nullptr, &info_, width, height);
    if (image_ == nullptr) return false;
    info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      reset();
      return false;
    }
    void* addr = shmat(info_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(info_.shmid, IPC_RMID, nullptr);
      info_.shmid = -1;
      reset();
      return false;
    }
    info_.shmaddr = image_->data = static_cast<char*>(addr);
    info_.readOnly = False;
    x11::ErrorTrap trap(display);
    const bool attached = XShmAttach(display, &info_) != 0;
    const bool failed = trap.failed();  // syncs, so the server has attached before the removal mark
    shmctl(info_.shmid, IPC_RMID, nullptr);
    attached_ = attached && !failed;
    if (!attached_) {
      reset();
      return false;
    }
    width_ = width;
    height_ = height;
    return true;
  }

  void reset() {
    if (attached_ && x11::connection_lost(display_)) attached_ = false;  // the server is gone
    if (attached_) {
      XShmDetach(display_, &info_);
      XSync(display_, False);
      attached_ = false;
    }
    if (info_.shmaddr != nullptr) {
      shmdt(info_.shmaddr);
      info_.shmaddr = nullptr;
    }
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    info_ = {};
    info_.shmid = -1;
    width_ = height_ = 0;
  }

  XImage* image() const { return image_; }
  bool matches(int width, int height) const { return image_ != nullptr && width == width_ && height == height_; }

 private:
  Display* display_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
  int width_ = 0;
  int height_ = 0;
};

int mask_shift(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// Converts a ZPixmap image to RGBA with alpha 255.
void image_to_rgba(XImage* image, CapturedFrame& frame) {
  const uint32_t w = frame.width;
  const uint32_t h = frame.height;
  uint8_t* out = frame.rgba.data();
  const bool fast = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                    image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
  if (fast) {
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* in = reinterpret_cast<const uint8_t*>(image->data) + static_cast<size_t>(y) * image->bytes_per_line;
      for (uint32_t x = 0; x < w; ++x, in += 4, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = 255;
      }
    }
    return;
  }
  const int rs = mask_shift(image->red_mask), gs = mask_shift(image->green_mask), bs = mask_shift(image->blue_mask);
  const unsigned long rm = image->red_mask >> rs, gm = image->green_mask >> gs, bm = image->blue_mask >> bs;
  auto scale = [](unsigned long v, unsigned long max) {
    return static_cast<uint8_t>(max == 0 ? 0 : (v * 255 + max / 2) / max);
  };
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x, out += 4) {
      const unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      out[0] = scale((p >> rs) & rm, rm);
      out[1] = scale((p >> gs) & gm, gm);
      out[2] = scale((p >> bs) & bm, bm);
      out[3] = 255;
    }
  }
}

class X11Capturer final : public ScreenCapturer {
 public:
  X11Capturer(x11::DisplayPtr display, const X11CaptureOptions& options)
      : display_(std::move(display)), exclusion_(options.exclusion) {
    Display* d = display_.get();
    int event_base = 0, error_base = 0;
    use_shm_ = options.allow_shm && XShmQueryExtension(d);
    has_xfixes_ = XFixesQueryExtension(d, &event_base, &error_base);
    // What is drawn on the screen, from any client, is reported on this connection: one event
    // once something was drawn after the last capture emptied the damage.
    int damage_major = 1, damage_minor = 1;
    if (XDamageQueryExtension(d, &event_base, &error_base) && XDamageQueryVersion(d, &damage_major, &damage_minor)) {
      x11::ErrorTrap trap(d);
      damage_ = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
      if (trap.failed()) damage_ = 0;
      damage_notify_ = event_base + XDamageNotify;
    }
  }
  ~X11Capturer() override {
    if (damage_ != 0 && !x11::connection_lost(display_.get())) XDamageDestroy(display_.get(), damage_);
    shm_.reset();
  }

  bool draws_cursor() const override { return draw_cursor_; }
  bool disable_cursor_drawing() override {
    draw_cursor_ = false;
    return true;
  }

  Result<CapturedFrame> capture() override {
    Display* d = display_.get();
    last_.reset();
    if (x11::connection_lost(d)) return Error(x11::kConnectionLostError);
    if (damage_ != 0) {
      // From here on every drawing is reported again; what came before is in this picture.
      take_damage_events();
      damaged_ = false;
      XDamageSubtract(d, damage_, None, None);
    }
    int w = 0, h = 0;
    if (!x11::root_size(d, w, h) || w <= 0 || h <= 0) return Error(kEmptyScreenError);
    CapturedFrame frame;
    frame.width = static_cast<uint32_t>(w);
    frame.height = static_cast<uint32_t>(h);
    const size_t bytes = static_cast<size_t>(w) * h * 4;
    frame.rgba = std::move(spare_pixels_);  // every byte is written below
    drop_if_larger(frame.rgba, bytes);      // the screen became smaller
    frame.rgba.resize(bytes);
    if (use_shm_ && !shm_.matches(w, h) && !shm_.create(d, w, h)) use_shm_ = false;  // e.g. a remote server
    if (use_shm_) {
      x11::ErrorTrap trap(d);
      const bool got = XShmGetImage(d, DefaultRootWindow(d), shm_.image(), 0, 0, AllPlanes) != 0;
      // A resize between the size query and the copy makes the request fail; the next capture
      // sees the new size and recreates the image.
      if (!got || trap.failed()) {
        shm_.reset();
        return Error(kShmCaptureError);
      }
      image_to_rgba(shm_.image(), frame);
    } else {
      x11::ErrorTrap trap(d);
      XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                AllPlanes, ZPixmap);
      if (image == nullptr || trap.failed()) {
        if (image != nullptr) XDestroyImage(image);
        return Error(kPlainCaptureError);
      }
      image_to_rgba(image, frame);
      XDestroyImage(image);
    }
    if (x11::connection_lost(d)) return Error(x11::kConnectionLostError);
    std::vector<uint64_t> excluded = windows_to_blank();
    blank_rectangles(frame, own_window_rects(excluded));
    if (draw_cursor_ && !x11::connection_lost(d)) draw_pointer(frame);
    last_ = Shot{w, h, std::move(excluded)};
    return frame;
  }

  void reuse_pixels(Bytes pixels) override { spare_pixels_ = std::move(pixels); }

  bool unchanged_since_last_capture() override {
    Display* d = display_.get();
    if (damage_ == 0 || !last_ || draw_cursor_ || x11::connection_lost(d)) return false;
    // The size query is a round trip: every drawing the server did before it has been reported
    // once it returns.
    int w = 0, h = 0;
    if (!x11::root_size(d, w, h) || w != last_->width || h != last_->height) return false;
    take_damage_events();
    // A blanked window that moved, changed size, appeared or went away drew on the screen (or
    // uncovered what the server then drew), so the damage covers it: only the list of windows
    // to blank is compared, which asks the server nothing.
    return !damaged_ && windows_to_blank() == last_->excluded;
  }

  // Whatever the server sends on this connection wakes the wait (damage reports are the only
  // events it asks for); the next unchanged_since_last_capture tells whether it was drawing.
  bool wait_for_drawing(int64_t timeout_ms) override {
    Display* d = display_.get();
    if (damage_ == 0 || x11::connection_lost(d)) return ScreenCapturer::wait_for_drawing(timeout_ms);
    if (damaged_ || XPending(d) > 0) return true;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::clamp<int64_t>(timeout_ms, 0, 1000)));
    return ready > 0;
  }

  ScreenSize screen_size() override {
    int w = 0, h = 0;
    if (x11::connection_lost(display_.get()) || !x11::root_size(display_.get(), w, h)) return {};
    return {w, h};
  }

  std::string name() const override { return use_shm_ ? "X11 SHM" : "X11"; }

 private:
  // Reads the events that arrived; a damage report marks the screen as drawn on.
  void take_damage_events() {
    Display* d = display_.get();
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == damage_notify_) damaged_ = true;
    }
  }

  // The program's windows to blank: none while exclusion is off.
  std::vector<uint64_t> windows_to_blank() const {
    return exclusion_ ? exclusion_->windows_to_exclude() : std::vector<uint64_t>{};
  }

  // The places of those of `ids` that are on the screen.
  std::vector<PixelRect> own_window_rects(const std::vector<uint64_t>& ids) {
    std::vector<PixelRect> rects;
    if (ids.empty()) return rects;
    Display* d = display_.get();
    x11::ErrorTrap trap(d);  // windows may be gone; their errors are only recorded
    for (uint64_t id : ids) {
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(d, static_cast<Window>(id), &attrs) || attrs.map_state != IsViewable) continue;
      int x = 0, y = 0;
      Window child = 0;
      if (!XTranslateCoordinates(d, static_cast<Window>(id), DefaultRootWindow(d), 0, 0, &x, &y, &child)) continue;
      const int border = attrs.border_width;
      rects.push_back({x - border, y - border, attrs.width + 2 * border, attrs.height + 2 * border});
    }
    (void)trap.failed();
    return rects;
  }

  void draw_pointer(CapturedFrame& frame) {
    if (!has_xfixes_) return;
    XFixesCursorImage* cursor = XFixesGetCursorImage(display_.get());
    if (cursor == nullptr) return;
    const size_t count = static_cast<size_t>(cursor->width) * cursor->height;
    argb_.resize(count);
    for (size_t i = 0; i < count; ++i) argb_[i] = static_cast<uint32_t>(cursor->pixels[i]);
    composite_premultiplied_argb(frame, cursor->x - cursor->xhot, cursor->y - cursor->yhot, cursor->width,
                                 cursor->height, argb_);
    XFree(cursor);
  }

  x11::DisplayPtr display_;
  std::shared_ptr<const CaptureExclusion> exclusion_;
  ShmImage shm_;
  std::vector<uint32_t> argb_;
  Bytes spare_pixels_;  // lent by reuse_pixels to the next capture
  // The last successful capture: the screen's size and the windows blanked in it.
  struct Shot {
    int width = 0;
    int height = 0;
    std::vector<uint64_t> excluded;
  };
  std::optional<Shot> last_;
  Damage damage_ = 0;  // none when the server has no DAMAGE extension
  int damage_notify_ = -1;
  bool damaged_ = false;  // something was drawn since the last capture began
  bool use_shm_ = false;
  bool has_xfixes_ = false;
  bool draw_cursor_ = true;
};

}  // namespace

Result<std::unique_ptr<ScreenCapturer>> create_x11_capturer(const X11CaptureOptions& options) {
  JX_ASSIGN_OR_RETURN(x11::DisplayPtr display, x11::open_display(options.display));
  int w = 0, h = 0;
  if (!x11::root_size(display.get(), w, h) || w <= 0 || h <= 0) return Error("拿不到屏幕尺寸");
  return std::unique_ptr<ScreenCapturer>(new X11Capturer(std::move(display), options));
}

}  // namespace jx
