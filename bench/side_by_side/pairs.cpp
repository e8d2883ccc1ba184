#include "side_by_side/pairs.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app/program_under_x.h"
#include "support/eventually.h"

namespace jx::bench {

namespace {

// The part of our main window above its toasts, where the request dialog shows.
constexpr PixelRect kAboveToasts{0, 0, 1000, 540};
// The request dialog's accept button and the password dialog's "连接", in window coordinates
// of a 1000 × 660 window at the screen's corner (as the real-program tests click them).
constexpr int kAcceptX = 634, kAcceptY = 451;
constexpr int kConnectX = 429, kConnectY = 394;
// The remote-control page's password copy button, connect field and "连接", and the password
// dialog's field, at the same places. The programs measured here write no item map: recording
// one would cost every frame some work.
constexpr int kCopyPasswordX = 750, kCopyPasswordY = 397;
constexpr int kConnectFieldX = 370, kConnectFieldY = 316;
constexpr int kPageConnectX = 537, kPageConnectY = 316;
constexpr int kPasswordFieldX = 500, kPasswordFieldY = 331;

std::string copy_one_time_password(Display* display) {
  testing::click_at(display, kCopyPasswordX, kCopyPasswordY);
  std::string password;
  testing::eventually([&] { return (password = testing::read_clipboard(display, 1'000)).size() == 8; });
  return password.size() == 8 ? password : "";
}

bool enter_address_and_password(Display* display, Window window, const std::string& address,
                                const std::string& password) {
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  testing::click_at(display, kConnectFieldX, kConnectFieldY);
  testing::type_text(display, address);
  const std::vector<uint32_t> typed = testing::window_pixels(display, window);
  testing::click_at(display, kPageConnectX, kPageConnectY);
  if (!testing::wait_for_window_change(display, window, typed)) return false;
  // Focus the field first: a key typed while the dialog takes focus on its own can be lost.
  testing::click_at(display, kPasswordFieldX, kPasswordFieldY);
  testing::type_text(display, password);
  return true;
}
// SHA-256 of the empty peer key: the file of the new-device picture defaults.
constexpr const char* kDefaultsFile = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.json";
constexpr int kX11vncPort = 5910;
constexpr int kXvncPort = 5920;

std::string screen_geometry(const PairSettings& settings) {
  return std::to_string(settings.width) + "x" + std::to_string(settings.height);
}

std::string start_xvfb(std::optional<Child>& server, const PairSettings& settings, const std::string& log_name) {
  return start_x_server(server, "Xvfb",
                        {"-nolisten", "tcp", "-noreset", "-screen", "0", screen_geometry(settings) + "x24"},
                        settings.logs / log_name);
}

// True once the viewer's screen shows the calibration rectangle. Each look reads the whole
// screen, so it looks only a few times a second: a loaded machine may take long to get there.
bool viewer_shows_host(ViewerScreen& screen) {
  const double deadline = now_ms() + 3 * testing::kGenerousWaitMs;
  while (now_ms() < deadline) {
    int box[4];
    if (screen.magenta_pixels(box) > 1000) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

// Keeps both screens (in the artefact folder) when the viewer shows no picture, and says so.
bool no_picture(const std::string& host_display, const std::string& viewer_display, std::string& error) {
  const auto host = testing::screenshot(host_display, "side_by_side_host.png");
  const auto viewer = testing::screenshot(viewer_display, "side_by_side_viewer.png");
  error = "viewer: no picture (screens: " + host.string() + ", " + viewer.string() + ")";
  return false;
}

std::vector<std::string> program_environment(const std::string& display, const std::filesystem::path& home) {
  const std::filesystem::path runtime = home / "run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // Software GL even where a GPU exists, so every machine measures the same thing.
  return {"DISPLAY=" + display, "LOCALAPPDATA=" + (home / "data").string(), "XDG_RUNTIME_DIR=" + runtime.string(),
          "LIBGL_ALWAYS_SOFTWARE=1"};
}

void write_picture_defaults(const std::filesystem::path& home, const PairSettings& settings) {
  const std::filesystem::path dir = home / "data" / "chenglan-remote" / "video";
  std::filesystem::create_directories(dir);
  testing::write_text(dir / kDefaultsFile,
                      "{\"mode\":" + std::to_string(settings.mode) + ",\"quality\":" + std::to_string(settings.mode) +
                          ",\"max_edge\":" + std::to_string(settings.max_edge) +
                          ",\"bitrate_kbps\":" + std::to_string(settings.bitrate_kbps) +
                          ",\"custom_edge\":false,\"custom_rate\":false,\"fps\":" + std::to_string(settings.fps) + "}");
}

bool start_ours(RunningPair& pair, const std::string& host_display, const std::string& viewer_display,
                const PairSettings& settings, std::string& error) {
  Display* xa = pair.canvas->display();
  Display* xb = pair.screen->display();
  pair.home_a = std::make_unique<testing::TempDir>();
  pair.home_b = std::make_unique<testing::TempDir>();
  const std::filesystem::path& home_a = pair.home_a->path();
  const std::filesystem::path& home_b = pair.home_b->path();
  write_picture_defaults(home_b, settings);
  {
    PinnedScope pin(settings.cores);
    pair.host.emplace(std::vector<std::string>{settings.program.string()}, program_environment(host_display, home_a),
                      settings.logs / "host.log");
  }
  pair.host_pid = pair.host->pid();
  if (!testing::wait_for_log(home_a, " 已就绪")) return (error = "host: no data port"), false;
  const std::string port = testing::data_port_from_log(home_a);
  const Window window_a = testing::find_program_window_of(xa, pair.host_pid);
  if (port.empty() || window_a == 0 || !testing::wait_for_settled_window(xa, window_a)) {
    return (error = "host: no window"), false;
  }
  const std::string password = copy_one_time_password(xa);
  if (password.empty()) return (error = "host: no one-time password"), false;

  {
    PinnedScope pin(settings.cores);
    pair.viewer.emplace(std::vector<std::string>{settings.program.string()}, program_environment(viewer_display, home_b),
                        settings.logs / "viewer.log");
  }
  pair.viewer_pid = pair.viewer->pid();
  if (!testing::wait_for_log(home_b, "界面构建完成")) return (error = "viewer: no window"), false;
  const Window window_b = testing::find_program_window_of(xb, pair.viewer_pid);
  if (window_b == 0 || !testing::wait_for_settled_window(xb, window_b)) return (error = "viewer: no window"), false;

  pair.tap = std::make_unique<TcpTap>(std::stoi(port));
  if (!enter_address_and_password(xb, window_b, "127.0.0.1:" + std::to_string(pair.tap->port()), password)) {
    return (error = "viewer: no password dialog"), false;
  }
  const std::vector<uint32_t> before = testing::window_pixels(xa, window_a, kAboveToasts);
  testing::click_at(xb, kConnectX, kConnectY);
  if (!testing::wait_for_window_change(xa, window_a, before, kAboveToasts, 0.5)) {
    return (error = "host: no request dialog"), false;
  }
  // The dialog goes away once the accept is taken; a click the loaded program missed is repeated.
  const std::vector<uint32_t> request = testing::window_pixels(xa, window_a, kAboveToasts);
  bool accepted = false;
  for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
    testing::click_at(xa, kAcceptX, kAcceptY);
    accepted = testing::wait_for_window_change(xa, window_a, request, kAboveToasts, 0.3, 20'000);
  }
  if (!accepted) return (error = "host: request not accepted"), false;

  // The host's user moves the program's window aside, so that every pair shows the same whole
  // screen (the host leaves its own window out of the picture).
  XMoveWindow(xa, window_a, settings.width + 64, 0);
  XSync(xa, False);
  pair.canvas->show_desktop();
  pair.canvas->calibration(true);
  if (!viewer_shows_host(*pair.screen)) return no_picture(host_display, viewer_display, error);
  if (!testing::fill_screen_with_window(xb, window_b)) return (error = "viewer: window not resized"), false;
  return true;
}

std::vector<std::string> tiger_viewer(const TcpTap& tap) {
  return {"xtigervncviewer", "-FullScreen",
          "-SecurityTypes",  "None",
          "-Shared",         "127.0.0.1::" + std::to_string(tap.port())};
}

bool start_vnc_viewer(RunningPair& pair, const std::string& host_display, const std::string& viewer_display,
                      const PairSettings& settings, std::string& error) {
  {
    PinnedScope pin(settings.cores);
    pair.viewer.emplace(tiger_viewer(*pair.tap),
                        std::vector<std::string>{"DISPLAY=" + viewer_display, "HOME=" + pair.home_b->path().string()},
                        settings.logs / "viewer.log");
  }
  pair.viewer_pid = pair.viewer->pid();
  if (!viewer_shows_host(*pair.screen)) return no_picture(host_display, viewer_display, error);
  return true;
}

}  // namespace

const char* pair_name(PairKind kind) {
  switch (kind) {
    case PairKind::kOurs:
      return "澄岚 ours (two real programs)";
    case PairKind::kOursHq:
      return "澄岚 ours-hq (高画质)";
    case PairKind::kX11vnc:
      return "x11vnc + TigerVNC viewer";
    case PairKind::kXvnc:
      return "Xvnc + TigerVNC viewer";
    case PairKind::kOursOther:
      return "澄岚 ours, other build";
  }
  return "";
}

std::unique_ptr<RunningPair> start_pair(PairKind kind, const PairSettings& settings, std::string& error) {
  auto pair = std::make_unique<RunningPair>();
  pair->kind = kind;
  std::string host_display;
  std::string viewer_display;
  {
    PinnedScope pin(settings.cores);
    if (kind == PairKind::kXvnc) {
      host_display =
          start_x_server(pair->host_server, "Xvnc",
                         {"-geometry", screen_geometry(settings), "-depth", "24", "-rfbport", std::to_string(kXvncPort),
                          "-localhost", "-SecurityTypes", "None", "-nolisten", "tcp", "-AlwaysShared", "-noreset"},
                         settings.logs / "xvnc.log");
    } else {
      host_display = start_xvfb(pair->host_server, settings, "xvfb-host.log");
    }
    viewer_display = start_xvfb(pair->viewer_server, settings, "xvfb-viewer.log");
  }
  if (host_display.empty() || viewer_display.empty()) {
    error = "X server did not start";
    return nullptr;
  }
  pair->canvas = std::make_unique<HostCanvas>(host_display);
  pair->screen = std::make_unique<ViewerScreen>(viewer_display);
  if (!pair->canvas->ok() || !pair->screen->ok()) {
    error = "cannot open the displays";
    return nullptr;
  }
  if (kind == PairKind::kOurs || kind == PairKind::kOursHq || kind == PairKind::kOursOther) {
    if (!start_ours(*pair, host_display, viewer_display, settings, error)) return nullptr;
    return pair;
  }

  pair->home_a = std::make_unique<testing::TempDir>();
  pair->home_b = std::make_unique<testing::TempDir>();
  pair->canvas->show_desktop();
  pair->canvas->calibration(true);
  int port = kXvncPort;
  if (kind == PairKind::kX11vnc) {
    port = kX11vncPort;
    PinnedScope pin(settings.cores);
    pair->host.emplace(std::vector<std::string>{"x11vnc", "-display", host_display, "-rfbport", std::to_string(port),
                                                "-localhost", "-nopw", "-forever", "-shared", "-quiet"},
                       std::vector<std::string>{"HOME=" + pair->home_a->path().string()}, settings.logs / "x11vnc.log");
    pair->host_pid = pair->host->pid();
  } else {
    pair->host_pid = pair->host_server->pid();
  }
  if (!wait_for_port(port, testing::kGenerousWaitMs)) {
    error = "VNC server did not listen";
    return nullptr;
  }
  pair->tap = std::make_unique<TcpTap>(port);
  if (!start_vnc_viewer(*pair, host_display, viewer_display, settings, error)) return nullptr;
  return pair;
}

}  // namespace jx::bench
