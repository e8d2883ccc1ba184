#pragma once
// The Moonlight job of a viewer session: find where Moonlight should connect for the session's
// host, directly or through the session's stream tunnel.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/repaint.h"
#include "session/sunshine_stream.h"
#include "services/game_stream/route_search.h"

namespace jx {

inline constexpr std::string_view kMoonlightRelayForced =
    "强制指定中继时已禁用 Moonlight：官方引擎可能重选已保存的主机地址。可使用澄岚会话。";
inline constexpr std::string_view kMoonlightTunnelTimeout = "串流启动超时或会话结束";
inline constexpr std::string_view kMoonlightTunnelIdentityDiffers = "澄岚通道终点的 Sunshine 主机标识与已确认标识不同";
inline constexpr int64_t kTunnelStartWaitMs = 4000;

// The endpoint for Moonlight (a candidate host text as listed, or the tunnel's
// "{viewer_address}:47989"), or a message text.
struct MoonlightEndpoint {
  std::string host;
};
using MoonlightJobOutcome = std::variant<MoonlightEndpoint, Error>;

struct MoonlightJobInputs {
  std::vector<std::string> hosts;  // the active profile's Sunshine hosts, possibly empty
  std::string mode = "automatic";  // the profile's route-policy mode
  std::filesystem::path data_dir;  // where moonlight.json lives
  std::string tunnel_address = "127.0.0.1";  // the viewer's loopback end of the tunnel
  SunshineQuery query = query_sunshine_serverinfo;
  ProbeStarter start_probe;  // where the route search's probes run (see `find_sunshine_route`)
  Clock* clock = &machine_clock();  // times the route search and the tunnel's start
};

// The job's body, run on a worker of the game-streaming controller: the outcome. Blocks for at most about the route
// search (4.2 s), the tunnel start (4 s) and one query (1.4 s). Takes `stream` (the session's
// viewer handle) only to start the tunnel.
MoonlightJobOutcome run_moonlight_session_job(const MoonlightJobInputs& inputs, const SunshineStreamHandle& stream);

}  // namespace jx
