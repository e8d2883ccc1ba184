#pragma once
// The frame update's part of game streaming: serving what the Moonlight and Sunshine sections
// and the session drawer asked for, starting their worker threads, and taking the session's
// Moonlight outcome. Main thread, under the application lock; nothing here waits.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_workers.h"
#include "base/channel.h"
#include "base/repaint.h"
#include "proto/node_profile.h"
#include "proto/video_request.h"
#include "services/game_stream/moonlight_job.h"
#include "services/game_stream/programs.h"
#include "services/game_stream/route_search.h"
#include "views/moonlight_session.h"
#include "views/moonlight_settings.h"
#include "views/sunshine_host_settings.h"

namespace jx {

inline constexpr std::string_view kMoonlightNoRoute = "请确认主机标识及候选地址；也可从已连接的澄岚会话使用专用通道";

// The game-streaming controller: its workers run the sections' probes, the bundle's start and
// the session's Moonlight job (through `GameStreamEnv::workers`, which it hands out).
class GameStreamController : public FeatureController {
 public:
  GameStreamController() : FeatureController("game-stream") {}
};

// What the game-streaming glue uses of the outside world; tests replace parts.
struct GameStreamEnv {
  GameStreamPrograms programs;
  SunshineQuery query = query_sunshine_serverinfo;
  std::shared_ptr<RepaintHandle> repaint;  // the window's, asked for a frame by the workers; may be none
  // Opens a web address in the default browser.
  std::function<void(const std::string& url)> open_url;
  // Where the sections' probes, the bundle's start and the session's Moonlight job run (the
  // game-streaming controller's workers in the application).
  std::shared_ptr<Workers> workers = std::make_shared<Workers>();
  // Times the delayed probe, the route search and the tunnel's start; the program sets the runtime's.
  Clock* clock = &machine_clock();
};

// Starts the route search's probes on `env.workers` (while they exist).
ProbeStarter route_probe_starter(const GameStreamEnv& env);

// Before the section is drawn: reads moonlight.json once (taking the profile's first Sunshine
// host when none is stored).
void prepare_moonlight_section(MoonlightSectionState& state, const std::vector<NodeProfile>& profiles,
                               const GameStreamEnv& env);

// After the section was drawn: serves its request and clears it.
void serve_moonlight_section(MoonlightSectionState& state, const std::vector<NodeProfile>& profiles,
                             const VideoRequest& video, const GameStreamEnv& env);

// The Moonlight job of the current session, while it runs.
struct MoonlightJob {
  int64_t session_tag = 0;  // the session's start instant
  bool pair = false;
  Receiver<MoonlightJobOutcome> outcome;
};

// Starts the job for a click of the drawer's Moonlight row. The job searches the active
// profile's Sunshine hosts, else starts the session's tunnel. Errors: a thread start failure.
Status start_moonlight_job(std::optional<MoonlightJob>& job, MoonlightRowRequest request, int64_t session_tag,
                           const std::vector<NodeProfile>& profiles, const SunshineStreamHandle& stream,
                           const std::string& tunnel_address, const GameStreamEnv& env);

// At the start of a frame: takes the job's outcome without waiting. A job of another session is
// dropped silently; an error gives its text; an endpoint starts Moonlight (paired or streaming
// with the settings' app and `video`, at the picture's aspect when both sides are known) and
// gives "已启动 Moonlight" or the launcher's text. None while the job runs.
std::optional<std::string> poll_moonlight_job(std::optional<MoonlightJob>& job, int64_t session_tag,
                                              const VideoRequest& video, uint32_t picture_width,
                                              uint32_t picture_height, const GameStreamEnv& env);

// Before the Sunshine card is drawn: its default install folder and the bundled copy's folder.
void prepare_sunshine_section(SunshineHostSectionState& state, const GameStreamEnv& env);

// After the card was drawn: starts the probe or start thread it asked for ("jx-sunshine-host"),
// or opens its link.
void serve_sunshine_section(SunshineHostSectionState& state, const GameStreamEnv& env);

}  // namespace jx
