#pragma once
// The host's half of a relay connection: a node's relay grant for the accepted request is
// paired on the thread "jx-host-relay" (relay meeting, then the host handshake on the paired
// connection); the poll takes its one result and continues as for a direct connection. The
// same path serves a resumed session, whose grant carries a resume token. Every function here
// runs in the network poll under the application lock and never waits.

#include <cstdint>
#include <string>
#include <string_view>

#include "connect/net_task.h"
#include "model/ui_state.h"

namespace jx {

inline constexpr std::string_view kHostRelayJoinLog = "被控端加入中继配对（会话 {}）";
inline constexpr std::string_view kHostRelayPairingStatus = "直连未通，正在通过中继配对";
inline constexpr std::string_view kHostRelayDiffersFromLock = "信令分配的中继与本机锁定配置不同";
inline constexpr std::string_view kRouteLockedRelayCheck = "指定中继校验";
inline constexpr std::string_view kHostRelayConnectedLog = "中继已接通（{}），开始共享画面";
inline constexpr std::string_view kHostRelayFailedLog = "被控端中继配对失败：{}";
inline constexpr std::string_view kHostRelayFailedStatus = "中继配对失败：{}";
inline constexpr std::string_view kHostRelayThreadLost = "中继配对线程退出";
inline constexpr std::string_view kHostViewerNeverCame = "对方未到达中继，已停止等待";

// Connect limit of the relay meeting, in seconds; the handshake then waits 4 s for the viewer.
inline constexpr int kHostRelayConnectSeconds = 12;
inline constexpr uint64_t kHostRelayHandshakeSeconds = 4;
// A resume grant that arrives while the old session still runs is kept this long.
inline constexpr int64_t kParkedGrantMs = 15'000;

// Takes the host's copy of a relay grant. Grants the node did not grant are dropped. A resume
// grant that meets a still running session is parked; otherwise the grant must name the active
// request that is waiting for its viewer, agree with a locked relay, and (with a resume token)
// fall inside the resume window, before "jx-host-relay" starts.
void start_host_relay_pairing(NetTask& net, UiState& ui, RelayGrant grant);

// Poll step 14: the pairing thread's one result; a paired, authenticated connection goes on to
// `accept_incoming_connection`, a failure is logged and shown while the request keeps waiting.
// When the relay held this side for longer than a viewer waits there and the viewer never came,
// the viewer has given up: the first wait for it ends at once ("对方未到达中继，已停止等待")
// instead of running to its 40-s limit.
void take_host_relay_result(NetTask& net, UiState& ui);

// Poll step 18: a parked resume grant is paired once no session runs, unless it is older than
// 15 s.
void take_parked_grant(NetTask& net, UiState& ui);

}  // namespace jx
