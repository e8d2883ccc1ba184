// What "jx-host-recv" does with a peer's flood: video requests fold into one, pointer moves
// merge while ordered input keeps its order, and a queue whose consumer is stuck ends the
// session with a log line instead of growing.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "host_test_support.h"
#include "net/send.h"
#include "session/host_capture_loop.h"
#include "session/host_session.h"
#include "session/tunnel_stream.h"
#include "support/fake_clock.h"
#include "support/loopback.h"
#include "support/require.h"
#include "support/test_env.h"

namespace jx::host_queues_test {
namespace {

// A capture loop that never sends (no connection) on a fake clock.
std::unique_ptr<HostCaptureLoop> idle_loop(FakeClock& clock) {
  HostEnvironment env;
  env.make_capturer = [] { return std::make_unique<TestPatternCapturer>(64, 48); };
  env.make_injector = [] { return std::make_unique<NullInjector>(); };
  env.make_cursor_source = [] { return std::make_unique<NullCursorSource>(); };
  env.clipboard = std::make_shared<MemoryClipboard>();
  env.tools = make_null_host_tools();
  env.clock = &clock;
  auto [tx, rx] = make_channel<Frame>();
  HostLoopContext context{TransportSender{},
                          std::move(rx),
                          std::make_shared<SharedGeometry>(CaptureGeometry::whole_screen(64, 48)),
                          make_stop_flag(),
                          std::make_shared<std::atomic<bool>>(false),
                          std::make_shared<SharedStatus>(),
                          kCodecJpegTiles,
                          env,
                          [] { return uint64_t{0}; }};
  return std::make_unique<HostCaptureLoop>(std::move(context));
}

Control random_video_control(std::mt19937& rng) {
  auto byte = [&](int max) { return static_cast<uint8_t>(std::uniform_int_distribution<int>(0, max)(rng)); };
  switch (byte(7)) {
    case 0:
      return Control{Control::RequestKeyFrame{}};
    case 1:
      return Control{Control::SetQuality{byte(4)}};
    case 2:
      return Control{Control::SetQualityFps{byte(4), byte(90)}};
    case 3:
      return Control{Control::VideoCustom{static_cast<uint16_t>(byte(255) * 40), byte(255) * 500u, byte(90)}};
    case 4:
      return Control{Control::SetAdaptProfile{byte(4)}};
    case 5:
      if (byte(1)) return Control{Control::SetCaptureArea{std::nullopt}};
      return Control{Control::SetCaptureArea{SecondaryArea{byte(100), byte(100), byte(255) * 10u, byte(255) * 10u}}};
    case 6:
      return Control{Control::Pong{byte(255)}};
    default:
      return Control{Control::Reserved5{byte(3)}};
  }
}

// Folding a run of video controls and applying the result once leaves the loop exactly where
// applying them one by one does, from whatever state the loop was in.
TEST(HostRequestsTest, FoldedControlsEqualTheirOneByOneEffect) {
  testing::ScopedLocalAppData app_data;
  std::mt19937 rng(20240611);
  FakeClock clock{5'000};
  for (int round = 0; round < 300; ++round) {
    std::unique_ptr<HostCaptureLoop> one_by_one = idle_loop(clock);
    std::unique_ptr<HostCaptureLoop> folded = idle_loop(clock);
    // A common starting point.
    const int lead = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int i = 0; i < lead; ++i) {
      const Control control = random_video_control(rng);
      one_by_one->handle_control(control);
      folded->handle_control(control);
    }
    HostRequests requests;
    const int run = std::uniform_int_distribution<int>(1, 8)(rng);
    std::vector<Control> applied;
    for (int i = 0; i < run; ++i) {
      applied.push_back(random_video_control(rng));
      one_by_one->handle_control(applied.back());
      requests.merge_control(applied.back());
    }
    folded->apply_request(requests.take());
    std::ostringstream trace;
    for (const Control& c : applied) trace << c.value.index() << ' ';
    EXPECT_EQ(folded->encoder().preset, one_by_one->encoder().preset) << trace.str();
    EXPECT_EQ(folded->encoder().fps, one_by_one->encoder().fps) << trace.str();
    EXPECT_EQ(folded->encoder().custom, one_by_one->encoder().custom) << trace.str();
    EXPECT_EQ(folded->adaptation(), one_by_one->adaptation()) << trace.str();
    EXPECT_EQ(folded->capture_area(), one_by_one->capture_area()) << trace.str();
    EXPECT_EQ(folded->pending_key(), one_by_one->pending_key()) << trace.str();
    EXPECT_EQ(requests.take(), HostLoopRequest{}) << "taking empties the mailbox";
  }
}

TEST(HostRequestsTest, ClipboardKeepsTheLatestNonEmptyTextAndReadyIsOneFlag) {
  HostRequests requests;
  requests.merge_clipboard("first");
  requests.merge_clipboard("second");
  requests.merge_clipboard("");
  requests.merge_ready();
  requests.merge_ready();
  HostLoopRequest taken = requests.take();
  EXPECT_EQ(taken.clipboard, "second");
  EXPECT_TRUE(taken.ready);
  EXPECT_EQ(requests.take(), HostLoopRequest{});
}

// "jx-host-recv" alone, its queues held by the test and nobody consuming them.
class HostReceiveQueuesTest : public ::testing::Test {
 protected:
  void start(const HostPermissions& rights) {
    auto [input_tx, input_rx] = make_host_input_queue();
    auto [event_tx, event_rx] = make_tool_message_queue();
    input = std::move(input_rx);
    events = std::move(event_rx);
    HostReceiveContext context{std::move(link.host),
                               std::move(input_tx),
                               std::move(event_tx),
                               stop,
                               std::make_shared<SharedGeometry>(CaptureGeometry::whole_screen(100, 100)),
                               peer_ended,
                               rights,
                               running,
                               requests,
                               &clock};
    context.wake = wake;
    thread = spawn_thread("jx-host-recv", [c = std::make_shared<HostReceiveContext>(std::move(context))] {
      host_receive_loop(std::move(*c));
    }).value();
  }

  void send(const WireMessage& message) { ASSERT_TRUE(send_message(link.viewer.sender(), message).ok()); }
  void send_mouse(MouseAction::Value action, int32_t x) {
    send(InputEvent{InputKind::Mouse{x, 0, MouseAction{std::move(action)}}});
  }

  // A ping answered: every message sent before it has been dispatched.
  bool ping(uint64_t value) {
    send(Control{Control::Ping{value}});
    for (;;) {
      std::optional<Control> pong = host_testing::next_control(link.viewer, 4, 5000);
      if (!pong) return false;
      if (std::get<Control::Pong>(pong->value).value == value) return true;
    }
  }

  void TearDown() override {
    stop->store(true);
    link.viewer.close();
    thread.join();
  }

  testing::ScopedLocalAppData app_data;
  FakeClock clock{1'000};
  testing::LoopbackTransports link = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  StopFlag stop = make_stop_flag();
  SharedFlag peer_ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<HostRequests> requests = std::make_shared<HostRequests>();
  std::shared_ptr<ThreadWake> wake = std::make_shared<ThreadWake>();
  Receiver<InputAction> input;
  Receiver<Frame> events;
  JoinHandle thread;
};

TEST_F(HostReceiveQueuesTest, PointerMovesMergeWhileTransitionsKeepTheirOrder) {
  start(HostPermissions{true, false, false, false, false, false});
  for (int x = 0; x < 3000; ++x) send_mouse(MouseAction::Move{}, x);
  send_mouse(MouseAction::Down{MouseButton::kLeft}, 5);
  for (int x = 0; x < 3000; ++x) send_mouse(MouseAction::Move{}, 10 + x % 50);
  send(InputEvent{InputKind::Key{30, true}});
  send(InputEvent{InputKind::Key{30, false}});
  send_mouse(MouseAction::Up{MouseButton::kLeft}, 7);
  ASSERT_TRUE(ping(1));  // answered at once although nobody injects

  std::vector<std::string> seen;
  for (Received<InputAction> got = input.try_recv(); got.ok(); got = input.try_recv()) {
    if (const auto* mouse = std::get_if<MouseInput>(&*got.value)) {
      seen.push_back("mouse " + std::to_string(static_cast<int>(mouse->action)) + " " + std::to_string(mouse->x));
    } else if (const auto* key = std::get_if<KeyInput>(&*got.value)) {
      seen.push_back("key " + std::to_string(key->code) + (key->down ? " down" : " up"));
    }
  }
  // Positions map 1:1 onto a 100-pixel screen (held at its edge).
  const std::vector<std::string> expected = {"mouse 0 99", "mouse 1 5", "mouse 0 59", "key 30 down", "key 30 up",
                                             "mouse 2 7"};
  EXPECT_EQ(seen, expected);
}

TEST_F(HostReceiveQueuesTest, ControlFloodFoldsAndPingsStayAnswered) {
  start(HostPermissions{});
  for (int i = 0; i < 20'000; ++i) {
    send(Control{i % 2 ? Control::Value{Control::SetQuality{static_cast<uint8_t>(i % 3)}}
                       : Control::Value{Control::SetCaptureArea{SecondaryArea{0, 0, 200u + i % 7, 200}}}});
  }
  ASSERT_TRUE(ping(2));
  EXPECT_EQ(events.queued(), 0u);
  HostLoopRequest folded = requests->take();
  EXPECT_EQ(folded.video.preset, uint8_t{19'999 % 3});
  ASSERT_TRUE(folded.video.area.has_value());
  EXPECT_EQ((*folded.video.area)->width, 200u + 19'998 % 7);
  EXPECT_FALSE(stop->load());
}

// What "jx-capture" takes wakes its wait for drawing, which is how a still screen's loop hears
// of the viewer: video requests, the pointer handover, clipboard text and tool messages do, as
// does the end of the receiving; pings and input (other threads' work) do not.
TEST_F(HostReceiveQueuesTest, WhatTheCaptureLoopTakesWakesItsWait) {
  start(HostPermissions{true, true, false, true, false, false});
  uint64_t ping_value = 0;
  const struct {
    const char* what;
    std::function<void()> send;
    bool wakes;
  } cases[] = {
      {"ping", [] {}, false},
      {"input", [&] { send_mouse(MouseAction::Move{}, 3); }, false},
      {"key frame request", [&] { send(Control{Control::RequestKeyFrame{}}); }, true},
      {"pointer handover", [&] { send(Control{Control::Ready{}}); }, true},
      {"clipboard", [&] { send(ClipboardMsg{"文本"}); }, true},
      {"terminal", [&] { ASSERT_TRUE(send_terminal_message(link.viewer.sender(), TerminalMsg::Input{Bytes(4, 'x')}).ok()); },
       true},
  };
  for (const auto& c : cases) {
    (void)wake->take();
    c.send();
    ASSERT_TRUE(ping(++ping_value)) << c.what;  // dispatched
    EXPECT_EQ(wake->take(), c.wakes) << c.what;
  }
  stop->store(true);
  EXPECT_TRUE(wake->wait_for(testing::kGenerousWaitMs)) << "the end of the receiving";
}

TEST_F(HostReceiveQueuesTest, AToolQueueThatStaysFullEndsTheSessionWithALogLine) {
  start(HostPermissions{false, false, false, true, false, false});
  // Terminal input nobody takes: the queue fills, then "jx-host-recv" waits for room.
  std::thread flood([&] {
    for (size_t i = 0; i < kToolMessageQueue.items + 50 && !stop->load(); ++i) {
      if (!send_terminal_message(link.viewer.sender(), TerminalMsg::Input{Bytes(16, 'x')}).ok()) return;
    }
  });
  ASSERT_TRUE(testing::eventually([&] { return events.queued() == kToolMessageQueue.items; }, 10'000));
  EXPECT_FALSE(stop->load());
  // The receive thread may start its wait for room only after the queue is seen full: the clock
  // moves on at each look until the stall is noticed.
  EXPECT_TRUE(testing::eventually(
      [&] {
        clock.advance_ms(kQueueStallLimitMs);
        return stop->load();
      },
      5000));
  flood.join();
  EXPECT_FALSE(peer_ended->load());
  std::ifstream log(startup_log_dir() / "启动日志.txt");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find(format_text(kQueueStalledLog, {kToolQueueName})), std::string::npos);
}

}  // namespace
}  // namespace jx::host_queues_test
