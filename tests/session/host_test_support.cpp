#include "host_test_support.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace jx::host_testing {

// Skipped messages are gone for later calls. A disconnect ends the wait early, while a plain
// timeout falls through to the loop condition.
std::optional<Frame> next_of_kind(Transport& transport, MessageKind kind, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Worked out anew on each pass, so a stream of other messages can't stretch the total beyond
    // timeout_ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    Received<Frame> got = transport.inbound().recv_for(left);
    if (got.status == RecvStatus::kDisconnected) return std::nullopt;
    if (got.ok() && got.value->kind == kind) return std::move(*got.value);
  }
  return std::nullopt;
}

std::optional<Control> next_control(Transport& transport, size_t variant, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left counts as none.
    if (left.count() <= 0) return std::nullopt;
    // Hands on just the time that remains: with 3000 ms and an unwanted Control after 1200 ms, the
    // next wait gets 1800 ms.
    std::optional<Frame> frame = next_of_kind(transport, MessageKind::kControl, static_cast<int>(left.count()));
    if (!frame) return std::nullopt;
    Result<Control> control = parse_control(frame->body);
    // Control messages that don't parse are skipped like those of another variant.
    if (control.ok() && control->value.index() == variant) return std::move(*control);
  }
}

// Uses up the whole window unless the link disconnects, since silence so far says nothing about
// what may still come.
std::vector<Frame> drain(Transport& transport, int window_ms) {
  std::vector<Frame> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(window_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    Received<Frame> got = transport.inbound().recv_for(left);
    if (got.status == RecvStatus::kDisconnected) return out;
    if (got.ok()) out.push_back(std::move(*got.value));
  }
}

// Forwards each call to the owner's RecordingInjector under the owner's mutex. It holds a plain
// reference, so the LockedRecorder must outlive the injectors it makes; those share one list of
// calls.
class LockedInjector final : public InputInjector {
 public:
  explicit LockedInjector(LockedRecorder& owner) : owner_(owner) {}
  template <typename F>
  auto locked(F f) {
    // Held while `f` runs. The result is returned by value, so nothing refers to the recorder once
    // the lock is gone.
    std::lock_guard lock(owner_.mu_);
    return f(owner_.recorder_);
  }
  ScreenBounds screen_bounds() override { return locked([&](RecordingInjector& r) { return r.screen_bounds(); }); }
  Status move_pointer(int32_t x, int32_t y) override {
    return locked([&](RecordingInjector& r) { return r.move_pointer(x, y); });
  }
  Status press_button(PointerButton b, bool down) override {
    return locked([&](RecordingInjector& r) { return r.press_button(b, down); });
  }
  Status turn_wheel(int32_t n) override { return locked([&](RecordingInjector& r) { return r.turn_wheel(n); }); }
  Status press_key(uint16_t k, bool down) override {
    return locked([&](RecordingInjector& r) { return r.press_key(k, down); });
  }
  Status type_text(std::string_view t) override { return locked([&](RecordingInjector& r) { return r.type_text(t); }); }

 private:
  LockedRecorder& owner_;
};

std::vector<std::string> LockedRecorder::calls() const {
  std::lock_guard lock(mu_);
  // The copy is made before the lock is released, so the caller can compare it while the injector
  // goes on recording.
  return recorder_.calls;
}

std::unique_ptr<InputInjector> LockedRecorder::make_injector() { return std::make_unique<LockedInjector>(*this); }

void RecordingTools::add(std::string line) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(line));
}
void RecordingTools::on_file_offer(const FileOffer& offer, const TransportSender&) {
  add("offer " + std::to_string(offer.file_id));
}
// Records the length, not the bytes: three bytes for file 7 at offset 0 give "chunk 7 0 3".
void RecordingTools::on_file_chunk(const FileChunkView& chunk, const TransportSender&) {
  add("chunk " + std::to_string(chunk.file_id) + " " + std::to_string(chunk.offset) + " " +
      std::to_string(chunk.data.size()));
}
void RecordingTools::on_file_ack(const FileAck& ack) { add("ack " + std::to_string(ack.file_id)); }
// The line holds the variant index alone, so messages of the same alternative look alike whatever
// they carry.
void RecordingTools::on_terminal(const TerminalMsg& message, const TransportSender&) {
  add("terminal " + std::to_string(message.value.index()));
}
void RecordingTools::on_tunnel(const TunnelMsg& message, const TransportSender&) {
  add("tunnel " + std::to_string(message.value.index()));
}
void RecordingTools::on_session_end() { add("end"); }
std::vector<std::string> RecordingTools::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

namespace {

// Passes everything to the test pattern except that capture() goes through the probe first. The
// probe is shared, so the test can read and change it while a host thread owns the capturer.
class ProbedCapturer final : public ScreenCapturer {
 public:
  ProbedCapturer(int32_t width, int32_t height, std::shared_ptr<CaptureProbe> probe)
      : pattern_(width, height), probe_(std::move(probe)) {}
  bool draws_cursor() const override { return pattern_.draws_cursor(); }
  bool disable_cursor_drawing() override { return pattern_.disable_cursor_drawing(); }
  Result<CapturedFrame> capture() override {
    // Counted before the failure check, so failed attempts are included.
    probe_->captures.fetch_add(1);
    // Looked at on each capture, so a test can make a running session fail and recover.
    if (probe_->fail.load()) return Error("屏幕不可用");
    return pattern_.capture();
  }
  ScreenSize screen_size() override { return pattern_.screen_size(); }
  std::string name() const override { return pattern_.name(); }

 private:
  TestPatternCapturer pattern_;
  std::shared_ptr<CaptureProbe> probe_;
};

}  // namespace

std::unique_ptr<ScreenCapturer> probed_pattern_capturer(int32_t width, int32_t height,
                                                        std::shared_ptr<CaptureProbe> probe) {
  return std::make_unique<ProbedCapturer>(width, height, std::move(probe));
}

CursorState ScriptedCursor::state() {
  std::lock_guard lock(mu_);
  return state_;
}
std::optional<CursorImage> ScriptedCursor::image() {
  std::lock_guard lock(mu_);
  // Counts the request even when no image is set.
  ++image_reads_;
  return image_;
}
void ScriptedCursor::set_state(CursorState state) {
  std::lock_guard lock(mu_);
  state_ = state;
}
void ScriptedCursor::set_image(std::optional<CursorImage> image) {
  std::lock_guard lock(mu_);
  image_ = std::move(image);
}
int ScriptedCursor::image_reads() const {
  std::lock_guard lock(mu_);
  return image_reads_;
}

CursorImage cursor_image(uint16_t width, uint16_t height, uint16_t hotspot_x, uint16_t hotspot_y, uint64_t serial,
                         uint8_t value) {
  CursorImage image;
  image.width = width;
  image.height = height;
  image.hotspot_x = hotspot_x;
  image.hotspot_y = hotspot_y;
  // Widening the first factor makes the whole product size_t; 65535 x 65535 x 4 would overflow an
  // int. Four bytes per pixel, so a 2 x 3 image gets 24 bytes, and `value` fills the alpha byte as
  // well.
  image.rgba.assign(size_t{width} * height * 4, value);
  image.serial = serial;
  return image;
}

}  // namespace jx::host_testing
