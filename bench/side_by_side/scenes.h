#pragma once
// The scenes one pair goes through, each measured on the probe's clock:
// - still: nothing changes; CPU of host and viewer;
// - box: a 96 × 96 box moves at 20 frames per second on the still desktop; the delay from each
//   change on the host's screen to the viewer's screen, and CPU meanwhile;
// - scroll: a page covering the whole screen scrolls at 60 frames per second; how many of its
//   frames the viewer shows whole per second, their delay, and how many pictures it showed torn;
// - zoom: a photo covering the whole screen zooms in and out, a new zoom 60 times a second (no
//   part of it moves rigidly); the same figures as the scroll.
// The full-screen scenes carry their frame number at two far corners (top left, bottom right):
// a picture whose two numbers agree is shown whole, one whose numbers differ is torn (its top and
// bottom come from different frames).

#include <vector>

#include "side_by_side/pairs.h"
#include "side_by_side/processes.h"
#include "side_by_side/screen_probe.h"

namespace jx::bench {

struct SceneTiming {
  double warm_up_s = 1.5;  // not measured: the pair settles into the scene
  double measure_s = 10;
};

struct SceneFigures {
  int drawn = 0;                   // frames drawn on the host while measuring
  std::vector<double> latency_ms;  // per frame shown (whole) on the viewer
  int torn = 0;                    // torn pictures shown (full-screen scenes)
  double seconds = 0;              // measured time
  double host_cores = 0;           // CPU time / measured time
  double viewer_cores = 0;
  CpuTimes host_cpu;  // per thread group
  CpuTimes viewer_cpu;
  // The box and scroll scenes' delay split at the relay: change → the host's first bytes after
  // it, and those bytes → the viewer's screen. It times a picture's own bytes where pictures
  // are small and come apart; a zoom's run into each other, so it has none.
  std::vector<double> to_wire_ms;
  std::vector<double> wire_to_screen_ms;
};

SceneFigures still_scene(RunningPair& pair, const SceneTiming& timing);
SceneFigures box_scene(RunningPair& pair, const Mapping& mapping, const SceneTiming& timing);
SceneFigures scroll_scene(RunningPair& pair, const Mapping& mapping, const SceneTiming& timing);
SceneFigures zoom_scene(RunningPair& pair, const Mapping& mapping, const SceneTiming& timing);

// Torn pictures as a share (0..1) of all the pictures a full-screen scene showed; 0 when none.
double torn_share(const SceneFigures& figures);

// Nearest-rank percentile (0..100) of `values`; 0 when empty.
double percentile(std::vector<double> values, double p);

}  // namespace jx::bench
