#include "session/host_capture_loop.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "host_test_support.h"
#include "net/send.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/loopback_session.h"
#include "support/test_env.h"

namespace jx::host_capture_loop_test {
namespace {

using host_testing::CaptureProbe;
using host_testing::RecordingTools;
using host_testing::ScriptedCursor;

constexpr int32_t kScreenWidth = 64;
constexpr int32_t kScreenHeight = 48;

// One capture loop driven pass by pass on a fake clock, sending to a real loopback viewer end.
class CaptureLoopTest : public ::testing::Test {
 protected:
  void start(std::function<std::unique_ptr<ScreenCapturer>()> make_capturer = {}, uint8_t codec = kCodecJpegTiles) {
    if (!make_capturer) {
      make_capturer = [probe = probe] {
        return host_testing::probed_pattern_capturer(kScreenWidth, kScreenHeight, probe);
      };
    }
    auto [tx, rx] = make_channel<Frame>();
    events = tx;
    HostEnvironment env;
    env.make_capturer = make_capturer;
    env.make_injector = [] { return std::make_unique<NullInjector>(); };
    env.make_cursor_source = [cursor = cursor] {
      struct Forward final : CursorSource {
        std::shared_ptr<ScriptedCursor> to;
        CursorState state() override { return to->state(); }
        std::optional<CursorImage> image() override { return to->image(); }
      };
      auto f = std::make_unique<Forward>();
      f->to = cursor;
      return f;
    };
    env.clipboard = clipboard;
    env.tools = tools;
    env.clock = &clock;
    env.running_threads = running_threads;
    HostLoopContext context{clone_transport(link.host),
                            std::move(rx),
                            geometry,
                            stop,
                            std::make_shared<std::atomic<bool>>(false),
                            status,
                            codec,
                            env,
                            [this] { return in_flight.load(); }};
    loop = std::make_unique<HostCaptureLoop>(std::move(context));
  }

  void send_control(Control::Value value) {
    events.try_send(Frame{MessageKind::kControl, control_to_bytes(Control{std::move(value)})});
  }
  void send_event(MessageKind kind, Bytes body) { events.try_send(Frame{kind, std::move(body)}); }

  // Runs one pass per fake millisecond; returns the fake times at which pictures were captured.
  std::vector<int64_t> run_for(int ms) {
    std::vector<int64_t> captured_at;
    for (int i = 0; i < ms; ++i) {
      const uint64_t before = probe->captures.load();
      EXPECT_TRUE(loop->pass().has_value());
      if (probe->captures.load() != before) captured_at.push_back(clock.monotonic_ms());
      clock.advance_ms(1);
    }
    return captured_at;
  }

  FakeClock clock{10'000};
  testing::LoopbackTransports link = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  Sender<Frame> events;
  std::shared_ptr<CaptureProbe> probe = std::make_shared<CaptureProbe>();
  std::atomic<uint64_t> in_flight{0};
  std::shared_ptr<RecordingTools> tools = std::make_shared<RecordingTools>();
  std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
  std::shared_ptr<ScriptedCursor> cursor = std::make_shared<ScriptedCursor>();
  StopFlag stop = make_stop_flag();
  std::shared_ptr<SharedGeometry> geometry =
      std::make_shared<SharedGeometry>(CaptureGeometry::whole_screen(kScreenWidth, kScreenHeight));
  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  std::shared_ptr<std::atomic<int>> running_threads = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<HostCaptureLoop> loop;

  void TearDown() override {
    stop->store(true);  // ends a cursor thread the test may have started, which reads `clock`
    loop.reset();
    EXPECT_TRUE(testing::eventually([&] { return running_threads->load() == 0; }));
  }
};

TEST_F(CaptureLoopTest, FramesArePacedByTheFrameRate) {
  start();
  for (uint8_t fps : {30, 60}) {
    send_control(Control::SetQualityFps{1, fps});
    std::vector<int64_t> at = run_for(200);
    ASSERT_GE(at.size(), 4u);
    const int64_t interval = fps == 30 ? 33 : 16;
    for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], interval) << "fps " << int(fps);
  }
  // Frames reach the viewer end.
  EXPECT_TRUE(host_testing::next_of_kind(link.viewer, MessageKind::kVideo).has_value());
}

TEST_F(CaptureLoopTest, KeyFrameRequestCapturesAtOnceUnlessTwoFramesAreInFlight) {
  start();
  ASSERT_EQ(run_for(1).size(), 1u);  // the first picture is due at once
  run_for(10);
  EXPECT_FALSE(loop->pending_key());

  send_control(Control::RequestKeyFrame{});
  EXPECT_EQ(run_for(1).size(), 1u);  // mid-interval, without waiting for the next slot
  EXPECT_FALSE(loop->pending_key());

  in_flight = 2;
  send_control(Control::RequestKeyFrame{});
  EXPECT_TRUE(run_for(100).empty());
  EXPECT_TRUE(loop->pending_key());  // the request stays
  in_flight = 1;
  std::vector<int64_t> at = run_for(40);
  ASSERT_FALSE(at.empty());
  EXPECT_FALSE(loop->pending_key());

  // The key frame is what reaches the viewer last.
  std::vector<Frame> frames = host_testing::drain(link.viewer, 300);
  bool saw_key = false;
  for (const Frame& f : frames) {
    if (f.kind != MessageKind::kVideo) continue;
    Result<VideoFrame> video = parse_video_frame(f.body);
    ASSERT_TRUE(video.ok());
    saw_key = saw_key || video->key;
  }
  EXPECT_TRUE(saw_key);
}

TEST_F(CaptureLoopTest, VideoControlsAreClampedAndSwitchModes) {
  start();
  struct Case {
    const char* name;
    Control::Value control;
    std::optional<CustomVideo> custom;
    uint32_t fps;
    uint8_t preset;
  };
  const Case cases[] = {
      {"custom below every floor", Control::VideoCustom{100, 50, 200}, CustomVideo{640, 500}, 60, 1},
      {"custom above every ceiling", Control::VideoCustom{9000, 200'000, 5}, CustomVideo{7680, 100'000}, 10, 1},
      {"quality leaves custom mode", Control::SetQuality{7}, std::nullopt, 10, 2},
      {"quality and frame rate", Control::SetQualityFps{0, 200}, std::nullopt, 60, 0},
      {"frame rate floor", Control::SetQualityFps{1, 3}, std::nullopt, 10, 1},
  };
  for (const Case& c : cases) {
    send_control(c.control);
    run_for(1);
    EXPECT_EQ(loop->encoder().custom, c.custom) << c.name;
    EXPECT_EQ(loop->encoder().fps, c.fps) << c.name;
    EXPECT_EQ(loop->encoder().preset, c.preset) << c.name;
  }

  // Adaptation exists only inside custom mode.
  send_control(Control::SetAdaptProfile{1});
  run_for(1);
  EXPECT_FALSE(loop->adaptation().has_value());
  send_control(Control::VideoCustom{1920, 8000, 60});
  send_control(Control::SetAdaptProfile{1});
  run_for(1);
  ASSERT_TRUE(loop->adaptation().has_value());
  EXPECT_EQ(loop->adaptation()->base_edge, 1920);
  EXPECT_EQ(loop->adaptation()->base_kbps, 8000u);
  EXPECT_EQ(loop->adaptation()->base_fps, 60u);
  send_control(Control::SetAdaptProfile{3});
  run_for(1);
  EXPECT_FALSE(loop->adaptation().has_value());
  send_control(Control::SetAdaptProfile{2});
  send_control(Control::SetQualityFps{1, 30});
  run_for(1);
  EXPECT_FALSE(loop->adaptation().has_value());
  EXPECT_FALSE(loop->encoder().custom.has_value());
}

TEST_F(CaptureLoopTest, CongestionLowersCustomVideoThroughAdaptation) {
  start();
  send_control(Control::VideoCustom{1920, 8000, 60});
  send_control(Control::SetAdaptProfile{1});
  run_for(1);
  in_flight = 2;  // every capture slot congested
  run_for(1100);
  EXPECT_EQ(loop->encoder().custom, (CustomVideo{1766, 6640}));
  EXPECT_EQ(loop->encoder().fps, 54u);
  EXPECT_TRUE(loop->pending_key());
  EXPECT_EQ(loop->adaptation()->level, 1);
}

TEST_F(CaptureLoopTest, CaptureAreaIsClampedCutAndWrittenToTheGeometry) {
  start();
  send_control(Control::SetCaptureArea{SecondaryArea{40, 30, 100, 50}});
  run_for(1);
  ASSERT_TRUE(loop->capture_area().has_value());
  EXPECT_EQ(*loop->capture_area(), (SecondaryArea{40, 30, 160, 120}));

  std::optional<Frame> frame = host_testing::next_of_kind(link.viewer, MessageKind::kVideo);
  ASSERT_TRUE(frame);
  Result<VideoFrame> video = parse_video_frame(frame->body);
  ASSERT_TRUE(video.ok());
  // The area reaches past the 64 × 48 screen and is cut at its edge.
  const CaptureGeometry expected{40, 30, 24, 18, video->frame_width, video->frame_height};
  EXPECT_EQ(geometry->get(), expected);
  EXPECT_EQ(loop->cursor_geometry()->get(), expected);

  send_control(Control::SetCaptureArea{std::nullopt});
  run_for(1);
  EXPECT_FALSE(loop->capture_area().has_value());
  EXPECT_EQ(geometry->get().area_width, uint32_t{kScreenWidth});
}

TEST_F(CaptureLoopTest, CaptureAreaChangesAreLoggedAtMostOncePerSecond) {
  testing::ScopedLocalAppData app_data;
  auto area_lines = [] {
    std::vector<std::string> lines;
    for (const std::string& line : testing::startup_log_lines()) {
      if (line.starts_with(kLogCaptureArea)) lines.push_back(line.substr(kLogCaptureArea.size()));
    }
    return lines;
  };
  start();
  send_control(Control::SetCaptureArea{std::nullopt});  // already the whole screen: no change
  run_for(1);
  EXPECT_TRUE(area_lines().empty());
  // A viewer switching back and forth: the first change at once, the rest once a second.
  for (uint32_t i = 0; i < 200; ++i) {
    send_control(Control::SetCaptureArea{SecondaryArea{i % 2 ? 0u : 8u, 0, 160, 120}});
    run_for(1);
  }
  EXPECT_EQ(area_lines(), (std::vector<std::string>{"160×120 @8,0"}));
  run_for(static_cast<int>(kCaptureAreaLogIntervalMs));
  // The area in force when the second had passed; nothing more while nothing changes.
  run_for(2000);
  EXPECT_EQ(area_lines(), (std::vector<std::string>{"160×120 @8,0", "160×120 @0,0"}));
  send_control(Control::SetCaptureArea{std::nullopt});
  run_for(1);
  EXPECT_EQ(area_lines().back(), "整屏");
}

TEST_F(CaptureLoopTest, PointerHandoverStartsCursorReportsWithTheNextKeyFrame) {
  cursor->set_state(CursorState{true, 5, 6, 0, 1});
  cursor->set_image(host_testing::cursor_image(16, 16, 1, 1, 1));
  start();
  ASSERT_TRUE(host_testing::next_control(link.viewer, 10).has_value());  // HostDrawsCursor
  run_for(1);

  send_event(MessageKind::kControl, control_to_bytes(Control{Control::Ready{}}));
  in_flight = 2;  // the key frame cannot go yet: no cursor thread
  run_for(5);
  EXPECT_TRUE(loop->cursor_wanted());
  EXPECT_FALSE(loop->cursor_started());
  in_flight = 0;
  run_for(40);
  EXPECT_TRUE(loop->cursor_started());
  EXPECT_FALSE(loop->cursor_wanted());

  std::optional<Control> report = host_testing::next_control(link.viewer, 12);
  ASSERT_TRUE(report.has_value());
  const auto& feedback = std::get<CursorFeedback>(report->value);
  EXPECT_EQ(feedback.seq, 1u);
  EXPECT_EQ(feedback.x, 5);
  EXPECT_TRUE(feedback.visible);
  ASSERT_TRUE(feedback.shape.has_value());
  EXPECT_EQ(feedback.shape->width, 16);
}

TEST_F(CaptureLoopTest, ReadyChangesNothingWhenTheCapturerCannotDropThePointer) {
  start([] { return std::make_unique<NullCapturer>(); });
  send_event(MessageKind::kControl, control_to_bytes(Control{Control::Ready{}}));
  run_for(400);
  EXPECT_FALSE(loop->cursor_wanted());
  EXPECT_FALSE(loop->cursor_started());
  // No HostDrawsCursor and no report.
  for (const Frame& f : host_testing::drain(link.viewer, 200)) {
    EXPECT_NE(f.kind, MessageKind::kControl);
  }
}

// A still screen: the same picture in every capture, and the capturer knows whether anything
// was drawn since its last one. Captures are counted in the probe.
class StillScreen final : public ScreenCapturer {
 public:
  StillScreen(std::shared_ptr<CaptureProbe> probe, std::shared_ptr<std::atomic<bool>> drawn_on)
      : probe_(std::move(probe)), drawn_on_(std::move(drawn_on)) {}
  bool draws_cursor() const override { return false; }
  bool disable_cursor_drawing() override { return false; }
  Result<CapturedFrame> capture() override {
    ++probe_->captures;
    drawn_on_->store(false);
    return CapturedFrame{Bytes(size_t{kScreenWidth} * kScreenHeight * 4, 128), kScreenWidth, kScreenHeight};
  }
  bool unchanged_since_last_capture() override { return !drawn_on_->load(); }
  // Hears of drawing at once, without waiting.
  bool wait_for_drawing(int64_t, const ThreadWake*) override { return drawn_on_->load(); }
  ScreenSize screen_size() override { return {kScreenWidth, kScreenHeight}; }
  std::string name() const override { return "still"; }

 private:
  std::shared_ptr<CaptureProbe> probe_;
  std::shared_ptr<std::atomic<bool>> drawn_on_;
};

// A screen known to be the one last captured is not captured again: nothing would be sent for
// it. Something drawn is captured at the next frame slot, and a key frame is captured at once
// whatever the capturer says.
TEST_F(CaptureLoopTest, AStillScreenIsNotCapturedAgain) {
  auto drawn_on = std::make_shared<std::atomic<bool>>(false);
  start([probe = probe, drawn_on] { return std::make_unique<StillScreen>(probe, drawn_on); });
  ASSERT_EQ(run_for(1).size(), 1u);  // the first picture
  EXPECT_TRUE(run_for(500).empty());

  drawn_on->store(true);
  const std::vector<int64_t> at = run_for(100);
  ASSERT_EQ(at.size(), 1u);
  EXPECT_TRUE(run_for(200).empty());

  send_control(Control::RequestKeyFrame{});
  EXPECT_EQ(run_for(1).size(), 1u);
  EXPECT_FALSE(loop->pending_key());
  EXPECT_TRUE(run_for(200).empty());
  // The viewer got the first picture and the key frame, and nothing for the still screen.
  int pictures = 0;
  for (const Frame& f : host_testing::drain(link.viewer, 300)) pictures += f.kind == MessageKind::kVideo;
  EXPECT_GE(pictures, 2);
}

// A slot that found the screen still stays open: drawing the capturer hears of during the wait
// is captured by the next pass instead of at the next slot. Drawing right after a capture still
// waits for its slot, so pictures never come closer than the frame interval.
TEST_F(CaptureLoopTest, DrawingOnAStillScreenIsCapturedWhenHeardOfWithinTheFrameRate) {
  auto drawn_on = std::make_shared<std::atomic<bool>>(false);
  start([probe = probe, drawn_on] { return std::make_unique<StillScreen>(probe, drawn_on); });
  const int64_t interval = frame_interval_ms(loop->encoder().fps);
  ASSERT_EQ(run_for(1).size(), 1u);
  EXPECT_TRUE(run_for(static_cast<int>(interval) + 5).empty());  // a slot passed on a still screen

  drawn_on->store(true);
  loop->wait(kMaxPassSleepMs);
  uint64_t before = probe->captures.load();
  ASSERT_TRUE(loop->pass().has_value());
  EXPECT_EQ(probe->captures.load(), before + 1) << "captured on hearing of the drawing";
  const int64_t captured_at = clock.monotonic_ms();

  drawn_on->store(true);
  loop->wait(kMaxPassSleepMs);
  before = probe->captures.load();
  ASSERT_TRUE(loop->pass().has_value());
  EXPECT_EQ(probe->captures.load(), before) << "no slot is open right after a capture";
  const std::vector<int64_t> at = run_for(static_cast<int>(interval) + 1);
  ASSERT_EQ(at.size(), 1u);
  EXPECT_GE(at.front() - captured_at, interval);
}

// A still screen costs the loop next to nothing: a held slot waits for the capturer to hear of
// drawing (or for the viewer's messages) rather than passing every few milliseconds. Counted in
// passes over a second of the loop's clock, each wait running its whole time as nothing happens;
// drawing after that is still captured by the pass that hears of it.
TEST_F(CaptureLoopTest, AStillScreenIsWaitedOnRatherThanPolled) {
  auto drawn_on = std::make_shared<std::atomic<bool>>(false);
  start([probe = probe, drawn_on] { return std::make_unique<StillScreen>(probe, drawn_on); });
  ASSERT_EQ(run_for(1).size(), 1u);
  for (const bool adapting : {false, true}) {
    if (adapting) {
      send_control(Control::VideoCustom{1920, 8000, 60});
      send_control(Control::SetAdaptProfile{1});
      run_for(1);  // the new settings' key frame
      ASSERT_TRUE(loop->adaptation().has_value());
    }
    const uint64_t captures = probe->captures.load();
    auto passes_in = [&](int64_t ms) {
      int passes = 0;
      for (const int64_t end = clock.monotonic_ms() + ms; clock.monotonic_ms() < end; ++passes) {
        const std::optional<int64_t> wait_ms = loop->pass();
        if (!wait_ms) return -1;
        clock.advance_ms(std::max<int64_t>(*wait_ms, 1));
      }
      return passes;
    };
    ASSERT_GT(passes_in(200), 0);  // the slot after the last capture finds the screen still
    const int passes = passes_in(1000);
    EXPECT_GT(passes, 0) << "adapting " << adapting;
    EXPECT_LE(passes, 1000 / kHeldSlotWaitMs + 1) << "adapting " << adapting;
    EXPECT_EQ(probe->captures.load(), captures) << "adapting " << adapting;
  }

  const uint64_t captures = probe->captures.load();
  drawn_on->store(true);
  loop->wait(kHeldSlotWaitMs);
  ASSERT_TRUE(loop->pass().has_value());
  EXPECT_EQ(probe->captures.load(), captures + 1) << "captured on hearing of the drawing";
}

TEST_F(CaptureLoopTest, CaptureFailurePausesAndAsksForAKeyFrame) {
  start();
  run_for(1);
  probe->fail = true;
  clock.advance_ms(40);
  std::optional<int64_t> wait = loop->pass();
  ASSERT_TRUE(wait.has_value());
  EXPECT_EQ(*wait, kCaptureFailurePauseMs);
  EXPECT_EQ(status->get(), "采集失败：屏幕不可用");
  EXPECT_TRUE(loop->pending_key());
  probe->fail = false;
  clock.advance_ms(300);
  EXPECT_EQ(run_for(1).size(), 1u);
  EXPECT_FALSE(loop->pending_key());
}

TEST_F(CaptureLoopTest, SessionEventsReachTheirHandlersInOrder) {
  start();
  send_event(MessageKind::kFileOffer, file_offer_to_bytes(FileOffer{7, "a.txt", 3}));
  send_event(MessageKind::kFileChunk, file_chunk_to_bytes(FileChunk{7, 0, Bytes{1, 2, 3}}));
  send_event(MessageKind::kFileChunk, Bytes{0xFF});  // undecodable: dropped
  send_event(MessageKind::kFileAck, file_ack_to_bytes(FileAck{9, 10, true}));
  send_event(MessageKind::kTerminal, terminal_msg_to_bytes(TerminalMsg{TerminalMsg::Resize{80, 24}}));
  send_event(MessageKind::kTunnel, tunnel_msg_to_bytes(TunnelMsg{TunnelMsg::Close{4, ""}}));
  send_event(MessageKind::kClipboard, clipboard_msg_to_bytes(ClipboardMsg{"剪贴板"}));
  send_event(MessageKind::kClipboard, clipboard_msg_to_bytes(ClipboardMsg{""}));  // empty: not written
  send_event(MessageKind::kControl, Bytes{0xEE, 0x01});                           // undecodable: dropped
  run_for(1);
  EXPECT_EQ(tools->calls(),
            (std::vector<std::string>{"offer 7", "chunk 7 0 3", "ack 9", "terminal 4", "tunnel 3"}));
  EXPECT_EQ(clipboard->texts_set(), std::vector<std::string>{"剪贴板"});

  // At most 64 events per pass.
  for (int i = 0; i < 100; ++i) send_event(MessageKind::kClipboard, clipboard_msg_to_bytes(ClipboardMsg{std::to_string(i)}));
  run_for(1);
  EXPECT_EQ(clipboard->texts_set().size(), 1u + 64u);
  run_for(1);
  EXPECT_EQ(clipboard->texts_set().size(), 1u + 100u);

  // Bye ends the loop; the tools hear of the end once.
  send_event(MessageKind::kBye, {});
  EXPECT_FALSE(loop->pass().has_value());
  EXPECT_TRUE(stop->load());
  loop->finish();
  loop->finish();
  EXPECT_EQ(tools->calls().back(), "end");
  EXPECT_EQ(tools->calls().size(), 6u);
}

TEST_F(CaptureLoopTest, CustomBitRateStretchesTheFrameInterval) {
  start();
  send_control(Control::VideoCustom{640, 500, 60});
  std::vector<int64_t> at = run_for(400);
  ASSERT_GE(at.size(), 3u);
  std::vector<size_t> sizes;
  for (const Frame& f : host_testing::drain(link.viewer, 300)) {
    if (f.kind != MessageKind::kVideo) continue;
    sizes.push_back(parse_video_frame(f.body)->data.size());
  }
  ASSERT_GE(sizes.size(), at.size());
  // Each gap covers both the frame interval and the time the last frame's bits take at 500 kbit/s
  // (the JPEG path sends one frame per picture here).
  const size_t first = sizes.size() - at.size();
  for (size_t i = 1; i < at.size(); ++i) {
    const int64_t budget = static_cast<int64_t>(sizes[first + i - 1] * 8 / 500);
    EXPECT_EQ(at[i] - at[i - 1], std::max<int64_t>(16, budget)) << "gap " << i;
  }
}

// A screen that scrolls with every capture, on a machine where one capture costs `cost_ms` of
// the loop's clock.
class SlowScrollingCapturer final : public ScreenCapturer {
 public:
  SlowScrollingCapturer(FakeClock& clock, int64_t cost_ms, std::shared_ptr<CaptureProbe> probe)
      : inner_(320, 240), clock_(clock), cost_ms_(cost_ms), probe_(std::move(probe)) {}
  bool draws_cursor() const override { return false; }
  bool disable_cursor_drawing() override { return false; }
  Result<CapturedFrame> capture() override {
    probe_->captures.fetch_add(1);
    clock_.advance_ms(cost_ms_);
    return inner_.capture();
  }
  void reuse_pixels(Bytes pixels) override { inner_.reuse_pixels(std::move(pixels)); }
  ScreenSize screen_size() override { return inner_.screen_size(); }
  std::string name() const override { return "slow-scrolling"; }

 private:
  ScrollingCapturer inner_;
  FakeClock& clock_;
  int64_t cost_ms_;
  std::shared_ptr<CaptureProbe> probe_;
};

// A host that cannot capture as many pictures as the viewer asks for still sends every picture
// it captures, spaced by what a capture costs and by the custom bit rate, and no further apart.
TEST_F(CaptureLoopTest, AHostSlowerThanTheFrameRateSendsEveryPictureItCaptures) {
  struct Case {
    const char* name;
    uint8_t fps;
    int64_t capture_cost_ms;
    uint32_t kbps;
  };
  const Case cases[] = {
      {"60 fps asked, 25 possible", 60, 40, 2000},
      {"30 fps asked, 20 possible", 30, 50, 1000},
      {"60 fps asked at the lowest rate", 60, 30, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe->captures = 0;
    start([this, cost = c.capture_cost_ms] { return std::make_unique<SlowScrollingCapturer>(clock, cost, probe); },
          kCodecH264);
    send_control(Control::VideoCustom{640, c.kbps, c.fps});
    const std::vector<int64_t> at = run_for(3000);
    ASSERT_GE(at.size(), 10u);

    std::vector<size_t> sizes;
    EXPECT_TRUE(testing::eventually([&] {
      for (Received<Frame> got = link.viewer.inbound().try_recv(); got.ok(); got = link.viewer.inbound().try_recv()) {
        if (got.value->kind == MessageKind::kVideo) sizes.push_back(parse_video_frame(got.value->body)->data.size());
      }
      return sizes.size() >= at.size();
    })) << sizes.size() << " frames for " << at.size() << " pictures captured";
    ASSERT_EQ(sizes.size(), at.size()) << "every picture changed, so each one is sent";

    const int64_t interval = frame_interval_ms(c.fps);
    for (size_t i = 1; i < at.size(); ++i) {
      const int64_t budget = static_cast<int64_t>(sizes[i - 1] * 8 / c.kbps);
      const int64_t gap = at[i] - at[i - 1];
      EXPECT_GE(gap, budget) << "gap " << i << ": the frame before it takes " << budget << " ms at the bit rate";
      // One fake millisecond per pass: the next capture comes in the pass after it is due.
      EXPECT_LE(gap, std::max({c.capture_cost_ms, interval, budget}) + 1) << "gap " << i;
    }
    loop.reset();
  }
}

}  // namespace
}  // namespace jx::host_capture_loop_test
