#include "platform/linux/screen_capturer_x11.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "platform/capture_exclusion.h"
#include "platform/linux/x11_display.h"

namespace jx {
namespace {

// Appends the parts of `from` that `cut` does not cover (at most four bands).
void subtract_rect(const PixelRect& from, const PixelRect& cut, std::vector<PixelRect>& out) {
  const int64_t left = std::max<int64_t>(from.x, cut.x);
  const int64_t top = std::max<int64_t>(from.y, cut.y);
  const int64_t right = std::min(from.right(), cut.right());
  const int64_t bottom = std::min(from.bottom(), cut.bottom());
  if (cut.empty() || left >= right || top >= bottom) {
    if (!from.empty()) out.push_back(from);
    return;
  }
  auto add = [&out](int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    if (x1 > x0 && y1 > y0) {
      out.push_back({static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
                     static_cast<int32_t>(y1 - y0)});
    }
  };
  add(from.x, from.y, from.right(), top);           // above the cut
  add(from.x, bottom, from.right(), from.bottom());  // below it
  add(from.x, top, left, bottom);                    // to its left
  add(right, top, from.right(), bottom);             // to its right
}

// A shared-memory segment that XShmGetImage fills with one area of the screen, read in one
// request so that the area shows one moment of the screen: it holds the whole screen, and any
// smaller area is put at its start. The segment is marked for removal as soon as both sides
// attached it, so it cannot outlive the process.
class ShmSegment {
 public:
  explicit ShmSegment(Display* display) : display_(display) {}
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  ~ShmSegment() { reset(); }

  // A segment of `bytes`, in place of the one held.
  bool create(size_t bytes) {
    reset();
    info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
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
    info_.shmaddr = static_cast<char*>(addr);
    info_.readOnly = False;
    x11::ErrorTrap trap(display_);
    const bool attached = XShmAttach(display_, &info_) != 0;
    const bool failed = trap.failed();  // syncs, so the server has attached before the removal mark
    shmctl(info_.shmid, IPC_RMID, nullptr);
    attached_ = attached && !failed;
    if (!attached_) {
      reset();
      return false;
    }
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
    info_ = {};
    info_.shmid = -1;
  }

  // The bytes an image of `width` x `height` pixels of the screen takes; 0 when Xlib cannot
  // describe one.
  size_t image_bytes(int width, int height) {
    XImage* shape = header(width, height);
    if (shape == nullptr) return 0;
    const size_t bytes = static_cast<size_t>(shape->bytes_per_line) * static_cast<size_t>(shape->height);
    free_image(shape);
    return bytes;
  }
  bool attached() const { return attached_; }
  // An image of `width` x `height` pixels over the start of the segment, which must hold it; the
  // caller frees it with free_image, which leaves the segment alone.
  XImage* image(int width, int height) {
    XImage* image = header(width, height);
    if (image != nullptr) image->data = info_.shmaddr;
    return image;
  }
  static void free_image(XImage* image) {
    image->data = nullptr;
    XDestroyImage(image);
  }

 private:
  XImage* header(int width, int height) {
    const int screen = DefaultScreen(display_);
    return XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap, nullptr,
                           &info_, static_cast<unsigned>(width), static_cast<unsigned>(height));
  }

  Display* display_;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

// A refresh shows the rows it rewrites to its caller in bands of about this many bytes of
// picture (and at least one row), the rows as they were being kept aside meanwhile.
constexpr size_t kCompareBandBytes = size_t{1} << 20;
int band_rows(int width, int height) {
  const size_t row_bytes = static_cast<size_t>(std::max(width, 1)) * 4;
  return static_cast<int>(
      std::clamp<size_t>(kCompareBandBytes / row_bytes, 1, static_cast<size_t>(std::max(height, 1))));
}

int mask_shift(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

#if defined(__x86_64__)
// The first pixels of a row of 32-bit little-endian BGRX pixels as RGBA with alpha 255, eight at
// a time; returns how many it converted (a multiple of 8). The same bytes as one at a time.
[[gnu::target("avx2")]] uint32_t bgrx_to_rgba_avx2(const uint8_t* in, uint8_t* out, uint32_t width) {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5, 4, 7,
                                         10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + size_t{x} * 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + size_t{x} * 4),
                        _mm256_or_si256(_mm256_shuffle_epi8(pixels, order), alpha));
  }
  return x;
}

// The same, noting in `changed` whether any pixel written differs from what `out` held there.
[[gnu::target("avx2")]] uint32_t bgrx_to_rgba_noting_avx2(const uint8_t* in, uint8_t* out, uint32_t width,
                                                          bool& changed) {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5, 4, 7,
                                         10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  __m256i differs = _mm256_setzero_si256();
  uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + size_t{x} * 4));
    const __m256i converted = _mm256_or_si256(_mm256_shuffle_epi8(pixels, order), alpha);
    auto* at = reinterpret_cast<__m256i*>(out + size_t{x} * 4);
    differs = _mm256_or_si256(differs, _mm256_xor_si256(_mm256_loadu_si256(at), converted));
    _mm256_storeu_si256(at, converted);
  }
  if (!_mm256_testz_si256(differs, differs)) changed = true;
  return x;
}
#endif

// How many leading pixels of a BGRX row the vector form converts.
uint32_t bgrx_to_rgba_vector(const uint8_t* in, uint8_t* out, uint32_t width) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return bgrx_to_rgba_avx2(in, out, width);
#endif
  (void)in;
  (void)out;
  (void)width;
  return 0;
}

// A row of BGRX pixels as RGBA with alpha 255 over `out`; true when that changed any of it.
bool bgrx_to_rgba_noting(const uint8_t* in, uint8_t* out, uint32_t width) {
  bool changed = false;
  uint32_t x = 0;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) x = bgrx_to_rgba_noting_avx2(in, out, width, changed);
#endif
  for (in += size_t{x} * 4, out += size_t{x} * 4; x < width; ++x, in += 4, out += 4) {
    const uint8_t pixel[4] = {in[2], in[1], in[0], 255};
    if (std::memcmp(out, pixel, 4) != 0) {
      std::memcpy(out, pixel, 4);
      changed = true;
    }
  }
  return changed;
}

// One area of the screen as one request read it, in the shared segment or in memory of Xlib's.
class AreaImage {
 public:
  AreaImage(XImage* image, const PixelRect& area, bool in_segment)
      : image_(image), area_(area), in_segment_(in_segment) {}
  AreaImage(AreaImage&& other) noexcept
      : image_(std::exchange(other.image_, nullptr)), area_(other.area_), in_segment_(other.in_segment_) {}
  AreaImage& operator=(AreaImage&&) = delete;
  ~AreaImage() {
    if (image_ == nullptr) return;
    if (in_segment_) {
      ShmSegment::free_image(image_);
    } else {
      XDestroyImage(image_);
    }
  }

  // The screen's rectangle the image holds.
  const PixelRect& area() const { return area_; }
  // Whether the image holds 32-bit little-endian BGRX pixels, which convert without Xlib's help.
  bool plain_bgrx() const {
    return image_->bits_per_pixel == 32 && image_->byte_order == LSBFirst && image_->red_mask == 0xFF0000 &&
           image_->green_mask == 0xFF00 && image_->blue_mask == 0xFF;
  }

  // Converts the whole rows [top, bottom) of the screen, which lie inside the area (so the area
  // starts at the screen's left edge) and are of plain BGRX pixels, as `convert` would, noting
  // which of them now differ from what the frame held: `first` and `end` enclose them (equal
  // when none did).
  void convert_rows_noting(uint32_t top, uint32_t bottom, CapturedFrame& frame, uint32_t& first, uint32_t& end) const {
    const size_t frame_row = size_t{frame.width} * 4;
    first = end = top;
    bool any = false;
    for (uint32_t y = top; y < bottom; ++y) {
      const uint8_t* in = reinterpret_cast<const uint8_t*>(image_->data) +
                          static_cast<size_t>(static_cast<int>(y) - area_.y) * image_->bytes_per_line;
      if (!bgrx_to_rgba_noting(in, frame.rgba.data() + y * frame_row, frame.width)) continue;
      if (!any) first = y;
      any = true;
      end = y + 1;
    }
  }

  // Converts `part` of the screen, which lies inside the area, to RGBA with alpha 255 at its
  // place in the frame, which holds the whole screen.
  void convert(const PixelRect& part, CapturedFrame& frame) const {
    const uint32_t w = static_cast<uint32_t>(part.width);
    const uint32_t h = static_cast<uint32_t>(part.height);
    const int from_x = part.x - area_.x, from_y = part.y - area_.y;
    const size_t frame_row = size_t{frame.width} * 4;
    auto out_row = [&](uint32_t y) {
      return frame.rgba.data() + (static_cast<size_t>(part.y) + y) * frame_row + static_cast<size_t>(part.x) * 4;
    };
    XImage* image = image_;
    if (plain_bgrx()) {
      for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* in = reinterpret_cast<const uint8_t*>(image->data) +
                            static_cast<size_t>(from_y + static_cast<int>(y)) * image->bytes_per_line +
                            static_cast<size_t>(from_x) * 4;
        uint8_t* out = out_row(y);
        const uint32_t done = bgrx_to_rgba_vector(in, out, w);
        in += size_t{done} * 4;
        out += size_t{done} * 4;
        for (uint32_t x = done; x < w; ++x, in += 4, out += 4) {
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
      uint8_t* out = out_row(y);
      for (uint32_t x = 0; x < w; ++x, out += 4) {
        const unsigned long p = XGetPixel(image, from_x + static_cast<int>(x), from_y + static_cast<int>(y));
        out[0] = scale((p >> rs) & rm, rm);
        out[1] = scale((p >> gs) & gm, gm);
        out[2] = scale((p >> bs) & bm, bm);
        out[3] = 255;
      }
    }
  }

 private:
  XImage* image_;
  PixelRect area_;
  bool in_segment_;
};

// The part of `rect` on a screen of width x height; empty when none is.
PixelRect clip_to_screen(const PixelRect& rect, int width, int height) {
  const int64_t left = std::max<int64_t>(rect.x, 0), top = std::max<int64_t>(rect.y, 0);
  const int64_t right = std::min<int64_t>(rect.right(), width), bottom = std::min<int64_t>(rect.bottom(), height);
  if (right <= left || bottom <= top) return {};
  return {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
          static_cast<int32_t>(bottom - top)};
}

// The part the two rectangles share; empty when none.
PixelRect overlap(const PixelRect& a, const PixelRect& b) {
  const int64_t left = std::max<int64_t>(a.x, b.x), top = std::max<int64_t>(a.y, b.y);
  const int64_t right = std::min(a.right(), b.right()), bottom = std::min(a.bottom(), b.bottom());
  if (right <= left || bottom <= top) return {};
  return {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
          static_cast<int32_t>(bottom - top)};
}

PixelRect bounding_box(const std::vector<PixelRect>& rects) {
  int64_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
  for (const PixelRect& r : rects) {
    left = std::min<int64_t>(left, r.x);
    top = std::min<int64_t>(top, r.y);
    right = std::max(right, r.right());
    bottom = std::max(bottom, r.bottom());
  }
  if (rects.empty()) return {};
  return {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
          static_cast<int32_t>(bottom - top)};
}

// The rows of a screen `height` rows high that the rectangles cover, as runs [first, end) from
// the top, none touching the next.
std::vector<std::pair<int, int>> row_runs(const std::vector<PixelRect>& rects, int height) {
  std::vector<std::pair<int, int>> spans;
  for (const PixelRect& r : rects) {
    const int64_t first = std::max<int64_t>(r.y, 0), end = std::min<int64_t>(r.bottom(), height);
    if (!r.empty() && first < end) spans.emplace_back(static_cast<int>(first), static_cast<int>(end));
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<int, int>> runs;
  for (const auto& span : spans) {
    if (!runs.empty() && span.first <= runs.back().second) {
      runs.back().second = std::max(runs.back().second, span.second);
    } else {
      runs.push_back(span);
    }
  }
  return runs;
}

// Above this many rectangles, the damage of one capture and the parts converted again are each
// taken as their bounding box: the parts may overlap, and each is converted on its own.
constexpr size_t kMaxDamageRects = 32;
constexpr size_t kMaxParts = 8;
// How many captures' damage is remembered: the pixels handed back are those of one of the last
// few pictures.
constexpr size_t kDamageLogLength = 8;
constexpr size_t kRememberedPictures = 4;

// A picture handed out recently: where its pixels are, which capture filled them, and what
// was drawn over the screen's pixels in it.
struct HeldPicture {
  const uint8_t* data = nullptr;
  size_t bytes = 0;
  uint64_t serial = 0;
  int width = 0;
  int height = 0;
  std::vector<PixelRect> blanked;
  bool pointer = false;
};
// The drawing each capture took from the damage (none: not known), for the last few captures.
struct DamageEntry {
  uint64_t serial = 0;
  std::optional<std::vector<PixelRect>> drawn;
};

class X11Capturer final : public ScreenCapturer {
 public:
  using ScreenCapturer::refresh;
  X11Capturer(x11::DisplayPtr display, const X11CaptureOptions& options)
      : display_(std::move(display)), exclusion_(options.exclusion), shm_(display_.get()) {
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
    // Where the drawing was, taken from the damage at each capture, so that only those parts are
    // fetched and converted again (regions need XFixes 2).
    int fixes_major = 0, fixes_minor = 0;
    if (damage_ != 0 && has_xfixes_ && XFixesQueryVersion(d, &fixes_major, &fixes_minor) && fixes_major >= 2) {
      x11::ErrorTrap trap(d);
      drawn_region_ = XFixesCreateRegion(d, nullptr, 0);
      if (trap.failed()) drawn_region_ = 0;
    }
    // Every change of the root's children (moved, resized, restacked, mapped, unmapped, created,
    // destroyed, reparented) is reported on this connection, so that the places of the program's
    // windows are asked for again only after one. Without it they are asked for at every use.
    {
      x11::ErrorTrap trap(d);
      XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
      root_watched_ = !trap.failed();
    }
  }
  ~X11Capturer() override {
    if (!x11::connection_lost(display_.get())) {
      if (drawn_region_ != 0) XFixesDestroyRegion(display_.get(), drawn_region_);
      if (damage_ != 0) XDamageDestroy(display_.get(), damage_);
    }
    shm_.reset();
  }

  bool draws_cursor() const override { return draw_cursor_; }
  bool disable_cursor_drawing() override {
    draw_cursor_ = false;
    return true;
  }

  // Only the parts of the screen drawn on since the picture whose pixels were handed back
  // (and what that picture had blanked) are converted into those pixels, from one read of the
  // area that holds them all; the rest of them already holds the screen. Anything else is read
  // and converted whole.
  Result<CapturedFrame> capture() override {
    Display* d = display_.get();
    last_.reset();
    if (x11::connection_lost(d)) return Error(x11::kConnectionLostError);
    ++serial_;
    std::optional<std::vector<PixelRect>> drawn;  // unknown without the damage region
    take_events();  // the window changes are reported with or without the damage
    if (damage_ != 0) {
      // From here on every drawing is reported again; what came before is in this picture.
      damaged_ = false;
      XDamageSubtract(d, damage_, None, drawn_region_);
      if (drawn_region_ != 0) drawn = fetch_drawn_region();
    }
    log_damage(std::move(drawn));
    int w = 0, h = 0;
    if (!x11::root_size(d, w, h) || w <= 0 || h <= 0) return Error(kEmptyScreenError);
    CapturedFrame frame;
    frame.width = static_cast<uint32_t>(w);
    frame.height = static_cast<uint32_t>(h);
    const size_t bytes = static_cast<size_t>(w) * h * 4;
    const std::optional<std::vector<PixelRect>> stale = stale_parts(std::exchange(spare_holds_, std::nullopt), w, h);
    frame.rgba = std::move(spare_pixels_);  // every byte outside `stale` holds the screen already
    drop_if_larger(frame.rgba, bytes);      // the screen became smaller
    frame.rgba.resize(bytes);
    const std::vector<PixelRect> parts = stale ? *stale : std::vector<PixelRect>{PixelRect{0, 0, w, h}};
    if (!parts.empty()) {
      JX_ASSIGN_OR_RETURN(const AreaImage read, read_area(bounding_box(parts), w, h));
      for (const PixelRect& part : parts) read.convert(part, frame);
    }
    if (x11::connection_lost(d)) return Error(x11::kConnectionLostError);
    // Asked for after the read: a window that changed before the screen was read has reported it.
    std::vector<uint64_t> excluded = windows_to_blank();
    std::vector<PixelRect> blanked = own_window_rects(excluded);
    blank_rectangles(frame, blanked);
    const bool pointer = draw_cursor_ && !x11::connection_lost(d);
    if (pointer) draw_pointer(frame);
    last_ = Shot{w, h, std::move(excluded)};
    remember_picture(frame, std::move(blanked), pointer);
    return frame;
  }

  // Pixels of one of this capturer's pictures, unchanged since, are known to hold that picture.
  void reuse_pixels(Bytes pixels) override {
    spare_holds_.reset();
    for (auto it = pictures_.begin(); it != pictures_.end(); ++it) {
      if (it->data == pixels.data() && it->bytes == pixels.size()) {
        spare_holds_ = std::move(*it);
        pictures_.erase(it);
        break;
      }
    }
    spare_pixels_ = std::move(pixels);
  }

  // Only the rows holding what was drawn since the picture (or what it and the new picture blank
  // or draw the pointer over) are rewritten, from one read of the area that holds what was
  // drawn: a band of them at a time, its old rows kept aside while its parts are converted,
  // blanked and drawn over in the order a capture follows, then shown to `compare`. A band read
  // whole, with nothing to blank or draw over in it, needs no old rows when only the changed rows
  // are asked for: its rows are converted and compared in one pass.
  Result<bool> refresh(CapturedFrame& picture, const BandCompare& compare, bool changed_rows_only) override {
    Display* d = display_.get();
    if (damage_ == 0 || drawn_region_ == 0 || pictures_.empty() || x11::connection_lost(d)) return false;
    const HeldPicture held = pictures_.back();
    if (held.data != picture.rgba.data() || held.bytes != picture.rgba.size() || held.serial != serial_) return false;
    int w = 0, h = 0;
    if (!x11::root_size(d, w, h) || w != held.width || h != held.height) return false;
    if (picture.width != static_cast<uint32_t>(w) || picture.height != static_cast<uint32_t>(h)) return false;

    last_.reset();
    ++serial_;
    take_events();
    damaged_ = false;
    XDamageSubtract(d, damage_, None, drawn_region_);
    log_damage(fetch_drawn_region());
    // Where the program's windows still show where the picture blanked them, its pixels are
    // blank already: only what was drawn there is read (and blanked again), not the whole window
    // at each caret blink.
    const bool blank_kept = own_window_rects(windows_to_blank()) == held.blanked;
    const std::optional<std::vector<PixelRect>> stale = stale_parts(held, w, h, blank_kept);
    const std::vector<PixelRect> parts = stale ? *stale : std::vector<PixelRect>{PixelRect{0, 0, w, h}};
    std::optional<AreaImage> read;
    if (!parts.empty()) {
      Result<AreaImage> got = read_area(bounding_box(parts), w, h);
      if (!got.ok()) return std::move(got).error();
      read.emplace(std::move(got).value());
    }
    // Asked for again after the read, as a capture does; free when no window changed meanwhile.
    std::vector<uint64_t> excluded = windows_to_blank();
    std::vector<PixelRect> blanked = own_window_rects(excluded);
    const bool pointer = draw_cursor_ && !x11::connection_lost(d);
    const std::optional<PixelRect> pointer_at = pointer ? load_pointer() : std::nullopt;

    std::vector<PixelRect> touched = parts;
    if (blanked != held.blanked) touched.insert(touched.end(), blanked.begin(), blanked.end());
    if (pointer_at) touched.push_back(*pointer_at);
    const int band_height = band_rows(w, h);
    const size_t row_bytes = size_t{picture.width} * 4;
    for (const auto& [first, end] : row_runs(touched, h)) {
      for (int top = first; top < end; top += band_height) {
        const int bottom = std::min(end, top + band_height);
        const PixelRect band{0, top, w, bottom - top};
        uint8_t* rows = picture.rgba.data() + static_cast<size_t>(top) * row_bytes;
        const size_t bytes = static_cast<size_t>(bottom - top) * row_bytes;
        std::vector<PixelRect> blank_here;
        for (const PixelRect& r : blanked) {
          if (PixelRect here = overlap(r, band); !here.empty()) blank_here.push_back(here);
        }
        // Rows read whole, with nothing blanked or drawn over them, are converted whole and
        // compared in one pass when only the changed rows are wanted: no copy of their old pixels
        // is made. (Their pixels outside what was drawn come out as they were.)
        const bool read_whole = read && read->area().x == 0 && read->area().width == w && read->area().y <= top &&
                                read->area().bottom() >= bottom;
        if (changed_rows_only && read_whole && blank_here.empty() && read->plain_bgrx() &&
            !(pointer_at && !overlap(*pointer_at, band).empty())) {
          uint32_t changed = 0, changed_end = 0;
          read->convert_rows_noting(static_cast<uint32_t>(top), static_cast<uint32_t>(bottom), picture, changed,
                                    changed_end);
          if (changed_end > changed) {
            compare(ByteView{}, ByteView(picture.rgba.data() + changed * row_bytes, (changed_end - changed) * row_bytes),
                    changed, changed_end - changed);
          }
          continue;
        }
        before_.assign(rows, rows + bytes);
        for (const PixelRect& part : parts) {
          if (PixelRect here = overlap(part, band); !here.empty()) read->convert(here, picture);
        }
        blank_rectangles(picture, blank_here);
        if (pointer_at) blend_pointer(picture, *pointer_at, top, bottom);
        compare(before_, ByteView(rows, bytes), static_cast<uint32_t>(top), static_cast<uint32_t>(bottom - top));
      }
    }
    if (x11::connection_lost(d)) return Error(x11::kConnectionLostError);
    last_ = Shot{w, h, std::move(excluded)};
    remember_picture(picture, std::move(blanked), pointer);
    return true;
  }

  bool unchanged_since_last_capture() override {
    Display* d = display_.get();
    if (damage_ == 0 || !last_ || draw_cursor_ || x11::connection_lost(d)) return false;
    // The size query is a round trip: every drawing the server did before it has been reported
    // once it returns.
    int w = 0, h = 0;
    if (!x11::root_size(d, w, h) || w != last_->width || h != last_->height) return false;
    take_events();
    // A blanked window that moved, changed size, appeared or went away drew on the screen (or
    // uncovered what the server then drew), so the damage covers it: only the list of windows
    // to blank is compared, which asks the server nothing.
    return !damaged_ && windows_to_blank() == last_->excluded;
  }

  // Whatever the server sends on this connection wakes the wait (a damage report, or a window
  // changing place or stacking); the next unchanged_since_last_capture tells from the damage
  // alone whether it was drawing.
  bool wait_for_drawing(int64_t timeout_ms, const ThreadWake* wake) override {
    Display* d = display_.get();
    if (damage_ == 0 || x11::connection_lost(d)) return ScreenCapturer::wait_for_drawing(timeout_ms, wake);
    if (damaged_ || XPending(d) > 0) return true;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::clamp<int64_t>(timeout_ms, 0, 1000))) <= 0) return false;
    return fds[0].revents != 0;
  }

  ScreenSize screen_size() override {
    int w = 0, h = 0;
    if (x11::connection_lost(display_.get()) || !x11::root_size(display_.get(), w, h)) return {};
    return {w, h};
  }

  std::string name() const override { return use_shm_ ? "X11 SHM" : "X11"; }

 private:
  // Reads the events that arrived, without a round trip: a damage report marks the screen as
  // drawn on, any other (a window's structure changed) the places of the program's windows as
  // to be asked for again.
  void take_events() {
    Display* d = display_.get();
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == damage_notify_) {
        damaged_ = true;
      } else {
        own_rects_.reset();
      }
    }
  }

  // The drawing the damage held until the subtraction just made, as rectangles on the screen;
  // none when the region cannot be read.
  std::optional<std::vector<PixelRect>> fetch_drawn_region() {
    int count = 0;
    XRectangle bounds{};
    XRectangle* rects = XFixesFetchRegionAndBounds(display_.get(), drawn_region_, &count, &bounds);
    if (rects == nullptr && count != 0) return std::nullopt;
    std::vector<PixelRect> drawn;
    if (count > static_cast<int>(kMaxDamageRects)) {
      drawn.push_back({bounds.x, bounds.y, bounds.width, bounds.height});
    } else {
      for (int i = 0; i < count; ++i) drawn.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    }
    if (rects != nullptr) XFree(rects);
    return drawn;
  }

  void log_damage(std::optional<std::vector<PixelRect>> drawn) {
    damage_log_.push_back({serial_, std::move(drawn)});
    if (damage_log_.size() > kDamageLogLength) damage_log_.pop_front();
  }

  // The parts of a w x h screen that pixels holding picture `held` must read again to hold the
  // screen: whatever was drawn since that picture's damage was taken, and what it blanked or
  // drew the pointer over. None (read everything) when that is not known, or not worth it.
  // `blank_kept`: the places it blanked are to be blanked again, so they need no reading.
  std::optional<std::vector<PixelRect>> stale_parts(const std::optional<HeldPicture>& held, int w, int h,
                                                    bool blank_kept = false) const {
    // The pointer is blended into the screen's pixels wherever it is now, so those must be fresh.
    if (!held || held->width != w || held->height != h || held->pointer || draw_cursor_) return std::nullopt;
    if (damage_log_.empty() || damage_log_.front().serial > held->serial + 1) return std::nullopt;
    std::vector<PixelRect> parts = blank_kept ? std::vector<PixelRect>{} : held->blanked;
    for (const DamageEntry& entry : damage_log_) {
      if (entry.serial <= held->serial) continue;
      if (!entry.drawn) return std::nullopt;
      parts.insert(parts.end(), entry.drawn->begin(), entry.drawn->end());
    }
    std::vector<PixelRect> on_screen;
    for (const PixelRect& part : parts) {
      if (PixelRect clipped = clip_to_screen(part, w, h); !clipped.empty()) on_screen.push_back(clipped);
    }
    if (on_screen.size() > kMaxParts) on_screen = {bounding_box(on_screen)};
    uint64_t area = 0;
    for (const PixelRect& part : on_screen) area += uint64_t(part.width) * uint64_t(part.height);
    // Past half the screen, the whole screen is read and converted rather than parts that may overlap.
    if (area * 2 > uint64_t(w) * uint64_t(h)) return std::nullopt;
    return on_screen;
  }

  // The screen's pixels in `area`, which lies inside the screen of w x h, read in one request, so
  // that they are all of one moment of the screen.
  Result<AreaImage> read_area(const PixelRect& area, int w, int h) {
    Display* d = display_.get();
    if (use_shm_ && segment_for(w, h)) {
      XImage* image = shm_.image(area.width, area.height);
      if (image == nullptr) return Error(kShmCaptureError);
      AreaImage read(image, area, true);
      // The request waits for its reply, which comes after any error of the request; the trap's
      // sync catches anything else.
      x11::ErrorTrap trap(d);
      const bool got = XShmGetImage(d, DefaultRootWindow(d), image, area.x, area.y, AllPlanes) != 0;
      // A resize between the size query and the copy makes the request fail; the next capture
      // sees the new size and makes a segment for it.
      if (!got || trap.failed()) {
        shm_.reset();
        return Error(kShmCaptureError);
      }
      return read;
    }
    x11::ErrorTrap trap(d);
    XImage* image = XGetImage(d, DefaultRootWindow(d), area.x, area.y, static_cast<unsigned>(area.width),
                              static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (image == nullptr || trap.failed()) {
      if (image != nullptr) XDestroyImage(image);
      return Error(kPlainCaptureError);
    }
    return AreaImage(image, area, false);
  }

  // Whether the shared segment is there, made for the whole w x h screen when it was not (or was
  // made for another size): the first picture of a screen reads it whole anyway. When none can
  // be made (a remote server) use_shm_ goes false and the capturer reads without.
  bool segment_for(int w, int h) {
    if (shm_.attached() && segment_screen_ == ScreenSize{w, h}) return true;
    segment_screen_ = {w, h};
    const size_t bytes = shm_.image_bytes(w, h);
    if (bytes != 0 && shm_.create(bytes)) return true;
    use_shm_ = false;
    return false;
  }

  void remember_picture(const CapturedFrame& frame, std::vector<PixelRect> blanked, bool pointer) {
    std::erase_if(pictures_, [&](const HeldPicture& p) { return p.data == frame.rgba.data(); });
    pictures_.push_back({frame.rgba.data(), frame.rgba.size(), serial_, static_cast<int>(frame.width),
                         static_cast<int>(frame.height), std::move(blanked), pointer});
    if (pictures_.size() > kRememberedPictures) pictures_.erase(pictures_.begin());
  }

  // The program's windows to blank: none while exclusion is off.
  std::vector<uint64_t> windows_to_blank() const {
    return exclusion_ ? exclusion_->windows_to_exclude() : std::vector<uint64_t>{};
  }

  // The parts of the windows `ids` that show on the screen. The answer is kept with its ids and
  // given again, without asking the server, until an event on this connection tells that one of
  // the windows it depends on changed: the events that arrived are taken first, so a change the
  // server made before the last reply read on this connection is always seen.
  std::vector<PixelRect> own_window_rects(const std::vector<uint64_t>& ids) {
    if (ids.empty()) return {};
    Display* d = display_.get();
    if (!x11::connection_lost(d)) {
      take_events();
      if (own_rects_ && own_rects_->ids == ids) return own_rects_->rects;
    }
    own_rects_.reset();
    bool watched = root_watched_;
    std::vector<PixelRect> rects = query_own_window_rects(ids, watched);
    if (watched) own_rects_ = OwnRects{ids, rects};
    return rects;
  }

  // The parts of the registered windows that show on the screen. X11 cannot leave a window out
  // of a capture, so its pixels are blanked; but only where it is seen: a window stacked above it
  // (the helper's own window opened over the program's) keeps its pixels. The stacking order is
  // the root's children, bottom first. Each window and those between it and the root report
  // their changes on this connection from here on; `watched` goes false when that is not sure.
  std::vector<PixelRect> query_own_window_rects(const std::vector<uint64_t>& ids, bool& watched) {
    std::vector<PixelRect> rects;
    Display* d = display_.get();
    const Window root = DefaultRootWindow(d);
    x11::ErrorTrap trap(d);  // windows may be gone; their errors are only recorded
    std::vector<Window> stack;
    {
      Window root_return = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(d, root, &root_return, &parent, &children, &count) && children != nullptr) {
        stack.assign(children, children + count);
      }
      if (children != nullptr) XFree(children);
    }
    for (uint64_t id : ids) {
      // Watched before anything of it is asked for, so that no later change goes unreported.
      const Window top = top_level_of(static_cast<Window>(id), watched);
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(d, static_cast<Window>(id), &attrs) || attrs.map_state != IsViewable) continue;
      int x = 0, y = 0;
      Window child = 0;
      if (!XTranslateCoordinates(d, static_cast<Window>(id), root, 0, 0, &x, &y, &child)) continue;
      const int border = attrs.border_width;
      std::vector<PixelRect> seen{{x - border, y - border, attrs.width + 2 * border, attrs.height + 2 * border}};
      const auto at = std::find(stack.begin(), stack.end(), top);
      if (at != stack.end()) {
        for (auto above = at + 1; above != stack.end() && !seen.empty(); ++above) {
          XWindowAttributes over{};
          if (!XGetWindowAttributes(d, *above, &over) || over.map_state != IsViewable || over.c_class == InputOnly) {
            continue;
          }
          const PixelRect cover{over.x, over.y, over.width + 2 * over.border_width, over.height + 2 * over.border_width};
          std::vector<PixelRect> rest;
          for (const PixelRect& part : seen) subtract_rect(part, cover, rest);
          seen = std::move(rest);
        }
      }
      rects.insert(rects.end(), seen.begin(), seen.end());
    }
    if (trap.failed()) watched = false;
    return rects;
  }

  // The root's child that holds `window` (a window manager puts it in a frame of its own).
  // `window` and each window above it up to that child report their moves, resizes, maps,
  // unmaps and reparenting on this connection, each from before its parent is asked for;
  // `watched` goes false when the way up was not found.
  Window top_level_of(Window window, bool& watched) {
    Display* d = display_.get();
    const Window root = DefaultRootWindow(d);
    for (int depth = 0; depth < 64; ++depth) {
      if (window != root) XSelectInput(d, window, StructureNotifyMask);  // the root's are watched already
      Window root_return = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(d, window, &root_return, &parent, &children, &count)) {
        watched = false;
        return window;
      }
      if (children != nullptr) XFree(children);
      if (parent == 0 || parent == root) return window;
      window = parent;
    }
    watched = false;
    return window;
  }

  void draw_pointer(CapturedFrame& frame) {
    if (const std::optional<PixelRect> at = load_pointer()) {
      blend_pointer(frame, *at, 0, static_cast<int>(frame.height));
    }
  }

  // Reads the pointer's image into argb_; where it goes on the screen, or none without one.
  std::optional<PixelRect> load_pointer() {
    if (!has_xfixes_) return std::nullopt;
    XFixesCursorImage* cursor = XFixesGetCursorImage(display_.get());
    if (cursor == nullptr) return std::nullopt;
    const size_t count = static_cast<size_t>(cursor->width) * cursor->height;
    argb_.resize(count);
    for (size_t i = 0; i < count; ++i) argb_[i] = static_cast<uint32_t>(cursor->pixels[i]);
    const PixelRect at{cursor->x - cursor->xhot, cursor->y - cursor->yhot, cursor->width, cursor->height};
    XFree(cursor);
    return at;
  }

  // Blends the rows of the pointer image at `at` that lie in rows [top, bottom) of the frame.
  void blend_pointer(CapturedFrame& frame, const PixelRect& at, int top, int bottom) {
    const int64_t first = std::max<int64_t>(top, at.y) - at.y;
    const int64_t end = std::min<int64_t>(bottom, at.bottom()) - at.y;
    if (end <= first) return;
    composite_premultiplied_argb(frame, at.x, static_cast<int32_t>(at.y + first), at.width,
                                 static_cast<int32_t>(end - first),
                                 std::span<const uint32_t>(argb_).subspan(static_cast<size_t>(first) * at.width));
  }

  x11::DisplayPtr display_;
  std::shared_ptr<const CaptureExclusion> exclusion_;
  ShmSegment shm_;
  ScreenSize segment_screen_;  // the screen's size when the segment was made
  std::vector<uint32_t> argb_;
  Bytes before_;                            // the rows of a band as they were, while refresh rewrites them
  Bytes spare_pixels_;                      // lent by reuse_pixels to the next capture
  std::vector<HeldPicture> pictures_;       // oldest first
  std::optional<HeldPicture> spare_holds_;  // what spare_pixels_ holds, when known
  std::deque<DamageEntry> damage_log_;
  uint64_t serial_ = 0;  // of the last capture begun
  XserverRegion drawn_region_ = 0;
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
  // The places of the program's windows last asked for, with the windows they are of; dropped
  // by any event other than a damage report.
  struct OwnRects {
    std::vector<uint64_t> ids;
    std::vector<PixelRect> rects;
  };
  std::optional<OwnRects> own_rects_;
  bool root_watched_ = false;  // the root's children report their changes on this connection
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
