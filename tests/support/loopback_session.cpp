/*
 * Runs a host and a viewer against each other in one process and supplies screen sources whose
 * pictures can be traced. Starting a session connects two transports, runs the handshakes in
 * parallel and only then hands each transport to its side's threads. The stamping capturer paints
 * a running number into each picture and logs its capture time under it, so the number read back
 * from a decoded picture leads to that time.
 */
#include "support/loopback_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <utility>

#include "base/random.h"
#include "net/send.h"
#include "session/handshake.h"
#include "support/fake_clock.h"
#include "support/loopback.h"

namespace jx {

void stamp_picture(CapturedFrame& picture, uint32_t number) {
  if (picture.width < kStampWidth || picture.height < kStampCellPixels) return;
  for (uint32_t bit = 0; bit < kStampBits; ++bit) {
    // The highest bit goes into the leftmost cell: number 5 makes cells 13 and 15 white and the
    // rest black. Bits above the sixteenth are not looked at, so 65,536 paints the same as 0.
    const uint8_t value = ((number >> (kStampBits - 1 - bit)) & 1U) != 0 ? 255 : 0;
    for (uint32_t y = 0; y < kStampCellPixels; ++y) {
      uint8_t* row = &picture.rgba[(static_cast<size_t>(y) * picture.width + bit * kStampCellPixels) * 4];
      for (uint32_t x = 0; x < kStampCellPixels; ++x) {
        row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = value;
        row[x * 4 + 3] = 255;
      }
    }
  }
}

std::optional<uint32_t> read_stamp(ByteView rgba, uint32_t width, uint32_t height) {
  if (width < kStampWidth || height < kStampCellPixels || rgba.size() < static_cast<size_t>(width) * height * 4) {
    return std::nullopt;
  }
  uint32_t number = 0;
  const size_t row = kStampCellPixels / 2;
  for (uint32_t bit = 0; bit < kStampBits; ++bit) {
    // Cell centres lie farthest from the edges, where coding mixes neighbours; bit 2 is sampled at
    // column 40, row 8.
    const size_t x = bit * kStampCellPixels + kStampCellPixels / 2;
    const uint8_t* p = &rgba[(row * width + x) * 4];
    const uint32_t level = (uint32_t{p[0]} + p[1] + p[2]) / 3;
    // A cell caught between two values (a picture still being refined) reads as no stamp.
    if (level > 64 && level < 192) return std::nullopt;
    // Bits arrive highest first, the order they were painted in. A mean up to 64 counts as 0 and
    // one from 192 as 1, which leaves room for coding loss.
    number = (number << 1) | (level >= 192 ? 1U : 0U);
  }
  return number;
}

void CaptureLog::record(uint32_t stamp, int64_t at_us) {
  std::lock_guard lock(mu_);
  // Numbers repeat after 65,536 pictures and the newer time then replaces the older, so a stamp
  // must be looked up before its number comes round again.
  at_us_[stamp] = at_us;
  captures_.fetch_add(1);
}

std::optional<int64_t> CaptureLog::captured_at_us(uint32_t stamp) const {
  std::lock_guard lock(mu_);
  auto it = at_us_.find(stamp);
  if (it == at_us_.end()) return std::nullopt;
  return it->second;
}

int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Result<CapturedFrame> StampingCapturer::capture() {
  // Taken before the grab, so that a latency measured from it includes the time the grab takes.
  const int64_t at_us = steady_us();
  auto picture = inner_->capture();
  if (!picture) return picture;
  // Reached only after a successful grab, so a failed one uses up no number and leaves no log
  // entry.
  const uint32_t number = next_++ & 0xFFFF;
  stamp_picture(picture.value(), number);
  log_->record(number, at_us);
  return picture;
}

Result<CapturedFrame> MovingBoxCapturer::capture() {
  constexpr uint32_t kBox = 96;
  const auto width = static_cast<uint32_t>(std::max(size_.width, 0));
  const auto height = static_cast<uint32_t>(std::max(size_.height, 0));
  if (width == 0 || height == 0) return Error(kEmptyScreenError);
  CapturedFrame picture{Bytes(static_cast<size_t>(width) * height * 4), width, height};
  for (size_t i = 0; i < picture.rgba.size(); i += 4) {
    picture.rgba[i] = 58;
    picture.rgba[i + 1] = 110;
    picture.rgba[i + 2] = 165;
    picture.rgba[i + 3] = 255;
  }
  // At width 1000 this is 904: the left edge steps 0, 8, up to 896, and the 114th picture is back
  // at 0. A picture no wider than the box gets 1, which holds the box at the left and avoids a
  // remainder by zero.
  const uint64_t travel = width > kBox ? width - kBox : 1;
  const auto left = static_cast<uint32_t>((index_ * 8) % travel);
  const uint32_t top = height > kBox ? height / 2 - kBox / 2 : 0;
  for (uint32_t y = top; y < std::min(height, top + kBox); ++y) {
    for (uint32_t x = left; x < std::min(width, left + kBox); ++x) {
      uint8_t* p = &picture.rgba[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = 240;
      // The offsets reach at most 95, so the two gradients end at 215 and 135 and do not wrap.
      p[1] = static_cast<uint8_t>(120 + (x - left));
      p[2] = static_cast<uint8_t>(40 + (y - top));
    }
  }
  ++index_;
  return picture;
}

// The texture is 256 columns wider than the screen, so that a window shifted by up to 252 columns
// stays inside its row. `texture_` is sized from `stride_`, which must stay declared before it.
ScrollingCapturer::ScrollingCapturer(int32_t width, int32_t height)
    : size_{width, height},
      stride_(static_cast<uint32_t>(std::max(width, 0)) + kScrollPeriod),
      texture_(static_cast<size_t>(stride_) * static_cast<uint32_t>(std::max(height, 0)) * 4) {
  const auto rows = static_cast<uint32_t>(std::max(height, 0));
  for (uint32_t y = 0; y < rows; ++y) {
    for (uint32_t x = 0; x < stride_; ++x) {
      uint8_t* p = &texture_[(static_cast<size_t>(y) * stride_ + x) * 4];
      p[0] = static_cast<uint8_t>((x * 3 + y) & 0xFF);
      p[1] = static_cast<uint8_t>(((x / 7) * 29 + y / 5) & 0xFF);
      p[2] = static_cast<uint8_t>((x * y / 97) & 0xFF);
      p[3] = 255;
    }
  }
}

Result<CapturedFrame> ScrollingCapturer::capture() {
  const auto width = static_cast<uint32_t>(std::max(size_.width, 0));
  const auto height = static_cast<uint32_t>(std::max(size_.height, 0));
  if (width == 0 || height == 0) return Error(kEmptyScreenError);
  // Steps 0, 4, up to 252, then returns to 0 with the 65th capture, where the picture jumps
  // because not all its colours repeat every 256 columns.
  const uint32_t offset = static_cast<uint32_t>((index_++ * 4) % kScrollPeriod);
  CapturedFrame picture;
  picture.width = width;
  picture.height = height;
  picture.rgba = std::move(spare_);  // every byte is written below
  picture.rgba.resize(static_cast<size_t>(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    std::memcpy(&picture.rgba[static_cast<size_t>(y) * width * 4],
                &texture_[(static_cast<size_t>(y) * stride_ + offset) * 4], static_cast<size_t>(width) * 4);
  }
  return picture;
}

void InputLog::add(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> InputLog::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

namespace {

// Passes every call on and writes the line a RecordingInjector gives the same call.
class LoggingInjector final : public InputInjector {
 public:
  // `lines_` gets its bounds through the member `inner_`, since the parameter has been moved from
  // by then; `inner_` must stay declared first.
  LoggingInjector(std::unique_ptr<InputInjector> inner, std::shared_ptr<InputLog> log)
      : inner_(std::move(inner)), log_(std::move(log)), lines_(inner_->screen_bounds()) {}
  ScreenBounds screen_bounds() override { return inner_->screen_bounds(); }
  Status move_pointer(int32_t x, int32_t y) override {
    return logged(inner_->move_pointer(x, y), lines_.move_pointer(x, y));
  }
  Status press_button(PointerButton button, bool down) override {
    return logged(inner_->press_button(button, down), lines_.press_button(button, down));
  }
  Status turn_wheel(int32_t notches) override { return logged(inner_->turn_wheel(notches), lines_.turn_wheel(notches)); }
  Status press_key(uint16_t key, bool down) override {
    return logged(inner_->press_key(key, down), lines_.press_key(key, down));
  }
  Status type_text(std::string_view text) override {
    return logged(inner_->type_text(text), lines_.type_text(text));
  }

 private:
  // Both injectors have already run, as this call's arguments. The recorder's lines move to the
  // shared log and are cleared, so that none is logged twice. The inner injector's status is
  // returned, and calls it failed are logged too.
  Status logged(Status result, const Status&) {
    for (std::string& line : lines_.calls) log_->add(std::move(line));
    lines_.calls.clear();
    return result;
  }

  std::unique_ptr<InputInjector> inner_;
  std::shared_ptr<InputLog> log_;
  RecordingInjector lines_;
};

}  // namespace

std::unique_ptr<InputInjector> logging_injector(std::unique_ptr<InputInjector> inner, std::shared_ptr<InputLog> log) {
  return std::make_unique<LoggingInjector>(std::move(inner), std::move(log));
}

void LoopbackSession::end() {
  if (viewer) {
    (void)send_message(viewer->sender(), WireMessage::Bye{});
    viewer->stop();
    viewer->sender().close();
  }
  if (host.stop) host.stop->store(true);
}

LoopbackSession::~LoopbackSession() {
  end();
  viewer.reset();
}

Result<std::unique_ptr<LoopbackSession>> start_loopback_session(LoopbackOptions options) {
  HostEnvironment environment = options.host_environment.with_defaults();
  ScreenSize screen;
  {
    // Made only to learn the screen size for the handshake, and gone again before the sockets are
    // opened.
    std::unique_ptr<ScreenCapturer> capturer = environment.make_capturer();
    screen = capturer->screen_size();
  }

  JX_ASSIGN_OR_RETURN(testing::SocketPair sockets, testing::loopback_socket_pair());
  JX_ASSIGN_OR_RETURN(Transport viewer_transport, open_transport(std::move(sockets.dialled), RouteTag::kLocal, machine_clock()));
  JX_ASSIGN_OR_RETURN(Transport host_transport, open_transport(std::move(sockets.accepted), RouteTag::kLocal, machine_clock()));

  const uint64_t session_id = random_u64();
  std::promise<Result<HostHandshakeResult>> host_result;
  auto host_done = host_result.get_future();
  // The two handshakes wait for each other's messages, so one needs its own thread. It uses locals
  // by reference: nothing may return between here and the join.
  JoinHandle host_thread = spawn_thread("jx-hs-host", [&] {
    host_result.set_value(host_handshake(host_transport, true, session_id, options.password,
                                         static_cast<uint32_t>(std::max(screen.width, 0)),
                                         static_cast<uint32_t>(std::max(screen.height, 0)),
                                         kHostDataPortWaitSeconds, machine_clock()));
  }).value();
  auto viewer_result = client_handshake(viewer_transport, session_id, options.password, "loopback-viewer",
                                        kViewerDirectWaitSeconds, machine_clock());
  host_thread.join();
  auto host_side = host_done.get();
  // Errors are looked at only after the join; when both sides failed, the host's is the one
  // reported.
  if (!host_side) return host_side.error();
  if (!viewer_result) return viewer_result.error();

  auto session = std::make_unique<LoopbackSession>();
  // Both ends take their codec from this one value; forcing JPEG overrides what the handshake
  // settled.
  session->codec = options.force_jpeg ? kCodecJpegTiles : host_side.value().codec;
  session->screen_width = viewer_result.value().screen_width;
  session->screen_height = viewer_result.value().screen_height;
  session->host = spawn_host_session_threads(std::move(host_transport), session->codec, make_stop_flag(),
                                             options.permissions, std::move(environment));

  ViewerContext context;

  context.clock = &machine_clock();
  context.codec = session->codec;
  context.connect_target = "127.0.0.1";
  context.session_id = session_id;
  context.clipboard = std::move(options.viewer_clipboard);
  context.tools = std::move(options.viewer_tools);
  if (options.viewer_repaint) context.repaint = std::move(options.viewer_repaint);
  (void)send_message(clone_transport(viewer_transport), Control{Control::Ready{}});
  // Ready went out through a clone because this call takes `viewer_transport` away.
  session->viewer = ViewerSession::start(std::move(viewer_transport), std::move(context)).value();
  return session;
}

}  // namespace jx
