#include "app/app_game_stream.h"

#include "base/text.h"
#include "base/thread.h"
#include "services/game_stream/moonlight.h"

namespace jx {
namespace {

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

MoonlightSettings settings_of(const MoonlightSectionState& state) {
  return MoonlightSettings{state.host, state.app, state.executable, state.identity};
}

// Runs `work` on an unnamed thread that fills `slot` and asks for a repaint; a thread that
// cannot start fills the slot at once with the system's text.
void start_worker(const std::shared_ptr<MoonlightTaskSlot>& slot, const GameStreamEnv& env,
                  std::function<MoonlightTaskOutcome()> work) {
  auto started = spawn_background("", [slot, repaint = env.repaint, work = std::move(work)] {
    slot->fill(work());
    if (repaint) repaint();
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
                    programs = env.programs, query = env.query] {
                     std::optional<std::string> target;
                     if (pair && settings.identity.empty() && parse_endpoint(settings.host, kSunshineHttpPort)) {
                       target = trimmed(settings.host);
                     } else {
                       target = find_sunshine_route(candidates, mode, settings.identity, query);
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

}  // namespace jx
