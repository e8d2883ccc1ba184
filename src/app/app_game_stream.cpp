/*
 * Runs Moonlight and Sunshine work for the settings page and for a running session while keeping
 * slow steps off the UI thread. `run` turns a request into a worker job, the job sends one outcome
 * through a one-slot channel, and `poll` picks it up without waiting and writes it into `report_`
 * or returns a toast. A held receiver means that work is under way; resetting it abandons the
 * outcome. `attach` has to come first, because the other methods use the clock and program folders
 * it fills in. Jobs get copies of their inputs and do not touch the controller.
 */
#include "app/app_game_stream.h"

#include <chrono>
#include <thread>

#include "app/runtime.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/clock.h"
#include "services/game_stream/moonlight.h"
#include "services/game_stream/sunshine_host.h"

namespace jx {
namespace {

// Returns an owned string, so a worker can keep it after the request is gone.
std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// The request carries no identity, so the caller passes the one to store. Saving the form with the
// report's identity keeps an earlier binding instead of wiping it.
MoonlightSettings settings_of(const action::GameStream& request, const std::string& identity) {
  return MoonlightSettings{request.host, request.app, request.executable, identity};
}

MoonlightTaskOutcome error_outcome(std::string text) {
  return {MoonlightTaskOutcome::Kind::kError, std::move(text), {}, {}};
}

// Filled by position: a change to the order of the fields in `SunshineProbeResult` has to be
// followed here.
SunshineProbeResult view_of(const SunshineProbe& probe) {
  return {probe.note, probe.port, probe.executable_found, probe.engine_answered, probe.console_reachable};
}

}  // namespace

void GameStreamController::attach(Runtime& runtime) {
  env_.programs.install_dirs = runtime.programs.install_dirs;
  env_.programs.program_dir = runtime.programs.program_dir;
  // Captures `runtime` by reference, so it must outlive each copy of this callback. The result of
  // opening the link is dropped.
  env_.open_url = [&runtime](const std::string& url) { (void)runtime.open_link(url); };
  env_.clock = runtime.clock;
}

// Order matters here: reports are taken and the session job is polled before the two flags at the
// end are computed, so the report shows the state after this frame's outcomes.
OutsideEffects GameStreamController::poll(const OutsideFrame& frame) {
  // Refreshed before any work, because jobs copy this handle when they start and use it to wake
  // the window.
  env_.repaint = frame.repaint;
  OutsideEffects effects;
  if (frame.ui.page == MainPage::kSettings) prepare_sections(frame.ui.node_profiles);
  take_reports();
  if (job_) {
    const std::optional<SessionInfo>& session_info = frame.ui.connection.session_info;
    // 0 stands for no session. A job tagged 5000 no longer matches once its session ends, so
    // `poll_moonlight_job` drops it without a toast. This needs the link's `session_tag`, stored
    // when the job starts, to equal the session's `since_ms`.
    const int64_t session_tag = session_info ? session_info->since_ms : 0;
    // The link is fetched only while the job belongs to the current session. Without one both
    // sizes are 0, which later means a launch without an aspect.
    const std::optional<OutsideSessionLink> link =
        job_->session_tag == session_tag && frame.session ? frame.session() : std::nullopt;
    const uint32_t width = link ? link->picture_width : 0;
    const uint32_t height = link ? link->picture_height : 0;
    if (std::optional<std::string> toast =
            poll_moonlight_job(job_, session_tag, frame.ui.connection.video_settings, width, height, env_)) {
      effects.toasts.push_back(std::move(*toast));
    }
  }
  report_.session_job_running = job_.has_value();
  // The limit itself is outside the window: with a deadline of 15000 the report says open at 14999
  // and closed at 15000.
  report_.sunshine.reprobe_open = reprobe_deadline_ms_ && env_.clock->monotonic_ms() < *reprobe_deadline_ms_;
  return effects;
}

// The stored Moonlight settings are read once, guarded by `loaded`, so later frames do not
// overwrite the report. The bundle folder is looked up again on each frame that shows the settings
// page, so the card follows changes on disk.
void GameStreamController::prepare_sections(const std::vector<NodeProfile>& profiles) {
  MoonlightSectionReport& moonlight = report_.moonlight;
  if (!moonlight.loaded) {
    const MoonlightSettings settings = load_moonlight_settings(data_dir_of(env_.programs));
    moonlight.host = settings.host;
    moonlight.app = settings.app;
    moonlight.executable = settings.executable;
    moonlight.identity = settings.identity;
    // An empty host is prefilled from the first profile's first Sunshine host. This changes the
    // report only; nothing is stored until a request saves it.
    if (moonlight.host.empty() && !profiles.empty() && !profiles.front().sunshine_hosts.empty()) {
      moonlight.host = profiles.front().sunshine_hosts.front();
    }
    moonlight.loaded = true;
  }
  SunshineCardReport& sunshine = report_.sunshine;
  if (sunshine.default_install_folder.empty()) {
    // The first install folder is the fallback, and the loop replaces it with the first one that
    // really contains the program. With folders A and B and the program only in B the result is B;
    // with it in neither, A; with no folders, an empty string.
    std::string folder = env_.programs.install_dirs.empty() ? std::string() : env_.programs.install_dirs.front().string();
    for (const auto& dir : env_.programs.install_dirs) {
      if (is_regular_file_at(dir / kSunshineProgram)) {
        folder = dir.string();
        break;
      }
    }
    sunshine.default_install_folder = folder;
  }
  auto bundle = sunshine_bundle_dir(env_.programs);
  sunshine.bundle_folder = bundle.ok() ? bundle.value().string() : std::string();
  sunshine.bundle_folder_error = bundle.ok() ? std::string() : bundle.error().text;
}

// Polls each receiver once, without blocking. An empty channel leaves its part of the report
// alone; an outcome clears the receiver first, so that the next request can start.
void GameStreamController::take_reports() {
  if (task_) {
    Received<MoonlightTaskOutcome> got = task_->try_recv();
    if (got.status == RecvStatus::kDisconnected) {
      task_.reset();  // stopped with the program: the section keeps showing the task as running
    } else if (got.ok()) {
      task_.reset();
      report_.moonlight.task_running = false;
      const MoonlightTaskOutcome& outcome = *got.value;
      switch (outcome.kind) {
        case MoonlightTaskOutcome::Kind::kError:
          report_.moonlight.status = outcome.text;
          break;
        case MoonlightTaskOutcome::Kind::kLaunched:
          report_.moonlight.status = "已启动 Moonlight，请在其窗口查看连接结果";
          break;
        case MoonlightTaskOutcome::Kind::kIdentityRead:
          // Keeps the host that was asked together with the identity it gave, until a bind or
          // forget request uses it up. Clearing the status removes the progress text set when the
          // check began.
          report_.moonlight.read_result = std::make_pair(outcome.host, outcome.identity);
          report_.moonlight.status.clear();
          break;
      }
    }
  }
  SunshineCardReport& sunshine = report_.sunshine;
  if (probe_) {
    Received<std::variant<SunshineProbe, std::string>> got = probe_->try_recv();
    if (got.ok()) {
      probe_.reset();
      if (const auto* found = std::get_if<SunshineProbe>(&*got.value)) {
        sunshine.probe = SunshineCardReport::Probe::kFinished;
        sunshine.probe_result = view_of(*found);
        // An answering engine ends the period for repeated probes. A probe that finished without
        // an answer leaves the deadline running.
        if (found->engine_answered) reprobe_deadline_ms_.reset();
      } else {
        sunshine.probe = SunshineCardReport::Probe::kFailed;
        sunshine.probe_error = std::get<std::string>(*got.value);
      }
    } else if (got.status == RecvStatus::kDisconnected) {
      probe_.reset();  // stopped with the program: the card keeps showing the probe as running
    }
  }
  if (bundle_start_) {
    Received<Result<std::shared_ptr<SunshineBundleProcess>>> got = bundle_start_->try_recv();
    if (got.ok()) {
      bundle_start_.reset();
      if (got.value->ok()) {
        bundle_ = std::move(*got.value).value();
        sunshine.bundle = SunshineCardReport::Bundle::kRunning;
      } else {
        sunshine.bundle = SunshineCardReport::Bundle::kFailed;
        sunshine.bundle_error = got.value->error().text;
      }
    } else if (got.status == RecvStatus::kDisconnected) {
      bundle_start_.reset();
    }
  }
  // Comes after the start report, so a process that started and ended between two frames is shown
  // as exited in this same call. The handle is kept after the exit, and the status is read again
  // each time until the bundle is dropped.
  if (bundle_) {
    if (std::optional<int> status = bundle_->exit_status()) {
      sunshine.bundle = SunshineCardReport::Bundle::kExited;
      sunshine.exit_status = *status;
    }
  }
}

// `nullopt` means the action is not a game-stream request and belongs to someone else. A request
// that is recognised but cannot run now still returns effects, just empty ones, so the caller
// knows it was taken.
std::optional<OutsideEffects> GameStreamController::run(const UiAction& action, const OutsideFrame& frame) {
  const auto* request = std::get_if<action::GameStream>(&action);
  if (!request) return std::nullopt;
  using Command = action::GameStreamCommand;
  env_.repaint = frame.repaint;
  OutsideEffects effects;
  switch (request->command) {
    case Command::kOpenUrl:
      if (env_.open_url) env_.open_url(request->text);
      break;
    case Command::kSessionPair:
    case Command::kSessionStream: {
      // One session job at a time, and only with a live session and a link to it. Otherwise the
      // request is ignored without a toast.
      if (job_ || !frame.session || !frame.ui.connection.session_info) break;
      const std::optional<OutsideSessionLink> link = frame.session();
      if (!link) break;
      const Status started = start_moonlight_job(
          job_, request->command == Command::kSessionPair ? MoonlightRowRequest::kPair : MoonlightRowRequest::kStream,
          link->session_tag, frame.ui.node_profiles, link->stream, "127.0.0.1", env_);
      // On failure `job_` stays empty, so the flag below turns false and the row can be used
      // again.
      if (!started.ok()) effects.toasts.push_back(started.error().text);
      report_.session_job_running = job_.has_value();
      break;
    }
    case Command::kSunshineReset:
    case Command::kSunshineForgetProbe:
    case Command::kSunshineProbe:
    case Command::kSunshineDelayedProbe:
    case Command::kSunshineStartBundle:
    case Command::kSunshineDropBundle:
      run_sunshine(*request);
      break;
    default:
      // The remaining commands go here; `run_moonlight` ignores any it does not know.
      run_moonlight(*request, frame);
      break;
  }
  return effects;
}

// Callers check that `task_` is empty and set their progress text before calling. That order
// matters: a start that fails replaces the text with the error, and setting it afterwards would
// hide the error. One slot is enough because the work sends a single outcome.
void GameStreamController::start_task(std::function<MoonlightTaskOutcome()> work) {
  Result<Receiver<MoonlightTaskOutcome>> started = start_job<MoonlightTaskOutcome>(
      "jx-moonlight-task", env_.repaint,
      [work = std::move(work)](const StopFlag&, JobReports<MoonlightTaskOutcome>& reports) { reports.send(work()); }, 1);
  if (!started.ok()) {
    // A thread that cannot start ends the task at once with the system's text.
    report_.moonlight.status = started.error().text;
    return;
  }
  task_ = std::move(started).value();
  report_.moonlight.task_running = true;
}

void GameStreamController::run_moonlight(const action::GameStream& request, const OutsideFrame& frame) {
  using Command = action::GameStreamCommand;
  MoonlightSectionReport& moonlight = report_.moonlight;
  const auto data = data_dir_of(env_.programs);
  switch (request.command) {
    case Command::kMoonlightForgetRead:
      moonlight.read_result.reset();
      return;
    case Command::kMoonlightSave: {
      Status saved = save_moonlight_settings(data, settings_of(request, moonlight.identity));
      moonlight.status = saved.ok() ? std::string("设置已保存") : saved.error().text;
      return;
    }
    case Command::kMoonlightBind: {
      if (!moonlight.read_result) return;
      // Updated before saving, because the identity written to disk is the one passed along here.
      // The read result is used up below, so a second bind without a new check does nothing.
      moonlight.identity = moonlight.read_result->second;
      Status saved = save_moonlight_settings(data, settings_of(request, moonlight.identity));
      moonlight.status = saved.ok() ? std::string("主机标识已保存") : saved.error().text;
      moonlight.read_result.reset();
      return;
    }
    case Command::kMoonlightCheck: {
      if (task_) return;
      moonlight.read_result.reset();
      moonlight.status = "正在检查 Sunshine 主机…";
      // The worker gets its own copy of the host and returns it with the identity, so the pair
      // stays right even if the field is edited during the check.
      start_task([host = trimmed(request.host), query = env_.query] {
        auto info = query(host);
        if (!info.ok()) return error_outcome(info.error().text);
        return MoonlightTaskOutcome{MoonlightTaskOutcome::Kind::kIdentityRead, {}, host, info.value().identity};
      });
      return;
    }
    case Command::kMoonlightPair:
    case Command::kMoonlightStream: {
      if (task_) return;
      const MoonlightSettings settings = settings_of(request, moonlight.identity);
      // Saved before launching, and a failed save ends the request, so a task never runs with
      // settings that were not stored.
      Status saved = save_moonlight_settings(data, settings);
      if (!saved.ok()) {
        moonlight.status = saved.error().text;
        return;
      }
      moonlight.status = "正在检查 Sunshine 主机…";
      const std::vector<NodeProfile>& profiles = frame.ui.node_profiles;
      const VideoRequest& video = frame.ui.connection.video_settings;
      std::vector<std::string> candidates;
      if (!profiles.empty()) candidates = profiles.front().sunshine_hosts;
      // The host field is a candidate only when the first profile lists no Sunshine hosts, or when
      // there is no profile.
      if (candidates.empty()) candidates.push_back(request.host);
      const bool pair = request.command == Command::kMoonlightPair;
      MoonlightLaunchRequest launch = MoonlightPair{};
      // No aspect here, since this launch has no session picture to take it from;
      // `poll_moonlight_job` supplies one when it can.
      if (!pair) launch = MoonlightStream{request.app, video.bitrate_kbps, video.max_edge, video.fps, std::nullopt};
      start_task([settings, candidates, mode = active_policy_mode(profiles), launch, pair, programs = env_.programs,
                  query = env_.query, start_probe = route_probe_starter(env_), clock = env_.clock] {
        std::optional<std::string> target;
        // A first pairing has no identity to compare, so it goes straight to the typed host if
        // that parses as an endpoint. With a stored identity, or for a stream, the candidates are
        // searched for a route within `kRouteSearchLimitMs`.
        if (pair && settings.identity.empty() && parse_endpoint(settings.host, kSunshineHttpPort)) {
          target = trimmed(settings.host);
        } else {
          target = find_sunshine_route(candidates, mode, settings.identity, *clock, query, kRouteSearchLimitMs, start_probe);
        }
        if (!target) return error_outcome(std::string(kMoonlightNoRoute));
        Status launched = launch_moonlight(settings.executable, *target, launch, programs);
        if (!launched.ok()) return error_outcome(launched.error().text);
        return MoonlightTaskOutcome{MoonlightTaskOutcome::Kind::kLaunched, {}, {}, {}};
      });
      return;
    }
    default:
      return;
  }
}

void GameStreamController::run_sunshine(const action::GameStream& request) {
  using Command = action::GameStreamCommand;
  switch (request.command) {
    case Command::kSunshineReset:
      drop_bundle();
      return;
    case Command::kSunshineForgetProbe:
      // Resetting the receiver means that a probe still running can no longer change the card.
      probe_.reset();
      report_.sunshine.probe = SunshineCardReport::Probe::kNone;
      reprobe_deadline_ms_.reset();
      return;
    case Command::kSunshineProbe:
    case Command::kSunshineDelayedProbe:
      start_probe(request);
      return;
    case Command::kSunshineStartBundle:
      start_bundle();
      return;
    case Command::kSunshineDropBundle:
      drop_bundle();
      return;
    default:
      return;
  }
}

// Does not wait for an earlier probe: the new receiver replaces the old one, so the outcome of the
// latest request is the one shown. Engine 0 selects the installed layout, any other value the
// bundled one.
void GameStreamController::start_probe(const action::GameStream& request) {
  SunshineCardReport& sunshine = report_.sunshine;
  const SunshineLayout layout =
      request.engine == 0 ? sunshine_installed_layout(request.text) : sunshine_bundle_layout(request.text);
  const bool delayed = request.command == action::GameStreamCommand::kSunshineDelayedProbe;
  using ProbeReport = std::variant<SunshineProbe, std::string>;
  Result<Receiver<ProbeReport>> started = start_job<ProbeReport>(
      "jx-sunshine-host", env_.repaint,
      [layout, delayed, clock = env_.clock](const StopFlag& stop, JobReports<ProbeReport>& reports) {
        if (delayed) {
          // Waits a second in steps of 20 ms instead of one long sleep, so a stop request ends the
          // wait early.
          const int64_t until = clock->monotonic_ms() + 1000;
          while (clock->monotonic_ms() < until && !stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        reports.send(probe_local_sunshine(layout, *clock));
      },
      1);
  if (!started.ok()) {
    probe_.reset();
    sunshine.probe = SunshineCardReport::Probe::kFailed;
    sunshine.probe_error = started.error().text;
    return;
  }
  probe_ = std::move(started).value();
  sunshine.probe = SunshineCardReport::Probe::kRunning;
}

// Starts only from `kNone`. After a failure or an exit the card has to be dropped or reset before
// another start is accepted.
void GameStreamController::start_bundle() {
  SunshineCardReport& sunshine = report_.sunshine;
  if (sunshine.bundle != SunshineCardReport::Bundle::kNone) return;
  using StartReport = Result<std::shared_ptr<SunshineBundleProcess>>;
  Result<Receiver<StartReport>> started = start_job<StartReport>(
      "jx-sunshine-host", env_.repaint,
      [programs = env_.programs](const StopFlag&, JobReports<StartReport>& reports) {
        reports.send(start_sunshine_bundle(programs));
      },
      1);
  // The period for repeated probes runs from the request, not from the moment the process is up.
  // The report is set here as well, so it is right before the next `poll` computes it.
  reprobe_deadline_ms_ = env_.clock->monotonic_ms() + env_.reprobe_window_ms;
  report_.sunshine.reprobe_open = true;
  if (!started.ok()) {
    sunshine.bundle = SunshineCardReport::Bundle::kFailed;
    sunshine.bundle_error = started.error().text;
    return;
  }
  bundle_start_ = std::move(started).value();
  sunshine.bundle = SunshineCardReport::Bundle::kStarting;
}

// Returns the card to its first state and gives up this controller's hold on the process. Start
// and probe receivers go too, or a late outcome would bring the old state back onto the cleared
// card.
void GameStreamController::drop_bundle() {
  bundle_start_.reset();
  bundle_.reset();
  probe_.reset();
  reprobe_deadline_ms_.reset();
  SunshineCardReport& sunshine = report_.sunshine;
  sunshine.bundle = SunshineCardReport::Bundle::kNone;
  sunshine.bundle_error.clear();
  sunshine.probe = SunshineCardReport::Probe::kNone;
  sunshine.reprobe_open = false;
}

// Hands the process over to the exit: the caller holds the reference afterwards, and a second call
// returns null. A start that has not reported yet is abandoned.
std::shared_ptr<SunshineBundleProcess> GameStreamController::take_bundle_for_exit() {
  bundle_start_.reset();
  report_.sunshine.bundle = SunshineCardReport::Bundle::kNone;
  return std::exchange(bundle_, nullptr);
}

// The starter is captured by jobs that themselves run on workers, so it holds a weak pointer and
// does not keep `Workers` alive. Once they are gone it returns an error instead of starting a
// thread.
ProbeStarter route_probe_starter(const GameStreamEnv& env) {
  std::weak_ptr<Workers> weak = env.workers;
  return [weak](std::string name, std::function<void()> body) -> Status {
    std::shared_ptr<Workers> workers = weak.lock();
    if (!workers) return Error("游戏串流的工作线程已结束");
    return workers->start(std::move(name), [body = std::move(body)](const StopFlag&) { body(); });
  };
}

// Ok does not always mean that something started: an empty request or a job already present
// returns Ok and changes nothing. `job` is filled only after the thread has started, so an error
// leaves it empty.
Status start_moonlight_job(std::optional<MoonlightJob>& job, MoonlightRowRequest request, int64_t session_tag,
                           const std::vector<NodeProfile>& profiles, const SunshineStreamHandle& stream,
                           const std::string& tunnel_address, const GameStreamEnv& env) {
  if (request == MoonlightRowRequest::kNone || job) return Ok{};
  auto [tx, rx] = make_channel<MoonlightJobOutcome>(1);
  MoonlightJobInputs inputs;
  if (!profiles.empty()) inputs.hosts = profiles.front().sunshine_hosts;
  inputs.mode = active_policy_mode(profiles);
  inputs.data_dir = data_dir_of(env.programs);
  inputs.tunnel_address = tunnel_address;
  inputs.query = env.query;
  inputs.start_probe = route_probe_starter(env);
  inputs.clock = env.clock;
  JX_TRY(env.workers->start("jx-moonlight-job", [inputs = std::move(inputs), stream, tx = std::move(tx),
                                                 repaint = env.repaint](const StopFlag&) mutable {
    (void)tx.try_send(run_moonlight_session_job(inputs, stream));
    // After the send, so the frame this wakes finds the outcome in the channel.
    if (repaint) repaint->request_repaint_after(0);
  }));
  job = MoonlightJob{session_tag, request == MoonlightRowRequest::kPair, std::move(rx)};
  return Ok{};
}

// Returns the text for a toast once the job is over, for success and failure alike, and `nullopt`
// while it runs or when its session is gone. Moonlight is launched here, on the caller's thread,
// not in the job.
std::optional<std::string> poll_moonlight_job(std::optional<MoonlightJob>& job, int64_t session_tag,
                                              const VideoRequest& video, uint32_t picture_width,
                                              uint32_t picture_height, const GameStreamEnv& env) {
  if (!job) return std::nullopt;
  if (job->session_tag != session_tag) {
    job.reset();
    return std::nullopt;
  }
  auto got = job->outcome.try_recv();
  if (got.status == RecvStatus::kEmpty) return std::nullopt;
  // Copied out first, because the reset destroys the job. Clearing it before the launch means each
  // way out below leaves room for a new request.
  const bool pair = job->pair;
  job.reset();
  // The channel closed without an outcome, which is reported with the tunnel timeout text.
  if (!got.ok()) return std::string(kMoonlightTunnelTimeout);
  if (const Error* error = std::get_if<Error>(&*got.value)) return error->text;
  const std::string host = std::get<MoonlightEndpoint>(*got.value).host;
  // Read again now, so a program path or app saved while the job ran is the one used.
  const MoonlightSettings settings = load_moonlight_settings(data_dir_of(env.programs));
  MoonlightLaunchRequest launch = MoonlightPair{};
  if (!pair) {
    std::optional<MoonlightAspect> aspect;
    // Both sides must be known: 1920 by 1080 gives an aspect, 1920 by 0 gives none.
    if (picture_width != 0 && picture_height != 0) aspect = MoonlightAspect{picture_width, picture_height};
    launch = MoonlightStream{settings.app, video.bitrate_kbps, video.max_edge, video.fps, aspect};
  }
  Status launched = launch_moonlight(settings.executable, host, launch, env.programs);
  if (!launched.ok()) return launched.error().text;
  return std::string("已启动 Moonlight");
}

}  // namespace jx
