/*
 * Turns the polled pointer state into wire reports and sends them from one blocking loop. The loop
 * hands each reading to the reporter, which compares it with the report it last returned and
 * yields nothing when both agree. A yielded report is wrapped in a Control message and sent. The
 * reporter remembers a report before it is sent, so one whose send failed would not be produced
 * again; the loop ends there.
 */
#include "session/cursor_feedback_host.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "net/send.h"

namespace jx {

std::optional<CursorShape> cursor_shape_from_image(const CursorImage& image) {
  if (image.width < 1 || image.width > kMaxCursorEdge || image.height < 1 || image.height > kMaxCursorEdge) {
    return std::nullopt;
  }
  if (image.hotspot_x >= image.width || image.hotspot_y >= image.height) return std::nullopt;
  // The count must match exactly: a 128 × 128 picture needs 65536 bytes, and a longer buffer is
  // refused like a shorter one.
  if (image.rgba.size() != size_t{image.width} * image.height * 4) return std::nullopt;
  return CursorShape{image.width, image.height, image.hotspot_x, image.hotspot_y,
                     Bytes(image.rgba.begin(), image.rgba.end())};
}

std::optional<CursorFeedback> CursorReporter::poll(CursorSource& source, const CaptureGeometry& geometry,
                                                   int64_t now_ms) {
  const CursorState state = source.state();
  if (!refresh_started_) {
    refresh_started_ = true;
    refresh_ms_ = now_ms;
  } else if (now_ms - refresh_ms_ >= kCursorShapeRefreshMs) {
    // With the serial forgotten, a present pointer counts as new below and its picture is read
    // again; an identical picture is then filtered out against `last_shape_`.
    last_serial_.reset();
    refresh_ms_ = now_ms;
  }

  const uint8_t buttons = state.present ? state.buttons : 0;
  const bool reread =
      state.present && (last_serial_ != state.serial || (last_ && last_->buttons != buttons));
  // An absent pointer clears the serial, so its return forces a read even under the old serial.
  last_serial_ = state.present ? std::optional<uint64_t>(state.serial) : std::nullopt;

  std::optional<CursorShape> new_shape;
  if (reread) {
    std::optional<CursorImage> image = source.image();
    std::optional<CursorShape> shape = image ? cursor_shape_from_image(*image) : std::nullopt;
    if (shape) {
      shape_serial_ = state.serial;
      if (shape != last_shape_) {
        last_shape_ = shape;
        new_shape = std::move(shape);
      }
    } else {
      // Hides the pointer until a later read succeeds. The serial is already noted as seen, so
      // that read waits for a new serial, a button change, a return from absence or the refresh.
      shape_serial_.reset();
    }
  }

  const int64_t dx = (state.present ? int64_t{state.x} : 0) - geometry.origin_x;
  const int64_t dy = (state.present ? int64_t{state.y} : 0) - geometry.origin_y;
  // An empty area counts as one pixel, because clamp needs an upper bound that is not below the
  // lower one.
  const int64_t w = std::max<uint32_t>(geometry.area_width, 1);
  const int64_t h = std::max<uint32_t>(geometry.area_height, 1);
  LastReport report;
  report.origin_x = geometry.origin_x;
  report.origin_y = geometry.origin_y;
  report.area_width = geometry.area_width;
  report.area_height = geometry.area_height;
  report.x = static_cast<int32_t>(std::clamp<int64_t>(dx, 0, w - 1));
  report.y = static_cast<int32_t>(std::clamp<int64_t>(dy, 0, h - 1));
  report.width = static_cast<int32_t>(std::min<int64_t>(w, INT32_MAX));
  report.height = static_cast<int32_t>(std::min<int64_t>(h, INT32_MAX));
  // Tests the unclamped offsets: with origin 1920 and the pointer at 1900, dx is -20, so x is sent
  // as 0 but the pointer is not visible.
  report.visible = state.present && shape_serial_ == state.serial && dx >= 0 && dx < w && dy >= 0 && dy < h;
  report.buttons = buttons;

  const bool area_changed = !last_ || last_->origin_x != report.origin_x || last_->origin_y != report.origin_y ||
                            last_->area_width != report.area_width || last_->area_height != report.area_height;
  std::optional<CursorShape> shape_to_send = std::move(new_shape);
  if (area_changed) {
    // A changed area carries the known shape again, even when the relative position stayed the
    // same.
    if (!shape_to_send) shape_to_send = last_shape_;
  } else if (!shape_to_send && last_->x == report.x && last_->y == report.y && last_->width == report.width &&
             last_->height == report.height && last_->visible == report.visible && last_->buttons == report.buttons) {
    return std::nullopt;
  }
  last_ = report;
  return CursorFeedback{++seq_,         report.x,       report.y, report.width, report.height, report.visible,
                        report.buttons, std::move(shape_to_send)};
}

void cursor_feedback_loop(const TransportSender& transport, const StopFlag& stop, const SharedGeometry& geometry,
                          CursorSource& source, Clock& clock, ThreadWake* wake) {
  CursorReporter reporter;
  while (!stop->load()) {
    const bool congested = transport.queued_frames() >= kMaxFramesInFlight;
    if (!congested) {
      // Taken before the geometry is read: a new one set after this look wakes the wait below.
      if (wake) (void)wake->take();
      std::optional<CursorFeedback> report = reporter.poll(source, geometry.get(), clock.monotonic_ms());
      if (report) {
        Status sent = send_payload(transport, static_cast<uint8_t>(MessageKind::kControl),
                                   control_to_bytes(Control{std::move(*report)}));
        if (!sent.ok()) return;
      }
    }
    // While congested only this sleep runs, so the queue is looked at again soon and the skipped
    // movements merge into one later report.
    std::this_thread::sleep_for(std::chrono::milliseconds(kCursorPollMs));
    // A moving pointer has reported a change by now; a still one costs nothing until it moves.
    if (!congested && !stop->load()) (void)source.wait_for_change(kCursorIdleWaitMs, wake);
  }
}

}  // namespace jx
