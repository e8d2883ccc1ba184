/*
 * Decides which endpoint Moonlight gets, trying a direct route first and the session's tunnel
 * second. The direct search needs a confirmed identity in the settings; without one it finds
 * nothing and the tunnel is used. The tunnel's start is answered over a one-shot channel, and the
 * endpoint is queried before it is returned.
 */
#include "services/game_stream/moonlight_job.h"

#include <chrono>

#include "base/clock.h"
#include "base/thread.h"
#include "services/game_stream/moonlight.h"

namespace jx {

MoonlightJobOutcome run_moonlight_session_job(const MoonlightJobInputs& inputs, const SunshineStreamHandle& stream) {
  if (policy_forces_relay(inputs.mode)) return Error(kMoonlightRelayForced);
  const MoonlightSettings settings = load_moonlight_settings(inputs.data_dir);
  std::vector<std::string> candidates = inputs.hosts;
  if (candidates.empty()) candidates.push_back(settings.host);
  if (auto direct = find_sunshine_route(candidates, inputs.mode, settings.identity, *inputs.clock, inputs.query,
                                        kRouteSearchLimitMs, inputs.start_probe)) {
    return MoonlightEndpoint{*direct};
  }

  auto [reply_tx, reply_rx] = make_channel<Status>(1);
  // This second sender lets a failed push be answered through the same channel, so the wait below
  // handles both cases. It must be dropped before waiting, or a lost request would never show as a
  // closed channel.
  Sender<Status> failure_reply = reply_tx;
  Status pushed = push_sunshine_packet(stream, SunshineStartRequest{std::move(reply_tx)}, true);
  if (!pushed.ok()) (void)failure_reply.try_send(std::move(pushed));
  failure_reply = Sender<Status>();

  // The answer within 4 s on the inputs' clock; a closed channel without one is a failure too.
  const int64_t deadline = inputs.clock->monotonic_ms() + kTunnelStartWaitMs;
  std::optional<Status> answer;
  while (!answer && inputs.clock->monotonic_ms() < deadline) {
    auto got = reply_rx.recv_for(std::chrono::milliseconds(20));
    if (got.ok()) answer = std::move(*got.value);
    if (got.status == RecvStatus::kDisconnected) break;
  }
  if (!answer) return Error(kMoonlightTunnelTimeout, ErrorKind::kTimedOut);
  if (!answer->ok()) return answer->error();

  const std::string endpoint = inputs.tunnel_address + ":" + std::to_string(kSunshineHttpPort);
  auto info = inputs.query(endpoint);
  if (!info.ok()) return info.error();
  // With no saved identity, whichever host answers through the tunnel is accepted.
  if (!settings.identity.empty() && !same_sunshine_identity(settings.identity, info.value().identity)) {
    return Error(kMoonlightTunnelIdentityDiffers);
  }
  return MoonlightEndpoint{endpoint};
}

}  // namespace jx
