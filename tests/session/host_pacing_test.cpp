// A viewer that decodes slower than the host captures: the host must send fewer pictures and
// keep the pictures on their way bounded, instead of queuing seconds of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "net/send.h"
#include "session/host_session.h"
#include "support/loopback.h"
#include "support/loopback_session.h"
#include "support/require.h"

namespace jx::host_pacing_test {
namespace {

using Millis = std::chrono::milliseconds;

// Pictures of this size, scrolling with every capture, give whole-screen JPEG frames of about
// half a MiB, each sent as one frame, so the socket buffers hold only a few of them.
constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
// Video frames the slowed viewer takes, and what it spends on each (its "decoding").
constexpr int kFramesTaken = 40;
constexpr auto kViewerWorkPerFrame = Millis(60);
// Pictures that may be on their way at once: the host's queue, what the sockets hold and the
// viewer's inbound channel (about 10), with room to spare for a loaded machine. An unpaced host
// at 60 fps captures about 100 more pictures than this viewer takes while it takes 40.
constexpr uint64_t kMaxPicturesOnTheirWay = 25;

TEST(HostPacingTest, ASlowViewerGetsFewerPicturesAndTheFramesInFlightStayBounded) {
  testing::LoopbackTransports link = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  auto captures = std::make_shared<CaptureLog>();
  HostEnvironment env;
  env.make_capturer = [captures] {
    return std::make_unique<StampingCapturer>(std::make_unique<ScrollingCapturer>(kWidth, kHeight), captures);
  };
  env.make_injector = [] { return std::make_unique<RecordingInjector>(ScreenBounds{0, 0, kWidth, kHeight}); };
  env.make_cursor_source = [] { return std::make_unique<NullCursorSource>(); };
  env.clipboard = std::make_shared<NullClipboard>();
  StopFlag stop = make_stop_flag();
  HostSession host = spawn_host_session_threads(std::move(link.host), kCodecJpegTiles, stop, HostPermissions{}, env);
  ASSERT_TRUE(send_message(link.viewer.sender(), Control{Control::SetQualityFps{1, 60}}).ok());

  int taken = 0;
  uint64_t most_in_flight = 0;
  uint64_t most_on_their_way = 0;
  while (taken < kFramesTaken) {
    Received<Frame> got = link.viewer.inbound().recv_for(Millis(5000));
    ASSERT_TRUE(got.ok()) << "no picture came";
    if (got.value->kind != MessageKind::kVideo) continue;
    ++taken;
    std::this_thread::sleep_for(kViewerWorkPerFrame);  // the slow viewer at work
    most_in_flight = std::max(most_in_flight, host.transport.queued_frames());
    most_on_their_way = std::max(most_on_their_way, captures->captures() - static_cast<uint64_t>(taken));
  }
  // The host captured only about as fast as the viewer took pictures...
  EXPECT_LE(most_on_their_way, kMaxPicturesOnTheirWay) << "captures " << captures->captures() << " taken " << taken;
  // ...and never queued more than its limit of frames.
  EXPECT_LE(most_in_flight, kMaxFramesInFlight);
  stop->store(true);
  link.viewer.close();
}

}  // namespace
}  // namespace jx::host_pacing_test
