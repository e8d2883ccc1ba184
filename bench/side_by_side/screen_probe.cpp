#include "side_by_side/screen_probe.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "side_by_side/photo_zoom.h"
#include "side_by_side/processes.h"

namespace jx::bench {

namespace {

uint16_t check_bits(uint32_t number) { return static_cast<uint16_t>(((number & kCodeMask) * 0x9E3779B1u) >> 28); }

constexpr unsigned long kDesktopColour = 0x2A4F7A;
constexpr unsigned long kMagenta = 0xFF00FF;
constexpr unsigned long kCodeBlack = 0x101010;
constexpr unsigned long kCodeWhite = 0xF0F0F0;
constexpr int kLinePx = 20;
constexpr int kStampMarginPx = 16;

// A small deterministic generator, so that every pair sees the same desktop and page.
uint32_t mix(uint32_t value) {
  value ^= value >> 16;
  value *= 0x7FEB352Du;
  value ^= value >> 15;
  value *= 0x846CA68Bu;
  value ^= value >> 16;
  return value;
}

Window plain_window(Display* display, Window parent, int x, int y, int width, int height, unsigned long pixel) {
  XSetWindowAttributes attributes{};
  attributes.background_pixel = pixel;
  attributes.override_redirect = True;
  const Window window =
      XCreateWindow(display, parent, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
  return window;
}

}  // namespace

uint16_t code_pattern(uint32_t number) {
  const uint32_t value = number & kCodeMask;
  return static_cast<uint16_t>(value | (check_bits(value) << 12));
}

std::optional<uint32_t> code_number(uint16_t pattern) {
  // A flat area reads as all cells alike: never a number.
  if (pattern == 0 || pattern == 0xFFFF) return std::nullopt;
  const uint32_t value = pattern & kCodeMask;
  if ((pattern >> 12) != check_bits(value)) return std::nullopt;
  return value;
}

StampPlaces stamp_places(int screen_width, int screen_height) {
  return {kStampMarginPx, kStampMarginPx, screen_width - kStampMarginPx - kCodePx,
          screen_height - kStampMarginPx - kCodePx};
}

// The zoom scene's window and the image it is put from: in shared memory when the server
// offers it (one copy in the server, nothing through the socket).
struct HostCanvas::ZoomTarget {
  Display* display = nullptr;
  Window window = 0;
  XImage* image = nullptr;
  XShmSegmentInfo shared{};
  bool in_shared_memory = false;
  std::unique_ptr<PhotoZoom> photo;

  ~ZoomTarget() {
    if (image != nullptr) {
      if (in_shared_memory) {
        XShmDetach(display, &shared);
        XSync(display, False);
        XDestroyImage(image);
        shmdt(shared.shmaddr);
      } else {
        XDestroyImage(image);  // frees the pixels too
      }
    }
    if (window != 0) XDestroyWindow(display, window);
    XSync(display, False);
  }
};

HostCanvas::HostCanvas(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) return;
  const int screen = DefaultScreen(display_);
  width_ = DisplayWidth(display_, screen);
  height_ = DisplayHeight(display_, screen);
  const Window root = DefaultRootWindow(display_);
  XGCValues values{};
  values.graphics_exposures = False;
  values.foreground = kCodeBlack;
  black_ = XCreateGC(display_, root, GCForeground | GCGraphicsExposures, &values);
  values.foreground = kCodeWhite;
  white_ = XCreateGC(display_, root, GCForeground | GCGraphicsExposures, &values);
  copy_ = XCreateGC(display_, root, GCGraphicsExposures, &values);
}

HostCanvas::~HostCanvas() {
  if (display_ == nullptr) return;
  zoom_.reset();
  XFreeGC(display_, black_);
  XFreeGC(display_, white_);
  XFreeGC(display_, copy_);
  XCloseDisplay(display_);
}

void HostCanvas::show_desktop() {
  // Only windows with a plain background: the server repaints them itself, and the desktop
  // adds no picture memory to the host's X server.
  const Window root = DefaultRootWindow(display_);
  XSetWindowBackground(display_, root, kDesktopColour);
  XClearWindow(display_, root);
  const unsigned long icon_colours[] = {0xE8A33D, 0x4CAF50, 0x29B6F6, 0xFFD54F, 0xEF5350, 0x8D6E63};
  for (int i = 0; i < 10; ++i) {
    const int x = 28 + (i / 5) * 96;
    const int y = 28 + (i % 5) * 96;
    XMapWindow(display_, plain_window(display_, root, x, y, 48, 48, icon_colours[i % 6]));
    XMapWindow(display_, plain_window(display_, root, x - 6, y + 56, 60, 8, 0xDDDDDD));
  }
  // A document window with a title bar and lines of text.
  const int doc_x = width_ - 900;
  const int doc_y = 120;
  const Window doc = plain_window(display_, root, doc_x, doc_y, 760, 480, 0xFFFFFF);
  XMapWindow(display_, plain_window(display_, doc, 0, 0, 760, 28, 0x37474F));
  for (int line = 0; line < 20; ++line) {
    int x = 24;
    for (uint32_t word = 0; x < 700; ++word) {
      const int length = 16 + static_cast<int>(mix(line * 131 + word) % 70);
      if (x + length > 730) break;
      XMapWindow(display_, plain_window(display_, doc, x, 44 + line * kLinePx, length, 9, 0x444444));
      x += length + 8;
    }
  }
  XMapWindow(display_, doc);
  // A task bar with a few buttons.
  const Window bar = plain_window(display_, root, 0, height_ - 40, width_, 40, 0x263238);
  for (int i = 0; i < 6; ++i) XMapWindow(display_, plain_window(display_, bar, 8 + i * 160, 6, 150, 28, 0x455A64));
  XMapWindow(display_, bar);
  XSync(display_, False);
}

void HostCanvas::calibration(bool shown) {
  if (shown && calibration_window_ == 0) {
    calibration_window_ = plain_window(display_, DefaultRootWindow(display_), calibration_x(), calibration_y(),
                                       calibration_width(), calibration_height(), kMagenta);
    XMapRaised(display_, calibration_window_);
  } else if (!shown && calibration_window_ != 0) {
    XDestroyWindow(display_, calibration_window_);
    calibration_window_ = 0;
  }
  XSync(display_, False);
}

void HostCanvas::paint_code(unsigned long target, int x, int y, uint32_t number) {
  // Two requests, black then the white cells, so that the code changes in as few steps as the
  // server can take.
  const uint16_t pattern = code_pattern(number);
  XFillRectangle(display_, target, black_, x, y, kCodePx, kCodePx);
  XRectangle white[kCodeCells * kCodeCells];
  int count = 0;
  for (int cell = 0; cell < kCodeCells * kCodeCells; ++cell) {
    if (((pattern >> cell) & 1) == 0) continue;
    white[count++] = {static_cast<short>(x + (cell % kCodeCells) * kCellPx),
                      static_cast<short>(y + (cell / kCodeCells) * kCellPx), kCellPx, kCellPx};
  }
  XFillRectangles(display_, target, white_, white, count);
}

void HostCanvas::show_box(int x, int y, uint32_t number) {
  if (box_ == 0) {
    box_ = plain_window(display_, DefaultRootWindow(display_), x, y, kCodePx, kCodePx, kCodeBlack);
    XMapRaised(display_, box_);
  }
  // The picture is the window's background, so the server shows it whole from the first
  // moment the window is at its new place.
  const Pixmap picture = XCreatePixmap(display_, box_, kCodePx, kCodePx,
                                       static_cast<unsigned>(DefaultDepth(display_, DefaultScreen(display_))));
  paint_code(picture, 0, 0, number);
  XSetWindowBackgroundPixmap(display_, box_, picture);
  XFreePixmap(display_, picture);
  XMoveWindow(display_, box_, x, y);
  XClearWindow(display_, box_);
  XSync(display_, False);
}

void HostCanvas::hide_box() {
  if (box_ != 0) XDestroyWindow(display_, box_);
  box_ = 0;
  XSync(display_, False);
}

namespace {

// Paints rows [top, top + rows) of the page window, whose first row shows page row `page_top`:
// lines of words, and now and then a picture block.
void paint_page_rows(Display* display, Window page, GC gc, int width, int top, int rows, int64_t page_top) {
  XSetForeground(display, gc, 0xFFFFFF);
  XFillRectangle(display, page, gc, 0, top, static_cast<unsigned>(width), static_cast<unsigned>(rows));
  const int64_t first_line = (page_top + top) / kLinePx;
  const int64_t last_line = (page_top + top + rows - 1) / kLinePx;
  for (int64_t line = first_line; line <= last_line; ++line) {
    const int y = static_cast<int>(line * kLinePx - page_top);
    const uint32_t seed = mix(static_cast<uint32_t>(line));
    if (seed % 23 == 0) {
      // A picture: a block of colour bands spanning several lines.
      for (int band = 0; band < 8; ++band) {
        XSetForeground(display, gc, (mix(seed + band) & 0x7F7F7F) | 0x304000);
        XFillRectangle(display, page, gc, 120 + band * 40, y, 40, kLinePx * 6);
      }
      continue;
    }
    XSetForeground(display, gc, 0x333333);
    int x = 60;
    for (uint32_t word = 0; x < width - 200; ++word) {
      const int length = 12 + static_cast<int>(mix(seed + word) % 80);
      XFillRectangle(display, page, gc, x, y + 5, static_cast<unsigned>(length), 10);
      x += length + 9;
    }
  }
}

}  // namespace

void HostCanvas::start_page() {
  if (page_ == 0) {
    page_ = plain_window(display_, DefaultRootWindow(display_), 0, 0, width_, height_, 0xFFFFFF);
    XSetWindowAttributes attributes{};
    attributes.background_pixmap = None;
    XChangeWindowAttributes(display_, page_, CWBackPixmap, &attributes);
    XMapRaised(display_, page_);
  }
  paint_page_rows(display_, page_, copy_, width_, 0, height_, 0);
  XSync(display_, False);
}

void HostCanvas::scroll_page(uint32_t step, int step_px, const StampPlaces& stamps, uint32_t number) {
  // As a real program scrolls: the window's picture moves up, then the rows that came in at the
  // bottom are painted.
  XCopyArea(display_, page_, page_, copy_, 0, step_px, static_cast<unsigned>(width_),
            static_cast<unsigned>(height_ - step_px), 0, 0);
  paint_page_rows(display_, page_, copy_, width_, height_ - step_px, step_px, int64_t{step} * step_px);
  // The numbers stay in place; the strips they left above themselves are cleared. Both are
  // painted last and one right after the other: a capture between two of this step's requests
  // sees the new page with the old numbers, a whole (older) picture.
  XSetForeground(display_, copy_, 0xFFFFFF);
  XFillRectangle(display_, page_, copy_, stamps.left_x, stamps.top_y - step_px, kCodePx,
                 static_cast<unsigned>(step_px));
  XFillRectangle(display_, page_, copy_, stamps.right_x, stamps.bottom_y - step_px, kCodePx,
                 static_cast<unsigned>(step_px));
  paint_code(page_, stamps.left_x, stamps.top_y, number);
  paint_code(page_, stamps.right_x, stamps.bottom_y, number);
  XSync(display_, False);
}

void HostCanvas::stop_page() {
  if (page_ != 0) XDestroyWindow(display_, page_);
  page_ = 0;
  XSync(display_, False);
}

namespace {

// Paints the code of `number` into 0x00RRGGBB pixels, top-left corner at (x, y).
void paint_code_pixels(uint32_t* pixels, size_t stride, int x, int y, uint32_t number) {
  const uint16_t pattern = code_pattern(number);
  for (int row = 0; row < kCodePx; ++row) {
    uint32_t* line = pixels + static_cast<size_t>(y + row) * stride + x;
    for (int column = 0; column < kCodePx; ++column) {
      const int cell = (row / kCellPx) * kCodeCells + column / kCellPx;
      line[column] = static_cast<uint32_t>((pattern >> cell) & 1 ? kCodeWhite : kCodeBlack);
    }
  }
}

}  // namespace

bool HostCanvas::start_zoom() {
  auto target = std::make_unique<ZoomTarget>();
  target->display = display_;
  const int screen = DefaultScreen(display_);
  Visual* visual = DefaultVisual(display_, screen);
  const auto depth = static_cast<unsigned>(DefaultDepth(display_, screen));
  const auto width = static_cast<unsigned>(width_);
  const auto height = static_cast<unsigned>(height_);
  if (XShmQueryExtension(display_)) {
    target->image = XShmCreateImage(display_, visual, depth, ZPixmap, nullptr, &target->shared, width, height);
    if (target->image != nullptr) {
      target->shared.shmid =
          shmget(IPC_PRIVATE, static_cast<size_t>(target->image->bytes_per_line) * height_, IPC_CREAT | 0600);
      void* address = target->shared.shmid >= 0 ? shmat(target->shared.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
      if (address != reinterpret_cast<void*>(-1)) {
        target->shared.shmaddr = target->image->data = static_cast<char*>(address);
        target->shared.readOnly = False;
        target->in_shared_memory = XShmAttach(display_, &target->shared) != 0;
        XSync(display_, False);
      }
      // The segment goes away once both ends have let go of it, whatever happens to this process.
      if (target->shared.shmid >= 0) shmctl(target->shared.shmid, IPC_RMID, nullptr);
      if (!target->in_shared_memory) {
        if (address != reinterpret_cast<void*>(-1)) shmdt(address);
        XDestroyImage(target->image);
        target->image = nullptr;
      }
    }
  }
  if (target->image == nullptr) {
    const int bytes_per_line = width_ * 4;
    char* data = static_cast<char*>(std::malloc(static_cast<size_t>(bytes_per_line) * height_));
    target->image = XCreateImage(display_, visual, depth, ZPixmap, 0, data, width, height, 32, bytes_per_line);
    if (target->image == nullptr) std::free(data);
  }
  if (target->image == nullptr || target->image->bits_per_pixel != 32 || target->image->red_mask != 0xFF0000 ||
      target->image->blue_mask != 0xFF) {
    return false;
  }
  target->photo = std::make_unique<PhotoZoom>(width_, height_);
  target->window = plain_window(display_, DefaultRootWindow(display_), 0, 0, width_, height_, 0);
  XSetWindowAttributes attributes{};
  attributes.background_pixmap = None;
  XChangeWindowAttributes(display_, target->window, CWBackPixmap, &attributes);
  XMapRaised(display_, target->window);
  zoom_ = std::move(target);
  return true;
}

void HostCanvas::show_zoom(uint32_t step, const StampPlaces& stamps, uint32_t number) {
  if (!zoom_) return;
  XImage* image = zoom_->image;
  auto* pixels = reinterpret_cast<uint32_t*>(image->data);
  const auto stride = static_cast<size_t>(image->bytes_per_line / 4);
  zoom_->photo->draw(step, pixels, stride);
  paint_code_pixels(pixels, stride, stamps.left_x, stamps.top_y, number);
  paint_code_pixels(pixels, stride, stamps.right_x, stamps.bottom_y, number);
  const auto width = static_cast<unsigned>(width_);
  const auto height = static_cast<unsigned>(height_);
  if (zoom_->in_shared_memory) {
    XShmPutImage(display_, zoom_->window, copy_, image, 0, 0, 0, 0, width, height, False);
  } else {
    XPutImage(display_, zoom_->window, copy_, image, 0, 0, 0, 0, width, height);
  }
  // The server has read the shared pixels once this returns: the next step may draw into them.
  XSync(display_, False);
}

void HostCanvas::stop_zoom() { zoom_.reset(); }

ViewerScreen::ViewerScreen(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) return;
  width_ = DisplayWidth(display_, DefaultScreen(display_));
  height_ = DisplayHeight(display_, DefaultScreen(display_));
}

ViewerScreen::~ViewerScreen() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

namespace {

// Calls `pixel(x, y, r, g, b)` for every pixel of the image.
template <typename F>
void for_each_pixel(XImage* image, F pixel) {
  const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 && image->blue_mask == 0xFF &&
                      image->byte_order == LSBFirst;
  for (int y = 0; y < image->height; ++y) {
    const auto* row =
        reinterpret_cast<const uint32_t*>(image->data + static_cast<ptrdiff_t>(y) * image->bytes_per_line);
    for (int x = 0; x < image->width; ++x) {
      const unsigned long value = direct ? row[x] : XGetPixel(image, x, y);
      pixel(x, y, static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
            static_cast<int>(value & 0xFF));
    }
  }
}

}  // namespace

int ViewerScreen::magenta_pixels(int box[4]) {
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, static_cast<unsigned>(width_),
                            static_cast<unsigned>(height_), AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  // The rectangle's rows and columns are those holding at least half as many magenta pixels as
  // the fullest one: stray pixels that compression tints elsewhere do not widen it.
  std::vector<int> rows(static_cast<size_t>(height_), 0);
  std::vector<int> columns(static_cast<size_t>(width_), 0);
  int count = 0;
  for_each_pixel(image, [&](int x, int y, int r, int g, int b) {
    if (r > 160 && b > 160 && g < 96) {
      ++count;
      ++rows[static_cast<size_t>(y)];
      ++columns[static_cast<size_t>(x)];
    }
  });
  XDestroyImage(image);
  auto extent = [](const std::vector<int>& counts, int& first, int& last) {
    const int fullest = *std::max_element(counts.begin(), counts.end());
    first = INT32_MAX;
    last = -1;
    for (int i = 0; i < static_cast<int>(counts.size()); ++i) {
      if (fullest > 0 && 2 * counts[static_cast<size_t>(i)] >= fullest) {
        first = std::min(first, i);
        last = i;
      }
    }
  };
  extent(columns, box[0], box[2]);
  extent(rows, box[1], box[3]);
  return count;
}

std::optional<Mapping> ViewerScreen::calibrate(const HostCanvas& host, int timeout_ms) {
  const double deadline = now_ms() + timeout_ms;
  int previous[4] = {-1, -1, -1, -1};
  while (now_ms() < deadline) {
    int box[4];
    const int count = magenta_pixels(box);
    bool steady = true;
    for (int i = 0; i < 4; ++i) steady = steady && std::abs(box[i] - previous[i]) <= 1;
    // A rectangle of a fair size, the same (within a pixel) in two readings.
    if (count > 1000 && box[2] > box[0] && box[3] > box[1] && steady) {
      Mapping mapping;
      mapping.scale_x = static_cast<double>(box[2] - box[0] + 1) / host.calibration_width();
      mapping.scale_y = static_cast<double>(box[3] - box[1] + 1) / host.calibration_height();
      mapping.offset_x = box[0] - mapping.scale_x * host.calibration_x();
      mapping.offset_y = box[1] - mapping.scale_y * host.calibration_y();
      return mapping;
    }
    std::copy(box, box + 4, previous);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return std::nullopt;
}

namespace {

// The part of the screen's (x, y, width, height) that lies on it, as a Grab without pixels yet.
ViewerScreen::Grab clamped(int x, int y, int width, int height, int screen_width, int screen_height) {
  ViewerScreen::Grab out;
  out.x = std::clamp(x, 0, screen_width - 1);
  out.y = std::clamp(y, 0, screen_height - 1);
  out.width = std::clamp(width, 1, screen_width - out.x);
  out.height = std::clamp(height, 1, screen_height - out.y);
  return out;
}

XImage* read_area(Display* display, const ViewerScreen::Grab& area) {
  return XGetImage(display, DefaultRootWindow(display), area.x, area.y, static_cast<unsigned>(area.width),
                   static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
}

// Turns `image` (which it frees) into `out`'s luma.
bool take_luma(XImage* image, ViewerScreen::Grab& out) {
  if (image == nullptr) return false;
  out.luma.resize(static_cast<size_t>(out.width) * out.height);
  for_each_pixel(image, [&](int px, int py, int r, int g, int b) {
    out.luma[static_cast<size_t>(py) * out.width + px] = static_cast<uint8_t>((r * 77 + g * 150 + b * 29) >> 8);
  });
  XDestroyImage(image);
  return true;
}

}  // namespace

bool ViewerScreen::grab(int x, int y, int width, int height, Grab& out) {
  out = clamped(x, y, width, height, width_, height_);
  return take_luma(read_area(display_, out), out);
}

bool ViewerScreen::grab_both(const int first_area[4], const int second_area[4], Grab& first, Grab& second) {
  first = clamped(first_area[0], first_area[1], first_area[2] - first_area[0], first_area[3] - first_area[1], width_,
                  height_);
  second = clamped(second_area[0], second_area[1], second_area[2] - second_area[0], second_area[3] - second_area[1],
                   width_, height_);
  // While the server is grabbed the viewer's drawing waits: both reads see the same moment.
  XGrabServer(display_);
  XImage* one = read_area(display_, first);
  XImage* two = read_area(display_, second);
  XUngrabServer(display_);
  XFlush(display_);
  const bool first_ok = take_luma(one, first);
  const bool second_ok = take_luma(two, second);
  return first_ok && second_ok;
}

std::optional<uint32_t> ViewerScreen::read_code(const Grab& grab, const Mapping& mapping, int host_x, int host_y) {
  // Each cell's middle half is averaged: its edges are blurred by scaling and compression.
  const int half = std::max(1, static_cast<int>(mapping.scale_x * kCellPx / 4));
  uint16_t pattern = 0;
  for (int cell = 0; cell < kCodeCells * kCodeCells; ++cell) {
    const double cx = host_x + (cell % kCodeCells) * kCellPx + kCellPx / 2.0;
    const double cy = host_y + (cell / kCodeCells) * kCellPx + kCellPx / 2.0;
    const int vx = static_cast<int>(mapping.x(cx)) - grab.x;
    const int vy = static_cast<int>(mapping.y(cy)) - grab.y;
    if (vx - half < 0 || vy - half < 0 || vx + half >= grab.width || vy + half >= grab.height) return std::nullopt;
    int sum = 0;
    int count = 0;
    for (int y = vy - half; y <= vy + half; ++y) {
      for (int x = vx - half; x <= vx + half; ++x) {
        sum += grab.luma[static_cast<size_t>(y) * grab.width + x];
        ++count;
      }
    }
    if (sum > 128 * count) pattern |= static_cast<uint16_t>(1u << cell);
  }
  return code_number(pattern);
}

}  // namespace jx::bench
