#pragma once
// Game streaming as an outside feature: its controller carries out what the Moonlight section,
// the Sunshine card and the session drawer's Moonlight row ask for, runs their workers and
// publishes what they found as one `GameStreamReport`. UI thread, under the application lock;
// nothing here waits.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_workers.h"
#include "app/outside_feature.h"
#include "base/channel.h"
#include "base/repaint.h"
#include "proto/node_profile.h"
#include "proto/video_request.h"
#include "services/game_stream/moonlight_job.h"
#include "services/game_stream/programs.h"
#include "services/game_stream/route_search.h"
#include "services/game_stream/sunshine_host.h"
#include "views/moonlight_session.h"
#include "views/moonlight_settings.h"

namespace jx {

// How long after the bundled copy's start the card probes again until the engine answers.
inline constexpr int64_t kSunshineReprobeWindowMs = 20'000;
inline constexpr std::string_view kMoonlightNoRoute = "请确认主机标识及候选地址；也可从已连接的澄岚会话使用专用通道";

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
  // How long after the bundled copy's start the card probes again until the engine answers.
  int64_t reprobe_window_ms = kSunshineReprobeWindowMs;
};

// Starts the route search's probes on `env.workers` (while they exist).
ProbeStarter route_probe_starter(const GameStreamEnv& env);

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

// What one Moonlight worker of the settings section ended with.
struct MoonlightTaskOutcome {
  enum class Kind : uint8_t { kError, kLaunched, kIdentityRead };
  Kind kind = Kind::kError;
  std::string text;  // kError: the message
  std::string host;  // kIdentityRead
  std::string identity;
};

// The game-streaming controller: the Moonlight section's checks and starts, the Sunshine card's
// probes and bundled copy, and the session's Moonlight job, each on its workers (which
// `GameStreamEnv::workers` hands out), reporting through channels taken in by `poll`.
class GameStreamController final : public OutsideFeature {
 public:
  GameStreamController() : OutsideFeature("game-stream") { env_.workers = workers(); }

  // The outside world the jobs use; `attach` fills it from the runtime, tests replace parts.
  GameStreamEnv& env() { return env_; }
  const GameStreamReport& report() const { return report_; }

  void attach(Runtime& runtime) override;
  // Reads moonlight.json and the Sunshine folders while the settings page shows, takes in the
  // workers' outcomes, follows the bundled copy and takes the session job's outcome (a toast).
  OutsideEffects poll(const OutsideFrame& frame) override;
  void publish(ServiceRows& rows) const override { rows.game_stream = report_; }
  std::optional<OutsideEffects> run(const UiAction& action, const OutsideFrame& frame) override;

  // Hands the bundled copy to the exit, which ends it outside the application lock.
  std::shared_ptr<SunshineBundleProcess> take_bundle_for_exit();

 private:
  void run_moonlight(const action::GameStream& request, const OutsideFrame& frame);
  void start_task(std::function<MoonlightTaskOutcome()> work);
  void run_sunshine(const action::GameStream& request);
  void start_probe(const action::GameStream& request);
  void start_bundle();
  void drop_bundle();
  void take_reports();
  void prepare_sections(const std::vector<NodeProfile>& profiles);

  GameStreamEnv env_;
  GameStreamReport report_;
  std::optional<Receiver<MoonlightTaskOutcome>> task_;  // present exactly while a task runs
  std::optional<Receiver<std::variant<SunshineProbe, std::string>>> probe_;  // likewise for a probe
  std::optional<Receiver<Result<std::shared_ptr<SunshineBundleProcess>>>> bundle_start_;
  std::shared_ptr<SunshineBundleProcess> bundle_;
  std::optional<int64_t> reprobe_deadline_ms_;
  std::optional<MoonlightJob> job_;
};

}  // namespace jx
