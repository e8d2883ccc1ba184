#include "app/app_game_stream.h"

#include "base/text.h"
#include "base/thread.h"
#include "base/clock.h"
#include "services/game_stream/moonlight.h"
#include "services/game_stream/sunshine_host.h"

namespace jx {
namespace {

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

MoonlightSettings settings_of(const MoonlightSectionState& state) {
  return MoonlightSettings{state.host, state.app, state.executable, state.identity};
}

// Runs `work` on a worker that fills `slot` and asks for a repaint; a thread that cannot start
// fills the slot at once with the system's text.
void start_worker(const std::shared_ptr<MoonlightTaskSlot>& slot, const GameStreamEnv& env,
                  std::function<MoonlightTaskOutcome()> work) {
  auto started = env.workers->start("jx-moonlight-task", [slot, repaint = env.repaint, work = std::move(work)](const StopFlag&) {
    slot->fill(work());
    if (repaint) repaint->request_repaint_after(0);
  });
  if (!started.ok()) slot->fill({MoonlightTaskOutcome::Kind::kError, started.error().text, {}, {}});
}

MoonlightTaskOutcome error_outcome(std::string text) {
  return {MoonlightTaskOutcome::Kind::kError, std::move(text), {}, {}};
}

}  // namespace

void prepare_moonlight_section(MoonlightSectionState& state, const std::vector<NodeProfile>& profiles,
                               const GameStreamEnv& env) {
  if (state.loaded) return;
  const MoonlightSettings settings = load_moonlight_settings(data_dir_of(env.programs));
  state.host = settings.host;
  state.app = settings.app;
  state.executable = settings.executable;
  state.identity = settings.identity;
  if (state.host.empty() && !profiles.empty() && !profiles.front().sunshine_hosts.empty()) {
    state.host = profiles.front().sunshine_hosts.front();
  }
  state.loaded = true;
}

void serve_moonlight_section(MoonlightSectionState& state, const std::vector<NodeProfile>& profiles,
                             const VideoRequest& video, const GameStreamEnv& env) {
  using Request = MoonlightSectionState::Request;
  const Request request = state.request;
  state.request = Request::kNone;
  const auto data = data_dir_of(env.programs);
  auto save = [&]() -> Status { return save_moonlight_settings(data, settings_of(state)); };
  switch (request) {
    case Request::kNone:
      return;
    case Request::kOpenDownload:
      if (env.open_url) env.open_url(kMoonlightDownloadUrl);
      return;
    case Request::kSave: {
      Status saved = save();
      state.status = saved.ok() ? std::string("设置已保存") : saved.error().text;
      return;
    }
    case Request::kBind: {
      if (!state.read_result) return;
      state.identity = state.read_result->second;
      Status saved = save();
      state.status = saved.ok() ? std::string("主机标识已保存") : saved.error().text;
      state.read_result.reset();
      return;
    }
    case Request::kCheck: {
      if (state.task) return;
      state.read_result.reset();
      state.task = std::make_shared<MoonlightTaskSlot>();
      state.status = "正在检查 Sunshine 主机…";
      start_worker(state.task, env, [host = trimmed(state.host), query = env.query] {
        auto info = query(host);
        if (!info.ok()) return error_outcome(info.error().text);
        return MoonlightTaskOutcome{MoonlightTaskOutcome::Kind::kIdentityRead, {}, host, info.value().identity};
      });
      return;
    }
    case Request::kPair:
    case Request::kStream: {
      if (state.task) return;
      Status saved = save();
      if (!saved.ok()) {
        state.status = saved.error().text;
        return;
      }
      state.task = std::make_shared<MoonlightTaskSlot>();
      state.status = "正在检查 Sunshine 主机…";
      std::vector<std::string> candidates;
      if (!profiles.empty()) candidates = profiles.front().sunshine_hosts;
      if (candidates.empty()) candidates.push_back(state.host);
      const bool pair = request == Request::kPair;
      MoonlightLaunchRequest launch = MoonlightPair{};
      if (!pair) launch = MoonlightStream{state.app, video.bitrate_kbps, video.max_edge, video.fps, std::nullopt};
      start_worker(state.task, env,
                   [settings = settings_of(state), candidates, mode = active_policy_mode(profiles), launch, pair,
                    programs = env.programs, query = env.query, start_probe = route_probe_starter(env),
                    clock = env.clock] {
                     std::optional<std::string> target;
                     if (pair && settings.identity.empty() && parse_endpoint(settings.host, kSunshineHttpPort)) {
                       target = trimmed(settings.host);
                     } else {
                       target = find_sunshine_route(candidates, mode, settings.identity, *clock, query,
                                                    kRouteSearchLimitMs, start_probe);
                     }
                     if (!target) return error_outcome(std::string(kMoonlightNoRoute));
                     Status launched = launch_moonlight(settings.executable, *target, launch, programs);
                     if (!launched.ok()) return error_outcome(launched.error().text);
                     return MoonlightTaskOutcome{MoonlightTaskOutcome::Kind::kLaunched, {}, {}, {}};
                   });
      return;
    }
  }
}

namespace {

class BundleCopy final : public SunshineRunningCopy {
 public:
  explicit BundleCopy(std::shared_ptr<SunshineBundleProcess> process) : process_(std::move(process)) {}
  std::variant<std::optional<int>, std::string> state() override { return process_->exit_status(); }

 private:
  std::shared_ptr<SunshineBundleProcess> process_;
};

SunshineProbeResult view_of(const SunshineProbe& probe) {
  return {probe.note, probe.port, probe.executable_found, probe.engine_answered, probe.console_reachable};
}

}  // namespace

void prepare_sunshine_section(SunshineHostSectionState& state, const GameStreamEnv& env) {
  if (state.default_install_folder.empty()) {
    std::string folder = env.programs.install_dirs.empty() ? std::string() : env.programs.install_dirs.front().string();
    for (const auto& dir : env.programs.install_dirs) {
      if (is_regular_file_at(dir / kSunshineProgram)) {
        folder = dir.string();
        break;
      }
    }
    state.default_install_folder = folder;
  }
  auto bundle = sunshine_bundle_dir(env.programs);
  state.bundle_folder = bundle.ok() ? bundle.value().string() : std::string();
  state.bundle_folder_error = bundle.ok() ? std::string() : bundle.error().text;
}

void serve_sunshine_section(SunshineHostSectionState& state, const GameStreamEnv& env) {
  using Request = SunshineHostSectionState::Request;
  const Request request = state.request;
  state.request = Request::kNone;
  switch (request) {
    case Request::kNone:
      return;
    case Request::kOpenUrl:
      if (env.open_url) env.open_url(state.url);
      return;
    case Request::kProbe:
    case Request::kDelayedProbe: {
      auto slot = std::make_shared<SunshineProbeSlot>();
      state.probe = slot;
      const SunshineLayout layout = state.engine == 0 ? sunshine_installed_layout(state.probe_folder)
                                                      : sunshine_bundle_layout(state.probe_folder);
      const bool delayed = request == Request::kDelayedProbe;
      auto started = env.workers->start("jx-sunshine-host", [slot, layout, delayed, repaint = env.repaint,
                                                            clock = env.clock](const StopFlag& stop) {
        if (delayed) {
          const int64_t until = clock->monotonic_ms() + 1000;
          while (clock->monotonic_ms() < until && !stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        slot->fill(view_of(probe_local_sunshine(layout, *clock)));
        if (repaint) repaint->request_repaint_after(0);
      });
      if (!started.ok()) slot->fill(started.error().text);
      return;
    }
    case Request::kStartBundle: {
      if (!state.bundle) state.bundle = std::make_shared<SunshineBundleSlot>();
      auto slot = state.bundle;
      auto started = env.workers->start("jx-sunshine-host", [slot, programs = env.programs, repaint = env.repaint](const StopFlag&) {
        auto copy = start_sunshine_bundle(programs);
        if (copy.ok()) {
          slot->fill(std::shared_ptr<SunshineRunningCopy>(std::make_shared<BundleCopy>(std::move(copy).value())));
        } else {
          slot->fill(copy.error().text);
        }
        if (repaint) repaint->request_repaint_after(0);
      });
      if (!started.ok()) slot->fill(started.error().text);
      return;
    }
  }
}

ProbeStarter route_probe_starter(const GameStreamEnv& env) {
  std::weak_ptr<Workers> weak = env.workers;
  return [weak](std::string name, std::function<void()> body) -> Status {
    std::shared_ptr<Workers> workers = weak.lock();
    if (!workers) return Error("游戏串流的工作线程已结束");
    return workers->start(std::move(name), [body = std::move(body)](const StopFlag&) { body(); });
  };
}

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
    if (repaint) repaint->request_repaint_after(0);
  }));
  job = MoonlightJob{session_tag, request == MoonlightRowRequest::kPair, std::move(rx)};
  return Ok{};
}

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
  const bool pair = job->pair;
  job.reset();
  if (!got.ok()) return std::string(kMoonlightTunnelTimeout);
  if (const Error* error = std::get_if<Error>(&*got.value)) return error->text;
  const std::string host = std::get<MoonlightEndpoint>(*got.value).host;
  const MoonlightSettings settings = load_moonlight_settings(data_dir_of(env.programs));
  MoonlightLaunchRequest launch = MoonlightPair{};
  if (!pair) {
    std::optional<MoonlightAspect> aspect;
    if (picture_width != 0 && picture_height != 0) aspect = MoonlightAspect{picture_width, picture_height};
    launch = MoonlightStream{settings.app, video.bitrate_kbps, video.max_edge, video.fps, aspect};
  }
  Status launched = launch_moonlight(settings.executable, host, launch, env.programs);
  if (!launched.ok()) return launched.error().text;
  return std::string("已启动 Moonlight");
}

}  // namespace jx
