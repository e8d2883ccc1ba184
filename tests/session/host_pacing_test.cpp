// A viewer that decodes slower than the host captures: the host must send fewer pictures and
// keep the pictures on their way bounded, instead of queuing seconds of them.
//
// The host's clock is the test's: time moves one frame interval at a time, and moves on only
// once the host's capture thread has finished the pass that saw the new time, so what the host
// captured depends on the time it was given and not on how fast this machine runs.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "crypto/seal.h"
#include "net/send.h"
#include "session/host_capture_loop.h"
#include "session/host_session.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/loopback.h"
#include "support/loopback_session.h"
#include "support/require.h"

namespace jx::host_pacing_test {
namespace {

// Pictures of this size, scrolling with every capture, give whole-screen JPEG frames of about
// half a MiB, each sent as one frame.
constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr uint32_t kFps = 60;
// The viewer's receive buffer, fixed so that the kernel does not grow it as the viewer reads:
// what the socket holds is then the same on every machine and every run.
constexpr int kViewerReceiveBufferBytes = 256 * 1024;
// Frame slots that pass while the viewer takes no picture at all.
constexpr int kStalledSlots = 120;
// Video frames the slowed viewer then takes, and the frame slots each one costs it.
constexpr int kFramesTaken = 40;
constexpr int kSlotsPerPicture = 4;
// Pictures that may be on their way at once: the host's queue, what the sockets hold and the
// viewer's inbound channel (about 10), with room to spare. An unpaced host captures one picture
// per slot: over a hundred more than this while the viewer is stalled.
constexpr uint64_t kMaxPicturesOnTheirWay = 25;

// The host's clock: the test's fake time, with a note of what the capture thread ("jx-capture")
// last read and how often it read that same time.
class CaptureThreadClock final : public Clock {
 public:
  explicit CaptureThreadClock(FakeClock& time) : time_(time) {}
  int64_t monotonic_ms() override {
    const int64_t now = time_.monotonic_ms();
    if (on_capture_thread()) {
      std::lock_guard lock(mu_);
      if (now != seen_ms_) {
        seen_ms_ = now;
        seen_times_ = 0;
      }
      ++seen_times_;
    }
    return now;
  }
  int64_t wall_ns() override { return time_.wall_ns(); }

  // True once the capture thread has read `now_ms` at two passes: the first pass that saw it has
  // ended, with whatever it captured queued.
  bool pass_ended_at(int64_t now_ms) {
    std::lock_guard lock(mu_);
    return seen_ms_ == now_ms && seen_times_ >= 2;
  }

 private:
  static bool on_capture_thread() {
    char name[16] = {};
    return pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::strcmp(name, "jx-capture") == 0;
  }
  FakeClock& time_;
  std::mutex mu_;
  int64_t seen_ms_ = -1;
  int seen_times_ = 0;
};

// Joined transports whose viewer end has a receive buffer of fixed size.
testing::LoopbackTransports fixed_buffer_transports() {
  testing::SocketPair sockets = testing::require(testing::loopback_socket_pair(), "loopback pair");
  const int size = kViewerReceiveBufferBytes;
  EXPECT_EQ(::setsockopt(sockets.dialled.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
  Transport viewer =
      testing::require(open_transport(std::move(sockets.dialled), RouteTag::kLocal, machine_clock()), "viewer end");
  Transport host =
      testing::require(open_transport(std::move(sockets.accepted), RouteTag::kLocal, machine_clock()), "host end");
  Key32 key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  install_session_cipher(viewer.cipher_slot(), key, kRoleViewer);
  install_session_cipher(host.cipher_slot(), key, kRoleHost);
  return testing::LoopbackTransports{std::move(viewer), std::move(host)};
}

TEST(HostPacingTest, ASlowViewerGetsFewerPicturesAndTheFramesInFlightStayBounded) {
  testing::LoopbackTransports link = fixed_buffer_transports();
  testing::LastingFakeClock time;
  // Read by the host's threads until they have ended: freed once they have.
  auto* clock = new CaptureThreadClock(*time);
  auto captures = std::make_shared<CaptureLog>();
  auto running = std::make_shared<std::atomic<int>>(0);
  HostEnvironment env;
  env.make_capturer = [captures] {
    return std::make_unique<StampingCapturer>(std::make_unique<ScrollingCapturer>(kWidth, kHeight), captures);
  };
  env.make_injector = [] { return std::make_unique<RecordingInjector>(ScreenBounds{0, 0, kWidth, kHeight}); };
  env.make_cursor_source = [] { return std::make_unique<NullCursorSource>(); };
  env.clipboard = std::make_shared<NullClipboard>();
  env.clock = clock;
  env.running_threads = running;
  StopFlag stop = make_stop_flag();
  HostSession host = spawn_host_session_threads(std::move(link.host), kCodecJpegTiles, stop, HostPermissions{}, env);
  ASSERT_TRUE(send_message(link.viewer.sender(), Control{Control::SetQualityFps{1, kFps}}).ok());
  // The rate takes effect with its key frame: a picture comes without any time passing.
  bool video_came = false;
  while (!video_came) {
    Received<Frame> got = link.viewer.inbound().recv_for(std::chrono::milliseconds(testing::kGenerousWaitMs));
    ASSERT_TRUE(got.ok()) << "no picture came";
    video_came = got.value->kind == MessageKind::kVideo;
  }
  int taken = 1;

  uint64_t most_in_flight = 0;
  uint64_t most_on_their_way = 0;
  const auto next_slot = [&] {
    time->advance_ms(frame_interval_ms(kFps));
    const int64_t now = time->monotonic_ms();
    EXPECT_TRUE(testing::eventually([&] { return clock->pass_ended_at(now); })) << "the capture loop stopped";
    most_in_flight = std::max(most_in_flight, host.transport.queued_frames());
    most_on_their_way = std::max(most_on_their_way, captures->captures() - static_cast<uint64_t>(taken));
  };

  // A stalled viewer: the host stops capturing once the way to it is full.
  for (int slot = 0; slot < kStalledSlots && !HasFailure(); ++slot) next_slot();
  EXPECT_LE(most_on_their_way, kMaxPicturesOnTheirWay) << "captures " << captures->captures() << " while stalled";

  // A slow viewer: the host captures only about as fast as the viewer takes pictures.
  while (taken < kFramesTaken && !HasFailure()) {
    Received<Frame> got = link.viewer.inbound().recv_for(std::chrono::milliseconds(testing::kGenerousWaitMs));
    ASSERT_TRUE(got.ok()) << "no picture came";
    if (got.value->kind != MessageKind::kVideo) continue;
    ++taken;
    for (int slot = 0; slot < kSlotsPerPicture && !HasFailure(); ++slot) next_slot();
  }
  EXPECT_LE(most_on_their_way, kMaxPicturesOnTheirWay) << "captures " << captures->captures() << " taken " << taken;
  // ...and never queued more than its limit of frames.
  EXPECT_LE(most_in_flight, kMaxFramesInFlight);

  stop->store(true);
  link.viewer.close();
  const bool ended = testing::eventually([&] { return running->load() == 0; });
  EXPECT_TRUE(ended) << running->load() << " host threads left";
  if (ended) delete clock;
}

}  // namespace
}  // namespace jx::host_pacing_test
