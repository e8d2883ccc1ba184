#pragma once
// The probe's two ends. On the host's display it draws what the scenes need: a still desktop,
// a calibration rectangle, a 96 × 96 box carrying a frame number, and two full-screen scenes (a
// scrolling page and a zooming photo) that carry their frame number at two far corners. On the
// viewer's display it finds where the host's screen is shown and reads the frame numbers back;
// two corners read from one moment of the viewer's screen tell a torn picture from a whole one.
// Both ends are stamped with the same steady clock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Xlib stays out of this header: its macros (Status, Bool) break other headers.
typedef struct _XDisplay Display;
struct _XGC;

namespace jx::bench {

// A frame number travels as a 4 × 4 grid of black and white cells: twelve bits of the number
// and four check bits, so that a torn or blurred reading is refused rather than misread.
inline constexpr int kCodeCells = 4;
inline constexpr int kCellPx = 24;
inline constexpr int kCodePx = kCodeCells * kCellPx;  // 96
inline constexpr uint32_t kCodeMask = 0xFFF;

uint16_t code_pattern(uint32_t number);
std::optional<uint32_t> code_number(uint16_t pattern);

// Where a full-screen scene stamps its frame number: near the top-left corner and near the
// bottom-right one, the two places a picture shown in parts is farthest apart.
struct StampPlaces {
  int left_x = 0, top_y = 0;
  int right_x = 0, bottom_y = 0;
};
StampPlaces stamp_places(int screen_width, int screen_height);

// Where the host's screen appears on the viewer's: viewer = scale × host + offset, per axis.
struct Mapping {
  double scale_x = 1, offset_x = 0, scale_y = 1, offset_y = 0;
  double x(double host_x) const { return scale_x * host_x + offset_x; }
  double y(double host_y) const { return scale_y * host_y + offset_y; }
};

class HostCanvas {
 public:
  explicit HostCanvas(const std::string& display);
  ~HostCanvas();
  HostCanvas(const HostCanvas&) = delete;
  HostCanvas& operator=(const HostCanvas&) = delete;
  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // A still desktop as the root window's background: a gradient with icons and a task bar.
  void show_desktop();
  // The calibration rectangle (magenta, the middle half of the screen), shown or hidden.
  void calibration(bool shown);
  // The calibration rectangle's place on the host's screen.
  int calibration_x() const { return width_ / 4; }
  int calibration_y() const { return height_ / 4; }
  int calibration_width() const { return width_ / 2; }
  int calibration_height() const { return height_ / 2; }

  // The box at (x, y) showing `number`; waits until the server has drawn it.
  void show_box(int x, int y, uint32_t number);
  void hide_box();

  // The scrolling page: covers the whole screen; each step moves it up by `step_px` rows and
  // paints `number` at both stamp places. Waits until the server has drawn it.
  void start_page();
  void scroll_page(uint32_t step, int step_px, const StampPlaces& stamps, uint32_t number);
  void stop_page();

  // The zooming photo: covers the whole screen; each step shows the photo at the step's zoom
  // with `number` at both stamp places, put in one request, so that the host's screen never
  // holds half a step. Waits until the server has drawn it. False when the display's pixels
  // are not 32 bits.
  bool start_zoom();
  void show_zoom(uint32_t step, const StampPlaces& stamps, uint32_t number);
  void stop_zoom();

 private:
  struct ZoomTarget;

  // X resources are XIDs (unsigned long) and GCs.
  void paint_code(unsigned long target, int x, int y, uint32_t number);

  Display* display_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  _XGC* black_ = nullptr;
  _XGC* white_ = nullptr;
  _XGC* copy_ = nullptr;
  unsigned long calibration_window_ = 0;
  unsigned long box_ = 0;
  unsigned long page_ = 0;
  std::unique_ptr<ZoomTarget> zoom_;
};

class ViewerScreen {
 public:
  explicit ViewerScreen(const std::string& display);
  ~ViewerScreen();
  ViewerScreen(const ViewerScreen&) = delete;
  ViewerScreen& operator=(const ViewerScreen&) = delete;
  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  // Number of magenta pixels on the whole screen, with their bounding box (x0, y0, x1, y1).
  int magenta_pixels(int box[4]);
  // Waits (up to `timeout_ms`) until the host's calibration rectangle shows the same bounding
  // box twice in a row, and derives the mapping from it.
  std::optional<Mapping> calibrate(const HostCanvas& host, int timeout_ms);

  // Reads the code whose top-left corner is at host (x, y) through `mapping`, from a picture of
  // the viewer's screen taken by `grab`; none when it cannot be read.
  struct Grab {
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<uint8_t> luma;  // row by row
  };
  bool grab(int x, int y, int width, int height, Grab& out);
  // Two areas (x0, y0, x1, y1) from the same moment: the viewer's X server draws nothing for
  // its other clients between the two reads.
  bool grab_both(const int first_area[4], const int second_area[4], Grab& first, Grab& second);
  static std::optional<uint32_t> read_code(const Grab& grab, const Mapping& mapping, int host_x, int host_y);

 private:
  Display* display_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace jx::bench
