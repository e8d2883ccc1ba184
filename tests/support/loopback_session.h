#pragma once
// A whole session inside one process, for the session driver, the end-to-end tests and the
// benchmarks: a host and a viewer joined over 127.0.0.1, through the password handshake, with
// the host's platform facilities supplied by the caller. Also the picture stamp that lets the
// viewer name the capture a decoded picture came from, so that latency can be measured without
// putting time stamps on the wire.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/bytes.h"
#include "base/picture.h"
#include "base/result.h"
#include "platform/input_injector.h"
#include "platform/screen_capturer.h"
#include "session/host_session.h"
#include "session/viewer_session.h"

namespace jx {

// The stamp: 16 bits of a capture number as 16 cells of 16 x 16 pixels along the top-left
// edge (black 0, white 1), rows 0..15, columns 0..255. Survives JPEG and H.264 coding.
inline constexpr uint32_t kStampCellPixels = 16;
inline constexpr uint32_t kStampBits = 16;
inline constexpr uint32_t kStampWidth = kStampCellPixels * kStampBits;

// Paints `number` (mod 65,536) into the picture's stamp area; pictures narrower than the stamp
// or shorter than a cell are left alone.
void stamp_picture(CapturedFrame& picture, uint32_t number);
// Reads the stamp of an RGBA picture (sampling each cell's centre), or none when the picture
// is too small or a cell is neither clearly dark nor clearly light.
std::optional<uint32_t> read_stamp(ByteView rgba, uint32_t width, uint32_t height);

// Capture times by stamp number, written by the capture thread and read by the measuring side.
class CaptureLog {
 public:
  void record(uint32_t stamp, int64_t at_us);
  std::optional<int64_t> captured_at_us(uint32_t stamp) const;
  uint64_t captures() const { return captures_.load(); }

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, int64_t> at_us_;
  std::atomic<uint64_t> captures_{0};
};

// Microseconds on the steady clock (the measuring clock of the driver, not the session clock).
int64_t steady_us();

// Wraps a capturer: stamps every picture with a running number and records when it was taken.
class StampingCapturer final : public ScreenCapturer {
 public:
  StampingCapturer(std::unique_ptr<ScreenCapturer> inner, std::shared_ptr<CaptureLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  bool draws_cursor() const override { return inner_->draws_cursor(); }
  bool disable_cursor_drawing() override { return inner_->disable_cursor_drawing(); }
  Result<CapturedFrame> capture() override;
  void reuse_pixels(Bytes pixels) override { inner_->reuse_pixels(std::move(pixels)); }
  ScreenSize screen_size() override { return inner_->screen_size(); }
  std::string name() const override { return inner_->name(); }

 private:
  std::unique_ptr<ScreenCapturer> inner_;
  std::shared_ptr<CaptureLog> log_;
  uint32_t next_ = 0;
};

// A still grey desktop on which one 96 x 96 box moves 8 pixels per picture: a small changing
// region. Never draws a pointer.
class MovingBoxCapturer final : public ScreenCapturer {
 public:
  MovingBoxCapturer(int32_t width, int32_t height) : size_{width, height} {}
  bool draws_cursor() const override { return false; }
  bool disable_cursor_drawing() override { return false; }
  Result<CapturedFrame> capture() override;
  ScreenSize screen_size() override { return size_; }
  std::string name() const override { return "moving-box"; }

 private:
  ScreenSize size_;
  uint64_t index_ = 0;
};

// A picture that scrolls 4 pixels to the left with every capture, so that every pixel changes,
// made by copying rows out of a texture prepared once (about as cheap as a screen grab).
class ScrollingCapturer final : public ScreenCapturer {
 public:
  ScrollingCapturer(int32_t width, int32_t height);
  bool draws_cursor() const override { return false; }
  bool disable_cursor_drawing() override { return false; }
  Result<CapturedFrame> capture() override;
  // Pictures are filled into pixels given back here, as a screen capturer does.
  void reuse_pixels(Bytes pixels) override { spare_ = std::move(pixels); }
  ScreenSize screen_size() override { return size_; }
  std::string name() const override { return "scrolling"; }

 private:
  static constexpr uint32_t kScrollPeriod = 256;
  ScreenSize size_;
  uint32_t stride_;
  Bytes texture_;
  Bytes spare_;
  uint64_t index_ = 0;
};

// Wraps an injector and keeps a line for each call (the lines of RecordingInjector), passing
// every call on. Shared between the injection thread and the reader; thread-safe.
class InputLog {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};
std::unique_ptr<InputInjector> logging_injector(std::unique_ptr<InputInjector> inner, std::shared_ptr<InputLog> log);

struct LoopbackOptions {
  std::string password = "loopback-密码";
  // Test-only: run the session on JPEG tiles on both ends although the viewer offered both
  // codecs (the product viewer always gets H.264 from the host).
  bool force_jpeg = false;
  HostPermissions permissions;
  HostEnvironment host_environment;  // empty members take this machine's facilities
  std::shared_ptr<Clipboard> viewer_clipboard = std::make_shared<NullClipboard>();
  std::shared_ptr<ViewerSessionTools> viewer_tools = make_null_viewer_tools();
  // The viewer's window repaint handle; none: no window.
  std::shared_ptr<RepaintHandle> viewer_repaint;
};

// Both ends of one running session. Dropping it ends the session as the connection manager
// does (Bye, the stop flags, the connection closed) and waits for the viewer threads.
struct LoopbackSession {
  LoopbackSession() = default;
  LoopbackSession(LoopbackSession&&) = default;
  LoopbackSession& operator=(LoopbackSession&&) = default;
  ~LoopbackSession();

  // Sends Bye from the viewer, sets both stop flags and closes the connection.
  void end();

  HostSession host;
  std::unique_ptr<ViewerSession> viewer;
  uint8_t codec = kCodecH264;  // the codec both ends run
  uint32_t screen_width = 0;   // as the handshake reported it
  uint32_t screen_height = 0;
};

// Listens on 127.0.0.1, dials it, runs both handshakes, starts the host threads and the viewer
// threads and sends the viewer's Ready, as the connection manager does. Blocks for the
// handshake (at most a few seconds). Errors: the dial's, either handshake's, or a thread's.
Result<std::unique_ptr<LoopbackSession>> start_loopback_session(LoopbackOptions options);

}  // namespace jx
