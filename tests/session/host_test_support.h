#pragma once
// Fixtures for the host session tests: message waits and thread-safe recording stand-ins for the
// injector, capturer, pointer and session tools.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/transport.h"
#include "platform/cursor_source.h"
#include "platform/input_injector.h"
#include "platform/screen_capturer.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "session/session_tools.h"
#include "support/eventually.h"
#include "support/loopback.h"
#include "support/require.h"

namespace jx::host_testing {

// The next message of `kind` on `transport` within `timeout_ms`, skipping other kinds.
std::optional<Frame> next_of_kind(Transport& transport, MessageKind kind, int timeout_ms = 3000);
// The next Control message whose variant index is `variant`, skipping everything else.
std::optional<Control> next_control(Transport& transport, size_t variant, int timeout_ms = 3000);
// Every message that arrives within `window_ms`.
std::vector<Frame> drain(Transport& transport, int window_ms);

// A RecordingInjector behind a lock, so that a test can read the calls while "jx-inject" adds.
class LockedRecorder {
 public:
  std::vector<std::string> calls() const;
  std::unique_ptr<InputInjector> make_injector();  // injectors recording into this object

 private:
  friend class LockedInjector;
  mutable std::mutex mu_;
  RecordingInjector recorder_;
};

// Session tools that record one line per call ("offer 7", "chunk 7 0 3", "ack 7", "terminal 2",
// "tunnel 0", "end").
class RecordingTools final : public HostSessionTools {
 public:
  void on_file_offer(const FileOffer& offer, const TransportSender&) override;
  void on_file_chunk(const FileChunkView& chunk, const TransportSender&) override;
  void on_file_ack(const FileAck& ack) override;
  void on_terminal(const TerminalMsg& message, const TransportSender&) override;
  void on_tunnel(const TunnelMsg& message, const TransportSender&) override;
  void on_session_end() override;
  std::vector<std::string> calls() const;

 private:
  void add(std::string line);
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A capturer wrapping the test pattern that counts captures and can be told to fail.
struct CaptureProbe {
  std::atomic<uint64_t> captures{0};
  std::atomic<bool> fail{false};
};
std::unique_ptr<ScreenCapturer> probed_pattern_capturer(int32_t width, int32_t height,
                                                        std::shared_ptr<CaptureProbe> probe);

// A pointer the test moves by hand. Thread-safe.
class ScriptedCursor final : public CursorSource {
 public:
  CursorState state() override;
  std::optional<CursorImage> image() override;
  void set_state(CursorState state);
  void set_image(std::optional<CursorImage> image);
  int image_reads() const;

 private:
  mutable std::mutex mu_;
  CursorState state_;
  std::optional<CursorImage> image_;
  int image_reads_ = 0;
};

// A pointer picture of the given size whose pixels are all `value`.
CursorImage cursor_image(uint16_t width, uint16_t height, uint16_t hotspot_x, uint16_t hotspot_y, uint64_t serial,
                         uint8_t value = 200);

}  // namespace jx::host_testing
