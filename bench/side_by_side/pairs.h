#pragma once
// The pairs the benchmark compares, each started on two fresh X displays of the host's size,
// pinned to the same cores, and joined through the probe's TCP relay:
// - our program twice: the host accepts through its request dialog, the viewer connects by
//   typed address and one-time password, as a user does; "ours" with the viewer's settings
//   of a new device (均衡) unless told otherwise, "ours-hq" with the 高画质 preset;
// - x11vnc on an Xvfb host display, TigerVNC's viewer;
// - TigerVNC's Xvnc (X server and VNC server in one), TigerVNC's viewer.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/video_request.h"
#include "side_by_side/processes.h"
#include "side_by_side/screen_probe.h"
#include "side_by_side/tcp_tap.h"
#include "support/test_env.h"

namespace jx::bench {

// kOursOther: our program from another build (--other-program), with the settings of "ours", so
// that two builds can be compared in one interleaved run.
enum class PairKind { kOurs, kOursHq, kX11vnc, kXvnc, kOursOther };
inline constexpr PairKind kAllPairs[] = {PairKind::kOurs, PairKind::kOursHq, PairKind::kX11vnc, PairKind::kXvnc};
// The preset "ours-hq" runs with (高画质).
inline constexpr size_t kHighQualityPreset = 2;
const char* pair_name(PairKind kind);

struct PairSettings {
  std::vector<int> cores;  // the pair's processes and X servers run here
  int width = 1920;        // both displays
  int height = 1080;
  // Our viewer's picture settings (the new-device defaults it starts with): by default those a
  // new device gets (均衡), each value overridable from the command line.
  int mode = kVideoPresets[1].mode;
  int fps = kVideoPresets[1].fps;
  int max_edge = kVideoPresets[1].max_edge;
  int bitrate_kbps = static_cast<int>(kVideoPresets[1].bitrate_kbps);
  std::filesystem::path logs;  // the programs' output goes here
  std::filesystem::path program = JX_PROGRAM_PATH;  // ours: the program both sides run
};

// Everything one pair runs; stopped in the right order when it goes away (programs first, then
// the probe's connections, then the X servers).
struct RunningPair {
  PairKind kind = PairKind::kOurs;
  pid_t host_pid = -1;    // the program that serves the screen (Xvnc itself for Xvnc)
  pid_t viewer_pid = -1;  // the viewer program

  std::optional<Child> host_server;
  std::optional<Child> viewer_server;
  std::unique_ptr<HostCanvas> canvas;
  std::unique_ptr<ViewerScreen> screen;
  std::unique_ptr<testing::TempDir> home_a;
  std::unique_ptr<testing::TempDir> home_b;
  std::unique_ptr<TcpTap> tap;
  std::optional<Child> host;
  std::optional<Child> viewer;
};

// Starts the pair with the desktop and the calibration rectangle on the host's display, and
// returns once the viewer shows the host's screen. Errors go to `error`.
std::unique_ptr<RunningPair> start_pair(PairKind kind, const PairSettings& settings, std::string& error);

}  // namespace jx::bench
