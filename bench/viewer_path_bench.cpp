// Where a picture's time goes on its way to the viewer's screen, stage by stage, with the real
// window loop: a host and a viewer session in this process over 127.0.0.1 (the host capturing a
// scene), the viewer's session shown by the program's own window and frame update on a private
// 1920 × 1080 Xvfb, the window filling the screen, software OpenGL. Per picture shown:
//   network   capture → received   (encode, send, the connection)
//   decode    received → decoded
//   store     decoded → laid into the shared picture
//   hand-over stored → the window thread takes it
//   upload    taken → written into the texture
//   draw      uploaded → the renderer has the frame's commands (rest of the frame update)
//   swap      → the picture went to the window system (software GL rasterises here)
//   total     capture → swapped
// plus the frames the window drew and ran per second and the process's CPU by thread.
//
//   scripts/in-netns taskset -c 6,7 build/bench/viewer_path_bench --scene box --seconds 10
// Scenes: still (nothing moves), box (a 96 × 96 box moving 8 pixels per capture), scroll (every
// pixel changes with every capture, at 60 captures per second). --jpeg runs the session on JPEG
// tiles instead of H.264.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/gl_gui.h"
#include "app/gui_window.h"
#include "process_cpu.h"
#include "base/stage_timing.h"
#include "platform/cursor_source.h"
#include "support/loopback_session.h"
#include "support/test_env.h"
#include "support/xvfb.h"
#include "support/connection_manager_access.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>

// Xlib last: its macros would hide names of the headers above.
#include <X11/Xlib.h>

namespace jx::bench {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The same grey desktop in every capture.
class StillCapturer final : public ScreenCapturer {
 public:
  bool draws_cursor() const override { return false; }
  bool disable_cursor_drawing() override { return false; }
  Result<CapturedFrame> capture() override {
    CapturedFrame picture{Bytes(size_t{kWidth} * kHeight * 4, 0), kWidth, kHeight};
    for (size_t i = 0; i < picture.rgba.size(); i += 4) {
      picture.rgba[i] = picture.rgba[i + 1] = picture.rgba[i + 2] = 90;
      picture.rgba[i + 3] = 255;
    }
    return picture;
  }
  ScreenSize screen_size() override { return {kWidth, kHeight}; }
  std::string name() const override { return "still"; }
};

// Reads the capture stamp out of the top-left corner of a texture, through a framebuffer
// object (the GL 3 entry points are looked up at run time).
class StampReader {
 public:
  StampReader() {
    gen_ = reinterpret_cast<void (*)(GLsizei, GLuint*)>(glfwGetProcAddress("glGenFramebuffers"));
    bind_ = reinterpret_cast<void (*)(GLenum, GLuint)>(glfwGetProcAddress("glBindFramebuffer"));
    attach_ = reinterpret_cast<void (*)(GLenum, GLenum, GLenum, GLuint, GLint)>(glfwGetProcAddress("glFramebufferTexture2D"));
    if (gen_ != nullptr) gen_(1, &framebuffer_);
  }
  // The stamp in the picture's own texture (row 0 its top row).
  std::optional<uint32_t> read(TextureId texture) {
    Bytes corner;
    if (!read_rows(texture, 0, kStampWidth, kStampCellPixels, corner)) return std::nullopt;
    return read_stamp(corner, kStampWidth, kStampCellPixels);
  }
  // The stamp in a copy of a `picture_width` × `picture_height` picture drawn at the size it is
  // shown, read off the window's back buffer where the copy put it: each cell's centre at its
  // place in the copy.
  std::optional<uint32_t> read_copy(const GlGui::ShownCopy& copy, uint32_t picture_width, uint32_t picture_height) {
    if (copy.width == 0 || copy.height == 0 || picture_width == 0 || picture_height == 0 || bind_ == nullptr) {
      return std::nullopt;
    }
    const uint32_t width = std::min(copy.width, (kStampWidth * copy.width + picture_width - 1) / picture_width + 1);
    const uint32_t rows = std::min(copy.height, (kStampCellPixels * copy.height + picture_height - 1) / picture_height + 1);
    Bytes bottom_up(size_t{width} * rows * 4);
    bind_(0x8D40 /* GL_FRAMEBUFFER */, 0);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(copy.x, copy.framebuffer_height - copy.y - static_cast<GLint>(rows), static_cast<GLsizei>(width),
                 static_cast<GLsizei>(rows), GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
    // Back to picture pixels (nearest sample), top row first.
    Bytes corner(size_t{kStampWidth} * kStampCellPixels * 4);
    for (uint32_t y = 0; y < kStampCellPixels; ++y) {
      const uint32_t copy_row = std::min(rows - 1, y * copy.height / picture_height);
      for (uint32_t x = 0; x < kStampWidth; ++x) {
        const uint32_t copy_column = std::min(width - 1, x * copy.width / picture_width);
        std::copy_n(&bottom_up[(size_t{rows - 1 - copy_row} * width + copy_column) * 4], 4,
                    &corner[(size_t{y} * kStampWidth + x) * 4]);
      }
    }
    return read_stamp(corner, kStampWidth, kStampCellPixels);
  }

 private:
  bool read_rows(TextureId texture, int first_row, uint32_t width, uint32_t rows, Bytes& out) {
    if (gen_ == nullptr || bind_ == nullptr || attach_ == nullptr) return false;
    bind_(0x8D40 /* GL_FRAMEBUFFER */, framebuffer_);
    attach_(0x8D40, 0x8CE0 /* GL_COLOR_ATTACHMENT0 */, GL_TEXTURE_2D, static_cast<GLuint>(texture), 0);
    out.resize(size_t{width} * rows * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, first_row, static_cast<GLsizei>(width), static_cast<GLsizei>(rows), GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    bind_(0x8D40, 0);
    return true;
  }

  void (*gen_)(GLsizei, GLuint*) = nullptr;
  void (*bind_)(GLenum, GLuint) = nullptr;
  void (*attach_)(GLenum, GLenum, GLenum, GLuint, GLint) = nullptr;
  GLuint framebuffer_ = 0;
};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

struct Options {
  std::string scene = "box";
  int seconds = 10;
  bool jpeg = false;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--jpeg") options.jpeg = true;
    if (arg == "--scene" && i + 1 < argc) options.scene = argv[++i];
    if (arg == "--seconds" && i + 1 < argc) options.seconds = std::max(1, std::atoi(argv[++i]));
  }
  return options;
}

int run(const Options& options) {
  set_stage_timing(true);
  Result<std::unique_ptr<testing::Xvfb>> xvfb = testing::Xvfb::start(kWidth, kHeight);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "%s\n", xvfb.error().text.c_str());
    return 1;
  }
  ::setenv("DISPLAY", xvfb.value()->display().c_str(), 1);
  testing::TempDir home;
  ::setenv("LOCALAPPDATA", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);

  Runtime runtime;
  Result<std::unique_ptr<MainWindow>> opened = MainWindow::open(*runtime.clock);
  if (!opened.ok()) {
    std::fprintf(stderr, "window: %s\n", opened.error().text.c_str());
    return 1;
  }
  std::unique_ptr<MainWindow> window = std::move(opened).value();
  SharedApp shared;
  shared.app = App::create(runtime, AppOptions{});

  auto captures = std::make_shared<CaptureLog>();
  LoopbackOptions loopback;
  loopback.force_jpeg = options.jpeg;
  loopback.host_environment.make_capturer = [scene = options.scene, captures]() -> std::unique_ptr<ScreenCapturer> {
    // A still screen carries no stamp: a new number in every capture would be a change.
    if (scene == "still") return std::make_unique<StillCapturer>();
    std::unique_ptr<ScreenCapturer> inner;
    if (scene == "scroll") {
      inner = std::make_unique<ScrollingCapturer>(kWidth, kHeight);
    } else {
      inner = std::make_unique<MovingBoxCapturer>(kWidth, kHeight);
    }
    return std::make_unique<StampingCapturer>(std::move(inner), captures);
  };
  loopback.host_environment.make_cursor_source = [] { return std::make_unique<NullCursorSource>(); };
  loopback.host_environment.clipboard = std::make_shared<NullClipboard>();
  loopback.host_environment.make_injector = [] {
    return std::make_unique<RecordingInjector>(ScreenBounds{0, 0, kWidth, kHeight});
  };
  loopback.viewer_repaint = window->gui()->repaint();
  Result<std::unique_ptr<LoopbackSession>> started = start_loopback_session(std::move(loopback));
  if (!started.ok()) {
    std::fprintf(stderr, "session: %s\n", started.error().text.c_str());
    return 1;
  }
  std::unique_ptr<LoopbackSession> session = std::move(started).value();
  {
    std::lock_guard lock(shared.lock);
    App& app = *shared.app;
    VideoRequest video = app.connection.status().video_settings;
    video.fps = options.scene == "scroll" ? 60 : 30;
    app.connection.set_video_settings(video);
    ViewerSessionSlot slot;
    slot.session = std::move(session->viewer);
    slot.started_at_ms = runtime.clock->monotonic_ms();
    ConnectionManagerAccess::state(app.connection).session = std::move(slot);
    ConnectionManagerAccess::status(app.connection).session_info = SessionInfo{"bench", "127.0.0.1", runtime.clock->monotonic_ms(), "局域网", 0, 0, 0, false};
  }

  // The window fills the screen, as a maximised one (no window manager runs).
  if (Display* x = XOpenDisplay(xvfb.value()->display().c_str())) {
    XMoveResizeWindow(x, static_cast<::Window>(window->native_id()), 0, 0, kWidth, kHeight);
    XSync(x, False);
    XCloseDisplay(x);
  }

  auto now_us = [] { return stage_mark_us(); };
  StampReader stamp_reader;
  const int64_t warm_until = now_us() + 3'000'000;
  while (now_us() < warm_until) window->wait_and_run_frame(shared);

  std::map<std::string, std::vector<double>> stages;  // milliseconds
  const char* order[] = {"network", "decode", "store", "hand-over", "upload", "draw", "swap", "total"};
  uint64_t frames_run = 0;
  uint64_t last_serial = 0;
  const uint64_t drawn_before = window->frames_drawn();
  const auto cpu_before = thread_cpu("self");
  const double process_before = stat_cpu_seconds("/proc/self/stat");
  const int64_t start = now_us();
  while (now_us() - start < int64_t{options.seconds} * 1'000'000) {
    window->wait_and_run_frame(shared);
    ++frames_run;
    const WindowFrame& frame = window->last_frame();
    std::lock_guard lock(shared.lock);
    if (!shared.app->textures) continue;
    const TextureCache::Upload& upload = shared.app->textures->last_upload();
    if (upload.serial == last_serial || !frame.drew) continue;
    last_serial = upload.serial;
    // The capture the picture came from, by the stamp the texture holds.
    std::optional<uint32_t> stamp;
    if (std::optional<TextureId> texture = shared.app->textures->remote_texture()) {
      // A picture drawn by its copy is read there: the texture itself is then left behind.
      const auto* gl = dynamic_cast<GlGui*>(window->gui().get());
      const GlGui::ShownCopy* copy = gl != nullptr ? gl->copy_of(*texture) : nullptr;
      // A texture left behind holds no pixels: the window shows the picture its copy drew.
      if (copy != nullptr && (copy->drawn || copy->texture_behind)) {
        stamp = stamp_reader.read_copy(*copy, shared.app->textures->picture_width(), shared.app->textures->picture_height());
      } else {
        stamp = stamp_reader.read(*texture);
      }
    }
    const int64_t captured = stamp ? captures->captured_at_us(*stamp).value_or(0) : 0;
    auto ms = [](int64_t from, int64_t to) { return static_cast<double>(to - from) / 1000.0; };
    const PictureTimes& t = upload.times;
    if (captured != 0) stages["network"].push_back(ms(captured, t.received_us));
    stages["decode"].push_back(ms(t.received_us, t.decoded_us));
    stages["store"].push_back(ms(t.decoded_us, t.stored_us));
    stages["hand-over"].push_back(ms(t.stored_us, upload.taken_us));
    stages["upload"].push_back(ms(upload.taken_us, upload.uploaded_us));
    stages["draw"].push_back(ms(upload.uploaded_us, frame.drawn_us));
    stages["swap"].push_back(ms(frame.drawn_us, frame.swapped_us));
    if (captured != 0) stages["total"].push_back(ms(captured, frame.swapped_us));
  }
  const double seconds = static_cast<double>(now_us() - start) / 1e6;
  const double process_cpu = (stat_cpu_seconds("/proc/self/stat") - process_before) / seconds;
  const auto cpu_after = thread_cpu("self");
  const uint64_t drawn = window->frames_drawn() - drawn_before;

  std::printf("scene %s, %s, %.1f s: %.1f frames run/s, %.1f drawn/s, %zu pictures shown; process CPU %.0f%%\n",
              options.scene.c_str(), options.jpeg ? "JPEG" : "H.264", seconds, static_cast<double>(frames_run) / seconds,
              static_cast<double>(drawn) / seconds, stages["decode"].size(), process_cpu * 100);
  std::printf("%-10s %8s %8s  (ms)\n", "stage", "p50", "p95");
  for (const char* name : order) {
    const std::vector<double>& values = stages[name];
    std::printf("%-10s %8.2f %8.2f\n", name, percentile(values, 0.5), percentile(values, 0.95));
  }
  std::printf("CPU by thread:");
  std::vector<std::pair<double, std::string>> threads;
  for (const auto& [name, cpu] : cpu_after) {
    const auto old = cpu_before.find(name);
    threads.emplace_back((cpu - (old == cpu_before.end() ? 0.0 : old->second)) / seconds, name);
  }
  std::sort(threads.rbegin(), threads.rend());
  for (size_t i = 0; i < threads.size() && i < 6 && threads[i].first >= 0.005; ++i) {
    std::printf(" %s %.0f%%", threads[i].second.c_str(), threads[i].first * 100);
  }
  std::printf("\n");

  {
    std::lock_guard lock(shared.lock);
    if (ViewerSessionSlot* viewer = ConnectionManagerAccess::state(shared.app->connection).viewer()) session->viewer = std::move(viewer->session);
    ConnectionManagerAccess::state(shared.app->connection).session = std::monostate{};
    ConnectionManagerAccess::status(shared.app->connection).session_info.reset();
  }
  session.reset();
  {
    std::lock_guard lock(shared.lock);
    shared.app->profile_qr_texture.reset();
    if (shared.app->textures) shared.app->textures->clear();
  }
  shared.app.reset();
  window.reset();
  return 0;
}

}  // namespace
}  // namespace jx::bench

int main(int argc, char** argv) { return jx::bench::run(jx::bench::parse(argc, argv)); }
