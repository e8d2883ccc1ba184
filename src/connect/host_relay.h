#pragma once
// The host's half of a relay connection: a node's relay grant for the accepted request is
// paired on the thread "jx-host-relay" (relay meeting, then the host handshake on the paired
// connection); the poll takes its one result and continues as for a direct connection. The
// same path serves a resumed session, whose grant carries a resume token. Every function here
// runs in the network poll under the application lock and never waits.

#include <cstdint>
#include <string>
#include <string_view>

#include "connect/connection_manager.h"
#include "connect/net_task.h"
#include "model/connection_status.h"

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
// The node's refusal of a relay for the viewer, with the text the host's wait then ends with.
inline constexpr std::string_view kHostRelayRefusedLog = "信令节点未给对方分配中继：{}";

// Connect limit of the relay meeting, in seconds; the handshake then waits 4 s for the viewer.
inline constexpr int kHostRelayConnectSeconds = 12;
inline constexpr uint64_t kHostRelayHandshakeSeconds = 4;
// A resume grant that arrives while the old session still runs is kept this long.
inline constexpr int64_t kParkedGrantMs = 15'000;
// After the node refused the viewer a relay, the host waits this long for the viewer to come
// another way (a direct race after a refused remembered relay asks for the host's addresses at
// once) before its wait ends with the refusal.
inline constexpr int64_t kRelayRefusalGraceMs = 5'000;

}  // namespace jx
