// Whole sessions in one process over 127.0.0.1: the host's threads with a test-pattern screen,
// a recording injector and memory clipboards, the viewer's threads decoding what arrives.

#include <gtest/gtest.h>

#include <algorithm>

#include "session/viewer_video.h"
#include "support/loopback_session.h"
#include "viewer_test_support.h"

namespace jx::e2e_session_test {
namespace {

using namespace std::chrono_literals;
using testing::psnr_rgb;
using testing::eventually;

// The capturer, the injector's bounds and the expected picture and cursor space sizes all share
// these dimensions, so they change together.
constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 360;
// Lowest PSNR (dB over R, G, B outside the stamp) of a decoded picture against the pattern
// picture it was captured from.
constexpr double kMinPatternPsnr = 30.0;

// The pointer the host's cursor thread reads: still, 8 x 8, opaque white.
class StillCursor final : public CursorSource {
 public:
  // The position 100, 50 and the image's width 8 and second hotspot value 2 are what the pointer
  // handover test expects to read on the viewer's side.
  CursorState state() override { return {true, 100, 50, 0, 1}; }
  std::optional<CursorImage> image() override { return CursorImage{8, 8, 1, 2, Bytes(8 * 8 * 4, 255), 1}; }
};

// Starts a loopback session and keeps hold of the logs and clipboards its two ends use. A failed
// start leaves the session null, so a test must assert on it before asking for pictures.
struct Fixture {
  explicit Fixture(bool force_jpeg, HostPermissions permissions = {}) {
    LoopbackOptions options;
    options.force_jpeg = force_jpeg;
    options.permissions = permissions;
    options.viewer_clipboard = viewer_clipboard;
    // The factories capture the shared pointers by value, so the logs stay alive for as long as
    // the host side uses them, whatever happens to the fixture.
    options.host_environment.make_capturer = [log = captures] {
      return std::make_unique<StampingCapturer>(std::make_unique<TestPatternCapturer>(kWidth, kHeight), log);
    };
    options.host_environment.make_injector = [log = input] {
      return logging_injector(std::make_unique<RecordingInjector>(ScreenBounds{0, 0, kWidth, kHeight}), log);
    };
    options.host_environment.make_cursor_source = [] { return std::make_unique<StillCursor>(); };
    options.host_environment.clipboard = host_clipboard;
    auto started = start_loopback_session(std::move(options));
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().text);
    if (started.ok()) session = std::move(started).value();
  }

  // Waits until at least this many frames have arrived since the session began. The count may
  // already be higher, and on a timeout the test is marked failed but the latest picture is still
  // returned.
  RemoteFrame picture_after(uint64_t frames) {
    EXPECT_TRUE(eventually([&] { return session->viewer->shared()->frame.snapshot().frames_received >= frames; },
                           10000));
    return rgba_snapshot(session->viewer->shared()->frame);
  }

  std::shared_ptr<CaptureLog> captures = std::make_shared<CaptureLog>();
  std::shared_ptr<InputLog> input = std::make_shared<InputLog>();
  std::shared_ptr<MemoryClipboard> host_clipboard = std::make_shared<MemoryClipboard>();
  std::shared_ptr<MemoryClipboard> viewer_clipboard = std::make_shared<MemoryClipboard>();
  // Declared last and so destroyed first, while the fixture still holds the logs and clipboards
  // above.
  std::unique_ptr<LoopbackSession> session;
};

// The decoded picture against the pattern picture named by its stamp, stamp rows left out.
double pattern_psnr(const RemoteFrame& frame) {
  // The stamp names the pattern picture that was captured, so the comparison holds however many
  // frames were skipped on the way. Without a readable stamp the result is 0, which fails the 30
  // dB limit.
  auto stamp = read_stamp(frame.pixels, frame.width, frame.height);
  EXPECT_TRUE(stamp);
  if (!stamp) return 0;
  Bytes expected(frame.pixels.size());
  for (uint32_t y = 0; y < frame.height; ++y) {
    for (uint32_t x = 0; x < frame.width; ++x) {
      const Rgb rgb = test_pattern_pixel(x, y, *stamp, frame.width);
      // Rows are packed with four bytes per pixel: at width 640, the pixel x = 2, y = 1 starts at
      // byte (640 + 2) * 4 = 2568.
      uint8_t* p = &expected[(static_cast<size_t>(y) * frame.width + x) * 4];
      p[0] = rgb.r;
      p[1] = rgb.g;
      p[2] = rgb.b;
      p[3] = 255;
    }
  }
  // The stamp lies in the top rows, so dropping one cell height of whole rows from the front of
  // both buffers removes it.
  const size_t skip = static_cast<size_t>(kStampCellPixels) * frame.width * 4;
  return psnr_rgb(ByteView(frame.pixels).subspan(skip), ByteView(expected).subspan(skip));
}

TEST(EndToEndTest, ViewerPicturesMatchThePatternForBothCodecs) {
  for (const bool jpeg : {false, true}) {
    Fixture f(jpeg);
    ASSERT_TRUE(f.session);
    EXPECT_EQ(f.session->codec, jpeg ? kCodecJpegTiles : kCodecH264);
    EXPECT_EQ(f.session->screen_width, static_cast<uint32_t>(kWidth));
    // Let the pointer handover pass, so that later pictures carry no painted pointer.
    const uint64_t seen = f.picture_after(5).frames_received;
    // Counted from the frames actually seen: if the first wait ended at 7, this one waits for 17.
    const RemoteFrame frame = f.picture_after(seen + 10);
    ASSERT_EQ(frame.width, static_cast<uint32_t>(kWidth));
    ASSERT_EQ(frame.height, static_cast<uint32_t>(kHeight));
    const double psnr = pattern_psnr(frame);
    EXPECT_GT(psnr, kMinPatternPsnr) << (jpeg ? "JPEG" : "H.264");
    std::printf("%s pattern PSNR %.1f dB\n", jpeg ? "JPEG" : "H.264", psnr);
  }
}

TEST(EndToEndTest, PointerHandoverBringsCursorReports) {
  Fixture f(false);
  ASSERT_TRUE(f.session);
  ASSERT_TRUE(eventually(
      [&] {
        const RemoteFrame frame = f.session->viewer->shared()->frame.snapshot();
        // The shape is required as well as a sequence number, because it is dereferenced below.
        return frame.cursor.seq > 0 && frame.cursor.shape;
      },
      10000));
  const RemoteFrame frame = f.session->viewer->shared()->frame.snapshot();
  EXPECT_EQ(frame.cursor.x, 100u);
  EXPECT_EQ(frame.cursor.y, 50u);
  EXPECT_EQ(frame.cursor.space_width, static_cast<uint32_t>(kWidth));
  EXPECT_EQ(frame.cursor.shape->width, 8);
  EXPECT_EQ(frame.cursor.shape->hotspot_y, 2);
  EXPECT_FALSE(frame.host_draws_cursor);
}

// Input and clipboard pass exactly as granted; pictures flow without any right.
TEST(EndToEndTest, RightsFilterInputAndClipboard) {
  struct Case {
    const char* name;
    bool input, clipboard;
  };
  const Case cases[] = {{"no rights", false, false}, {"input only", true, false}, {"clipboard only", false, true}};
  for (const Case& c : cases) {
    HostPermissions rights;
    rights.input = c.input;
    rights.clipboard = c.clipboard;
    Fixture f(true, rights);
    ASSERT_TRUE(f.session);
    f.picture_after(2);
    // Waits until the viewer has learned the granted rights, so that the input below is sent under
    // the final permissions.
    ASSERT_TRUE(eventually([&] { return f.session->viewer->peer_permissions() == rights; })) << c.name;

    // Searches the whole history, since a clipboard also records the texts this test sets on it
    // locally.
    auto holds = [](MemoryClipboard& clipboard, const std::string& text) {
      const auto texts = clipboard.texts_set();
      return std::find(texts.begin(), texts.end(), text) != texts.end();
    };
    ViewerSession& viewer = *f.session->viewer;
    viewer.send_input(InputEvent{InputKind{InputMouse{30, 40, MouseAction{MouseAction::Move{}}}}});
    viewer.send_input(InputEvent{InputKind{InputMouse{30, 40, MouseAction{MouseAction::Down{MouseButton::kLeft}}}}});
    viewer.send_input(InputEvent{InputKind{InputMouse{30, 40, MouseAction{MouseAction::Up{MouseButton::kLeft}}}}});
    viewer.send_input(InputEvent{InputKind{InputKind::Text{"你好"}}});
    // The clipboard threads remember the first text they read and send later changes. One
    // direction at a time: a text arriving from the peer replaces a local change not yet read.
    std::this_thread::sleep_for(700ms);
    f.viewer_clipboard->set_text("from viewer");
    if (c.clipboard) {
      EXPECT_TRUE(eventually([&] { return holds(*f.host_clipboard, "from viewer"); })) << c.name;
    }
    f.host_clipboard->set_text("from host");
    if (c.clipboard) {
      EXPECT_TRUE(eventually([&] { return holds(*f.viewer_clipboard, "from host"); })) << c.name;
    }

    // Four events give six lines, because the button press and the release are each preceded by a
    // move to their position.
    const std::vector<std::string> injected = {"move 30 40", "move 30 40", "button left down", "move 30 40",
                                               "button left up", "text 你好"};
    if (c.input) {
      EXPECT_TRUE(eventually([&] { return f.input->lines().size() >= injected.size(); })) << c.name;
      EXPECT_EQ(f.input->lines(), injected) << c.name;
    }
    if (!c.clipboard) {
      // That nothing arrives cannot be polled for, so the test allows a fixed time. Each clipboard
      // must then hold only the text set on it locally.
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(f.host_clipboard->texts_set(), std::vector<std::string>{"from host"}) << c.name;
      EXPECT_EQ(f.viewer_clipboard->texts_set(), std::vector<std::string>{"from viewer"}) << c.name;
    }
    // Checked last, after the clipboard exchange or the fixed wait, so that wrongly passed input
    // has had time to show up.
    if (!c.input) {
      EXPECT_TRUE(f.input->lines().empty()) << c.name;
    }
  }
}

TEST(EndToEndTest, EndingTheSessionStopsEveryThreadOnBothEnds) {
  HostPermissions rights;
  rights.input = rights.clipboard = true;
  Fixture f(false, rights);
  ASSERT_TRUE(f.session);
  f.picture_after(3);
  // A cursor report shows that the pointer path is running too, so the end is tested with more
  // than pictures in flight.
  ASSERT_TRUE(eventually([&] { return f.session->viewer->shared()->frame.snapshot().cursor.seq > 0; }));
  // Makes sure the counter has risen above zero, as otherwise the final check for zero would prove
  // nothing.
  ASSERT_GT(f.session->host.running_threads->load(), 0);

  f.session->end();
  f.session->viewer->join();  // returns once every viewer thread has ended
  // The viewer is joined directly, but the host's threads are only visible through their counter,
  // which may reach zero a little later.
  EXPECT_TRUE(eventually([&] { return f.session->host.running_threads->load() == 0; })) << "host threads";
}

}  // namespace
}  // namespace jx::e2e_session_test
