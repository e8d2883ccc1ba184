// Side-by-side benchmark: our program as host and viewer against x11vnc + TigerVNC's viewer and
// TigerVNC's Xvnc + viewer, on the same scenes, interleaved, each pair pinned to the same two
// cores, the probe on a core of its own. Prints one table per host size with the medians of the
// runs and their ranges, then what lies behind the figures (the delay split at the relay, CPU
// per thread). Runs only in a network namespace with nothing but loopback: see `run` beside this
// file, which also installs the VNC programs and builds what is needed.
//
//   side_by_side [--sizes=1920x1080,2560x1440,3840x2160] [--runs=3] [--seconds=10]
//                [--pairs=ours,ours-hq,x11vnc,xvnc] [--cores=2,3] [--probe-core=4]
//                [--preset=1] [--fps=30] [--max-edge=1920] [--kbps=4000] [--logs=DIR] [--memory]
//                [--link-kbps=20000] [--link-rtt-ms=40] [--scenes=still,box,scroll,zoom]
//                [--other-program=PATH]
//
// "ours" runs our viewer with the settings a new device gets: the 均衡 preset (30 fps, longest
// edge 1920, 4000 kbit/s); --preset=N takes the preset numbered N instead; --fps, --max-edge
// and --kbps then change them (a custom setting). "ours-hq" runs it with the 高画质 preset (60
// fps, longest edge 2560, 12000 kbit/s), the one a user picks for 60 fps.
// After the scenes on loopback each pair runs the box, the scroll and the zoom again through a
// link of --link-kbps each way and a round trip of --link-rtt-ms, played by the probe's relay (a
// rate of 0 leaves these out).
// --other-program adds the pair "ours-other" (unless --pairs names the pairs): our program from
// that path, with the settings of "ours", to compare two builds in the same interleaved runs.
// --scenes runs only the named scenes (all four by default); the shaped link runs those of the
// box, the scroll and the zoom that are named.
// --memory samples our host's and viewer's /proc/PID/smaps through the scenes and prints where
// the largest reading's memory goes (heap, libLLVM, X images, ...).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "side_by_side/memory_map.h"
#include "side_by_side/pairs.h"
#include "side_by_side/processes.h"
#include "side_by_side/scenes.h"
#include "support/eventually.h"
#include "support/test_env.h"

// Xlib last: its macros would break the headers above.
#include <X11/Xlib.h>

namespace jx::bench {
namespace {

// Measures remote desktop pairs against each other and prints the results as tables. The command
// line is parsed into one Options, which stays constant from then on; for each screen size, run
// and pair, a pair is started, calibrated and taken through the chosen scenes, first on loopback
// and then on the shaped link. The figures of each completed run are collected per pair, and the
// printing functions reduce them to medians and ranges once all runs of a size are done. Progress
// and failures go to stderr, the report to stdout.
struct Options {
  std::vector<std::pair<int, int>> sizes = {{1920, 1080}, {2560, 1440}, {3840, 2160}};
  int runs = 3;
  SceneTiming timing;
  std::vector<PairKind> pairs = {std::begin(kAllPairs), std::end(kAllPairs)};
  // Left empty, parse takes the first two cores this process may use.
  std::vector<int> cores;
  // Negative means not chosen yet; parse then looks for an allowed core outside `cores`.
  int probe_core = -1;
  PairSettings settings;
  bool preset = true;  // the settings are the named preset's, unchanged
  // Only the label is set here. The matching numbers are the defaults of PairSettings, so a change
  // of the default preset has to be made in both places.
  std::string preset_label = std::string(kVideoPresets[1].label);
  bool memory = false;  // sample our programs' memory maps through the scenes
  std::set<std::string> scenes = {"still", "box", "scroll", "zoom"};
  std::filesystem::path other_program;  // the program of "ours-other"
  bool pairs_named = false;
  // 20000 kbit/s and 20 ms each way, which is the 40 ms round trip that --link-rtt-ms speaks of.
  TcpTap::LinkShape link{20'000, 20};
  // On the shaped link the pair first settles into its rate and the link's queue.
  double link_warm_up_s = 3;
};

// The figures of one pair in one run. Scenes that were not asked for keep their default values,
// which is why code that divides by a scene's seconds checks them first.
struct RunFigures {
  SceneFigures still;
  SceneFigures box;
  SceneFigures scroll;
  SceneFigures zoom;
  SceneFigures shaped_box;  // through the shaped link
  SceneFigures shaped_scroll;
  SceneFigures shaped_zoom;
  double host_rss_mib = 0;
  double viewer_rss_mib = 0;
  // The largest sampled readings of our host and viewer (with --memory).
  std::optional<MemoryReading> host_memory;
  std::optional<MemoryReading> viewer_memory;
};

// Empty parts are dropped: "2,,3" gives "2" and "3", and an empty text gives no parts at all.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Reads the affinity mask rather than the number of processors, so a limit set from outside, for
// instance with taskset, is respected. The cores come back in ascending order, and parse relies on
// a mask that has not yet been narrowed by pinning.
std::vector<int> allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  std::vector<int> cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &set)) cores.push_back(core);
  }
  return cores;
}

// Applies the arguments from left to right, then fills in what was left open: the extra pair, the
// cores and the probe's core. --preset writes all the video settings at once, so --fps, --max-edge
// and --kbps have to follow it to take effect. A false return makes main print the usage line and
// exit with 2.
bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    // Without '=' the name is the whole argument, as for --memory. The value needs the explicit
    // test because npos + 1 wraps to 0, and substr(0) would return the whole argument as the
    // value.
    const std::string value = equals == std::string::npos ? "" : arg.substr(equals + 1);
    if (name == "--sizes") {
      options.sizes.clear();
      for (const std::string& size : split(value, ',')) {
        const auto sides = split(size, 'x');
        if (sides.size() != 2) return false;
        options.sizes.emplace_back(std::stoi(sides[0]), std::stoi(sides[1]));
      }
    } else if (name == "--runs") {
      options.runs = std::max(1, std::stoi(value));
    } else if (name == "--seconds") {
      options.timing.measure_s = std::max(1.0, std::stod(value));
    } else if (name == "--pairs") {
      options.pairs.clear();
      options.pairs_named = true;
      const std::map<std::string, PairKind> names = {{"ours", PairKind::kOurs},
                                                     {"ours-hq", PairKind::kOursHq},
                                                     {"x11vnc", PairKind::kX11vnc},
                                                     {"xvnc", PairKind::kXvnc},
                                                     {"ours-other", PairKind::kOursOther}};
      for (const std::string& pair : split(value, ',')) {
        const auto found = names.find(pair);
        if (found == names.end()) return false;
        options.pairs.push_back(found->second);
      }
    } else if (name == "--cores") {
      options.cores.clear();
      for (const std::string& core : split(value, ',')) options.cores.push_back(std::stoi(core));
    } else if (name == "--probe-core") {
      options.probe_core = std::stoi(value);
    } else if (name == "--preset") {
      const int mode = std::stoi(value);
      // The number is an index into kVideoPresets, so it is checked before the lookup; the mode
      // passed on to the viewer settings is the one stored in the preset.
      if (mode < 0 || mode >= static_cast<int>(kVideoPresets.size())) return false;
      const VideoPreset& preset = kVideoPresets[static_cast<size_t>(mode)];
      options.settings.mode = preset.mode;
      options.settings.fps = preset.fps;
      options.settings.max_edge = preset.max_edge;
      options.settings.bitrate_kbps = static_cast<int>(preset.bitrate_kbps);
      options.preset_label = std::string(preset.label);
    } else if (name == "--fps") {
      options.settings.fps = std::stoi(value);
      options.preset = false;
    } else if (name == "--max-edge") {
      options.settings.max_edge = std::stoi(value);
      options.preset = false;
    } else if (name == "--kbps") {
      options.settings.bitrate_kbps = std::stoi(value);
      options.preset = false;
    } else if (name == "--logs") {
      options.settings.logs = value;
    } else if (name == "--scenes") {
      options.scenes.clear();
      for (const std::string& scene : split(value, ',')) {
        if (scene != "still" && scene != "box" && scene != "scroll" && scene != "zoom") return false;
        options.scenes.insert(scene);
      }
    } else if (name == "--other-program") {
      options.other_program = value;
    } else if (name == "--memory") {
      options.memory = true;
    } else if (name == "--link-kbps") {
      options.link.rate_kbps = std::max(0.0, std::stod(value));
    } else if (name == "--link-rtt-ms") {
      // The relay delays each direction separately, so the round trip is halved: 40 becomes 20 ms
      // each way.
      options.link.one_way_delay_ms = std::max(0.0, std::stod(value)) / 2;
    } else {
      return false;
    }
  }
  // "ours-other" needs a program to run, so naming it without --other-program is refused. The
  // default list kAllPairs goes through the same test and therefore must not contain kOursOther,
  // or a plain start would be refused too.
  const bool other_named =
      std::find(options.pairs.begin(), options.pairs.end(), PairKind::kOursOther) != options.pairs.end();
  if (options.other_program.empty() && other_named) return false;
  if (!options.other_program.empty() && !options.pairs_named) options.pairs.push_back(PairKind::kOursOther);
  const std::vector<int> allowed = allowed_cores();
  if (options.cores.empty()) {
    // Two cores go to the pair and one to the probe. With cores 0 to 3 allowed and no options
    // given, the pair gets 0 and 1 and the probe gets 2.
    if (allowed.size() < 3) return false;
    options.cores = {allowed[0], allowed[1]};
  }
  if (options.probe_core < 0) {
    for (int core : allowed) {
      if (std::find(options.cores.begin(), options.cores.end(), core) == options.cores.end()) {
        options.probe_core = core;
        break;
      }
    }
  }
  // Still negative when every allowed core is already taken by the pair; the benchmark then does
  // not start, since a probe sharing a core with the programs would disturb their figures.
  return options.probe_core >= 0;
}

std::string load_average() {
  std::string text = testing::read_text("/proc/loadavg");
  const auto fields = split(text, ' ');
  return fields.size() >= 3 ? fields[0] + " " + fields[1] + " " + fields[2] : text;
}

std::string number(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

// "median (min-max)" of one figure over the runs.
std::string spread(std::vector<double> values, int decimals) {
  // A pair whose runs have no figures shows "-". The values are a private copy, sorted so that the
  // ends of the range are simply the first and last element: 12, 10 and 14 with one decimal give
  // "12.0 (10.0-14.0)". A single value is printed without a range.
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  const double median = percentile(values, 50);
  if (values.size() == 1) return number(median, decimals);
  return number(median, decimals) + " (" + number(values.front(), decimals) + "-" + number(values.back(), decimals) +
         ")";
}

// Picks one number out of every run, in run order, ready for spread. The figure is any callable
// taking a RunFigures.
template <typename F>
std::vector<double> each(const std::vector<RunFigures>& runs, F figure) {
  std::vector<double> values;
  for (const RunFigures& run : runs) values.push_back(figure(run));
  return values;
}

// Columns follow the order of options.pairs, not the order of the map, so the header, the
// separator line and every row have to loop over the same list.
void print_table(const Options& options, const std::map<PairKind, std::vector<RunFigures>>& results) {
  std::printf("| scene |");
  for (PairKind kind : options.pairs) std::printf(" %s |", pair_name(kind));
  std::printf("\n|---|");
  for (size_t i = 0; i < options.pairs.size(); ++i) std::printf("---|");
  std::printf("\n");
  auto row = [&](const char* scene, auto cell) {
    std::printf("| %s |", scene);
    for (PairKind kind : options.pairs) {
      const auto found = results.find(kind);
      // A pair that never completed a run has no entry, and the map is const, so it is looked up
      // with find. The string returned by cell lives until the end of the printf call, which keeps
      // its c_str() valid.
      std::printf(" %s |", found == results.end() || found->second.empty() ? "-" : cell(found->second).c_str());
    }
    std::printf("\n");
  };
  row("96×96 box moving at 20 fps, rest still: change → viewer screen p50 / p95", [](const auto& runs) {
    return spread(each(runs, [](const RunFigures& r) { return percentile(r.box.latency_ms, 50); }), 1) + " / " +
           spread(each(runs, [](const RunFigures& r) { return percentile(r.box.latency_ms, 95); }), 1) + " ms";
  });
  // Builds the cell function for a scene named by a member pointer, so that scroll and zoom, on
  // loopback and on the shaped link, share one definition of the rate and the delay.
  const auto shown = [](const SceneFigures RunFigures::*scene) {
    return [scene](const auto& runs) {
      return spread(each(runs,
                         [scene](const RunFigures& r) {
                           const SceneFigures& s = r.*scene;
                           // Each latency sample stands for one picture shown whole, so 280
                           // samples in 10 seconds are 28.0 pictures per second. A scene that did
                           // not run counts as 0 instead of dividing by zero.
                           return s.seconds > 0 ? s.latency_ms.size() / s.seconds : 0.0;
                         }),
                    1) +
             " / " +
             spread(each(runs, [scene](const RunFigures& r) { return percentile((r.*scene).latency_ms, 50); }), 1) +
             " ms";
    };
  };
  row("full-screen scroll at 60/s: untorn pictures shown per second / p50", shown(&RunFigures::scroll));
  row("photo zooming at 60/s (no rigid motion): untorn pictures shown per second / p50", shown(&RunFigures::zoom));
  row("torn pictures (top and bottom from different frames), share of those shown: scroll / zoom",
      [](const auto& runs) {
        return spread(each(runs, [](const RunFigures& r) { return 100 * torn_share(r.scroll); }), 1) + " / " +
               spread(each(runs, [](const RunFigures& r) { return 100 * torn_share(r.zoom); }), 1) + " %";
      });
  row("CPU (cores) host / viewer during the box scene", [](const auto& runs) {
    return spread(each(runs, [](const RunFigures& r) { return r.box.host_cores; }), 2) + " / " +
           spread(each(runs, [](const RunFigures& r) { return r.box.viewer_cores; }), 2);
  });
  row("CPU (cores) host / viewer with a still screen", [](const auto& runs) {
    return spread(each(runs, [](const RunFigures& r) { return r.still.host_cores; }), 3) + " / " +
           spread(each(runs, [](const RunFigures& r) { return r.still.viewer_cores; }), 3);
  });
  row("peak RSS host / viewer (MiB)", [](const auto& runs) {
    return spread(each(runs, [](const RunFigures& r) { return r.host_rss_mib; }), 0) + " / " +
           spread(each(runs, [](const RunFigures& r) { return r.viewer_rss_mib; }), 0);
  });
  // A rate of 0 means the shaped scenes were not run, so their rows are left out rather than
  // filled with zeros.
  if (options.link.rate_kbps <= 0) return;
  // Turns the link's units back into those of the command line: 20000 kbit/s becomes 20 Mbit/s,
  // and 20 ms each way becomes a 40 ms round trip.
  const std::string link = "link of " + number(options.link.rate_kbps / 1000, 0) + " Mbit/s, " +
                           number(2 * options.link.one_way_delay_ms, 0) + " ms round trip: ";
  row((link + "box change → viewer screen p50 / p95").c_str(), [](const auto& runs) {
    return spread(each(runs, [](const RunFigures& r) { return percentile(r.shaped_box.latency_ms, 50); }), 1) + " / " +
           spread(each(runs, [](const RunFigures& r) { return percentile(r.shaped_box.latency_ms, 95); }), 1) + " ms";
  });
  row((link + "scroll, untorn pictures shown per second / p50").c_str(), shown(&RunFigures::shaped_scroll));
  row((link + "zoom, untorn pictures shown per second / p50").c_str(), shown(&RunFigures::shaped_zoom));
}

// CPU per thread group, in cores, averaged over the runs; the largest first.
std::string thread_shares(const std::vector<RunFigures>& runs, const SceneFigures RunFigures::*scene, bool host) {
  std::map<std::string, double> sums;
  for (const RunFigures& run : runs) {
    const SceneFigures& figures = run.*scene;
    if (figures.seconds <= 0) continue;
    const CpuTimes& cpu = host ? figures.host_cpu : figures.viewer_cpu;
    // CPU seconds over the scene's length give cores, and dividing by the number of runs gives the
    // mean. A thread using 5 s of a 10 s scene in both of two runs adds 0.25 twice, which is 0.5
    // cores. A thread name missing from one run counts as 0 there.
    for (const auto& [name, seconds] : cpu.by_thread) sums[name] += seconds / figures.seconds / runs.size();
  }
  std::vector<std::pair<double, std::string>> sorted;
  for (const auto& [name, cores] : sums) sorted.emplace_back(cores, name);
  // Sorting through reverse iterators puts the largest share first; the cores come first in the
  // pair so that they decide the order.
  std::sort(sorted.rbegin(), sorted.rend());
  std::string out;
  for (size_t i = 0; i < sorted.size() && i < 8; ++i) {
    // Shares below 0.005 would round to 0.00 with two decimals. As the list is in descending
    // order, the first such entry ends it; at most eight names are printed.
    if (sorted[i].first < 0.005) break;
    out += (out.empty() ? "" : ", ") + sorted[i].second + " " + number(sorted[i].first, 2);
  }
  return out.empty() ? "-" : out;
}

// Where the largest sampled reading of each program went, MiB per kind (medians of the runs).
void print_memory(const std::vector<RunFigures>& runs) {
  // Looking at the first run is enough: whether memory is sampled depends on the options and the
  // kind of pair, which are the same for all runs in this list.
  if (runs.empty() || !runs.front().host_memory) return;
  auto kib = [&](bool host, auto figure) {
    return spread(each(runs,
                       [&](const RunFigures& r) {
                         const std::optional<MemoryReading>& reading = host ? r.host_memory : r.viewer_memory;
                         return reading ? figure(*reading) / 1024.0 : 0.0;
                       }),
                  1);
  };
  std::printf("  resident memory at the largest sampled reading, MiB host / viewer:\n");
  for (size_t k = 0; k < kMemoryKinds; ++k) {
    auto of_kind = [k](const MemoryReading& reading) { return reading.kib[k]; };
    std::printf("    %s: %s / %s\n", memory_kind_name(static_cast<MemoryKind>(k)), kib(true, of_kind).c_str(),
                kib(false, of_kind).c_str());
  }
  // The total is taken per run before the median, so this line need not equal the sum of the
  // medians printed above it.
  auto total = [](const MemoryReading& reading) { return reading.total_kib(); };
  std::printf("    all: %s / %s\n", kib(true, total).c_str(), kib(false, total).c_str());
}

void print_details(const Options& options, const std::map<PairKind, std::vector<RunFigures>>& results) {
  for (PairKind kind : options.pairs) {
    const auto found = results.find(kind);
    if (found == results.end() || found->second.empty()) continue;
    const auto& runs = found->second;
    std::printf("\n%s:\n", pair_name(kind));
    std::printf(
        "  box: frames shown %s of %s drawn; change → host's first bytes p50 %s ms, bytes → viewer screen "
        "p50 %s ms\n",
        spread(each(runs, [](const RunFigures& r) { return double(r.box.latency_ms.size()); }), 0).c_str(),
        spread(each(runs, [](const RunFigures& r) { return double(r.box.drawn); }), 0).c_str(),
        spread(each(runs, [](const RunFigures& r) { return percentile(r.box.to_wire_ms, 50); }), 1).c_str(),
        spread(each(runs, [](const RunFigures& r) { return percentile(r.box.wire_to_screen_ms, 50); }), 1).c_str());
    // Member pointers let one loop print the same lines for different scenes; they are also
    // compared further down to tell the shaped scenes from the loopback ones.
    const std::pair<const char*, const SceneFigures RunFigures::*> moving[] = {
        {"scroll", &RunFigures::scroll},
        {"zoom", &RunFigures::zoom},
        {"scroll on the shaped link", &RunFigures::shaped_scroll},
        {"zoom on the shaped link", &RunFigures::shaped_zoom}};
    for (const auto& entry : moving) {
      // Copied into ordinary variables because the lambdas below capture the scene, and before
      // C++20 a structured binding cannot be captured.
      const char* label = entry.first;
      const SceneFigures RunFigures::*scene = entry.second;
      const bool shaped = scene == &RunFigures::shaped_scroll || scene == &RunFigures::shaped_zoom;
      if (shaped && options.link.rate_kbps <= 0) continue;
      std::printf(
          "  %s: drawn %s frames per second on the host; shown whole p95 %s ms; torn pictures %s; CPU host / viewer "
          "%s / %s cores\n",
          label,
          spread(each(runs,
                      [scene](const RunFigures& r) {
                        const SceneFigures& s = r.*scene;
                        return s.seconds > 0 ? s.drawn / s.seconds : 0.0;
                      }),
                 1)
              .c_str(),
          spread(each(runs, [scene](const RunFigures& r) { return percentile((r.*scene).latency_ms, 95); }), 1).c_str(),
          spread(each(runs, [scene](const RunFigures& r) { return double((r.*scene).torn); }), 0).c_str(),
          spread(each(runs, [scene](const RunFigures& r) { return (r.*scene).host_cores; }), 2).c_str(),
          spread(each(runs, [scene](const RunFigures& r) { return (r.*scene).viewer_cores; }), 2).c_str());
      // The delay can be split only where first bytes were matched to changes. One run with such
      // samples is enough to print the line; without any it is left out.
      const bool split = std::any_of(runs.begin(), runs.end(),
                                     [scene](const RunFigures& r) { return !(r.*scene).to_wire_ms.empty(); });
      if (split) {
        std::printf(
            "  %s: change → host's first bytes p50 %s ms, bytes → viewer screen p50 %s ms\n", label,
            spread(each(runs, [scene](const RunFigures& r) { return percentile((r.*scene).to_wire_ms, 50); }), 1)
                .c_str(),
            spread(each(runs, [scene](const RunFigures& r) { return percentile((r.*scene).wire_to_screen_ms, 50); }), 1)
                .c_str());
      }
    }
    const std::pair<const char*, const SceneFigures RunFigures::*> scenes[] = {{"still", &RunFigures::still},
                                                                               {"box", &RunFigures::box},
                                                                               {"scroll", &RunFigures::scroll},
                                                                               {"zoom", &RunFigures::zoom}};
    for (const auto& [label, scene] : scenes) {
      std::printf("  %s, host threads (cores): %s\n", label, thread_shares(runs, scene, true).c_str());
      std::printf("  %s, viewer threads (cores): %s\n", label, thread_shares(runs, scene, false).c_str());
    }
    print_memory(runs);
  }
}

// Xlib's default handler ends the process on a protocol error. Returning from this one lets the
// benchmark go on, for instance when a request names a window that has just gone; Xlib ignores the
// return value.
int lenient_x_errors(Display*, XErrorEvent*) { return 0; }

int run(const Options& options) {
  const VideoPreset& high = kVideoPresets[kHighQualityPreset];
  // After parse the core list is never empty, but --cores may name just one core, and then the
  // same number is printed twice.
  std::printf(
      "# Side by side: pairs on cores %d,%d, probe on core %d; %d run(s), %.0f s per scene; our viewer "
      "asks for %d fps, longest edge %d, %d kbit/s (%s%s) in \"ours\", %d fps, %d, %d kbit/s (the preset %s) in "
      "\"ours-hq\"\n",
      options.cores[0], options.cores.size() > 1 ? options.cores[1] : options.cores[0], options.probe_core,
      options.runs, options.timing.measure_s, options.settings.fps, options.settings.max_edge,
      options.settings.bitrate_kbps, options.preset ? "the preset " : "custom settings",
      options.preset ? options.preset_label.c_str() : "", high.fps, high.max_edge, high.bitrate_kbps,
      std::string(high.label).c_str());
  // Redirected output is buffered in full, so without the flush this heading would not appear
  // until much later in a long benchmark.
  std::fflush(stdout);
  for (const auto& [width, height] : options.sizes) {
    std::map<PairKind, std::vector<RunFigures>> results;
    const std::string load_before = load_average();
    // Runs are the outer loop and pairs the inner one: with pairs A and B and three runs the order
    // is A B A B A B. A slow drift in the machine's load then falls on all pairs instead of on the
    // last one measured.
    for (int run = 1; run <= options.runs; ++run) {
      for (PairKind kind : options.pairs) {
        // A fresh copy for each pair, so that the changes made for "ours-hq" or "ours-other" do
        // not reach the pairs that follow. "ours-hq" takes its video settings from its own preset
        // and is not affected by --fps, --max-edge or --kbps.
        PairSettings settings = options.settings;
        if (kind == PairKind::kOursHq) {
          settings.mode = high.mode;
          settings.fps = high.fps;
          settings.max_edge = high.max_edge;
          settings.bitrate_kbps = static_cast<int>(high.bitrate_kbps);
        }
        if (kind == PairKind::kOursOther) settings.program = options.other_program;
        settings.cores = options.cores;
        settings.width = width;
        settings.height = height;
        std::filesystem::create_directories(settings.logs);
        std::string error;
        auto pair = start_pair(kind, settings, error);
        std::optional<Mapping> mapping;
        // The mapping found here is passed to the box, scroll and zoom scenes, so calibration has
        // to succeed before any of them can be measured. Only the still scene does without it.
        if (pair) mapping = pair->screen->calibrate(*pair->canvas, 3 * testing::kGenerousWaitMs);
        if (!pair || !mapping) {
          std::fprintf(stderr, "%dx%d run %d %s: %s (screens and logs in %s)\n", width, height, run, pair_name(kind),
                       pair ? "calibration failed" : error.c_str(), settings.logs.c_str());
          // A failed pair adds nothing to the results, so its medians cover fewer runs; if it
          // fails every time its column shows "-". The other pairs and runs carry on.
          continue;
        }
        pair->canvas->calibration(false);
        RunFigures figures;
        std::optional<MemorySampler> sampler;
        if (options.memory && kind != PairKind::kX11vnc && kind != PairKind::kXvnc) {
          // The order of the process ids matters: host first, then viewer, matching peaks[0] and
          // peaks[1] when the sampler is stopped.
          sampler.emplace(std::vector<pid_t>{pair->host_pid, pair->viewer_pid}, 100);
        }
        const auto runs_scene = [&options](const char* scene) { return options.scenes.count(scene) != 0; };
        if (runs_scene("still")) figures.still = still_scene(*pair, options.timing);
        if (runs_scene("box")) figures.box = box_scene(*pair, *mapping, options.timing);
        if (runs_scene("scroll")) figures.scroll = scroll_scene(*pair, *mapping, options.timing);
        if (runs_scene("zoom")) figures.zoom = zoom_scene(*pair, *mapping, options.timing);
        if (options.link.rate_kbps > 0) {
          // Nothing in this loop takes the shaping off again, so the loopback scenes must be
          // finished before this point.
          pair->tap->shape(options.link);
          SceneTiming shaped = options.timing;
          // Changes a copy, so the loopback scenes of later pairs keep their own warm-up.
          shaped.warm_up_s = options.link_warm_up_s;
          if (runs_scene("box")) figures.shaped_box = box_scene(*pair, *mapping, shaped);
          if (runs_scene("scroll")) figures.shaped_scroll = scroll_scene(*pair, *mapping, shaped);
          if (runs_scene("zoom")) figures.shaped_zoom = zoom_scene(*pair, *mapping, shaped);
        }
        if (sampler) {
          const std::vector<MemoryReading> peaks = sampler->stop();
          figures.host_memory = peaks[0];
          figures.viewer_memory = peaks[1];
        }
        // Read while the pair is still in scope and after its last scene. The peak therefore
        // includes the shaped scenes when these were run.
        figures.host_rss_mib = peak_rss_mib(pair->host_pid);
        figures.viewer_rss_mib = peak_rss_mib(pair->viewer_pid);
        const auto per_second = [](const SceneFigures& s) {
          return s.seconds > 0 ? s.latency_ms.size() / s.seconds : 0.0;
        };
        // A line per run on stderr shows progress during a long benchmark and leaves stdout with
        // nothing but the report.
        std::fprintf(stderr,
                     "%dx%d run %d %s: box p50 %.1f ms (%zu/%d), scroll %.1f fps p50 %.1f ms torn %d, zoom %.1f fps "
                     "p50 %.1f ms torn %d, shaped box p50 %.1f ms, shaped scroll %.1f fps p50 %.1f ms, shaped zoom "
                     "%.1f fps p50 %.1f ms, "
                     "still CPU "
                     "%.3f/%.3f, RSS %.0f/%.0f MiB (view scale %.3f)\n",
                     width, height, run, pair_name(kind), percentile(figures.box.latency_ms, 50),
                     figures.box.latency_ms.size(), figures.box.drawn, per_second(figures.scroll),
                     percentile(figures.scroll.latency_ms, 50), figures.scroll.torn, per_second(figures.zoom),
                     percentile(figures.zoom.latency_ms, 50), figures.zoom.torn,
                     percentile(figures.shaped_box.latency_ms, 50), per_second(figures.shaped_scroll),
                     percentile(figures.shaped_scroll.latency_ms, 50), per_second(figures.shaped_zoom),
                     percentile(figures.shaped_zoom.latency_ms, 50), figures.still.host_cores,
                     figures.still.viewer_cores, figures.host_rss_mib, figures.viewer_rss_mib, mapping->scale_x);
        // Moves the figures away, so it has to stay after the progress line that reads them.
        results[kind].push_back(std::move(figures));
      }
    }
    // The first load average was taken before the first run of this size, the second is read now;
    // a large difference from other sizes hints at outside load during the measurement.
    std::printf("\n## Host %d×%d (viewer display the same size); load average before %s, after %s\n\n", width, height,
                load_before.c_str(), load_average().c_str());
    print_table(options, results);
    print_details(options, results);
    // Each size's tables are written out at once, so they are kept if a later size is interrupted.
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace jx::bench

int main(int argc, char** argv) {
  using namespace jx::bench;
  Options options;
  // Set before parse so that --logs can replace it.
  options.settings.logs = std::filesystem::temp_directory_path() / "side_by_side_logs";
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: see the head of bench/side_by_side/main.cpp (needs three cores)\n");
    return 2;
  }
  // No packet may leave the machine: refuse to run outside a loopback-only namespace.
  if (!jx::testing::loopback_only_network()) {
    std::fprintf(stderr, "side_by_side: run it inside scripts/in-netns (a namespace with only loopback)\n");
    return 2;
  }
  // The handler applies to the whole process, so it is installed before run opens any pair.
  XSetErrorHandler(lenient_x_errors);
  // Has to come after parse: allowed_cores reads this thread's affinity, and once pinned it would
  // find a single core and no room for a pair. Threads started from here on inherit the probe's
  // core.
  pin_this_thread({options.probe_core});
  return run(options);
}
