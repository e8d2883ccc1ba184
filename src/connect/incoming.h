#pragma once
// The host's half of the approval flow and its intake of direct connections. Every function
// here is a step of the network poll: it runs under the application lock, never blocks and
// never waits on a full queue. Handshakes run on the short-lived thread "jx-hs-host", which
// reports once through `NetTask::handshake_results`.

#include <cstdint>
#include <string_view>

#include "connect/connection_manager.h"
#include "connect/net_task.h"
#include "model/connection_status.h"
#include "net/transport.h"

namespace jx {

inline constexpr std::string_view kRequestTimedOutToast = "连接请求已超时";
inline constexpr std::string_view kPeerRejectedReason = "对方拒绝了连接";
inline constexpr std::string_view kHostWaitTimedOut = "等待对方接入超时，对方可能已取消";
inline constexpr std::string_view kHostBusyLog = "已有会话或正在握手，忽略新的直连";
inline constexpr std::string_view kHandshakeThreadLost = "握手线程异常退出";
inline constexpr std::string_view kDirectRefusedLog = "直连接入被拒：{}";
inline constexpr std::string_view kDirectRefusedAudit = "拒绝未通过握手的直连";
inline constexpr std::string_view kLanKindLabel = "局域网";
inline constexpr std::string_view kEarlyMessagesDroppedLog = "批准前收到的 {} 条操作消息已丢弃";
inline constexpr std::string_view kRequestWithdrawnLog = "连接请求已撤回：对方的连接已断开";
// What the host's user is shown when a viewer's password was refused, by the handshake of a
// direct connection or at a request through a node.
inline constexpr std::string_view kPasswordRefusedNotice = "已拒绝对方的连接请求：密码不正确";

// A pending request is rejected once more than this many milliseconds passed since it arrived.
inline constexpr int64_t kPendingRequestExpiryMs = 180'000;
// An accepted request's viewer must arrive within this many milliseconds (more is expired).
inline constexpr int64_t kHostWaitExpiryMs = 40'000;
// Direct connections handshaken at once; further ones wait in the listener's queue.
inline constexpr size_t kMaxHostHandshakes = 4;
// The temporary codes admit a connection while at most this many whole seconds passed.
inline constexpr int64_t kTempCodeMaxAgeSeconds = 599;

// The parts of `run_host_request_steps`, each a complete step of its own.
// Input, clipboard, files, terminal, tunnels and stream packets a viewer sent before the local
// user approved its connection are dropped (one log line), so nothing acts on the host before
// the approval; the session's control messages stay, in order.
void drop_messages_sent_before_approval(Transport& transport);


// The route of a direct connection from its peer's address: local, public or overlay.
RouteTag route_tag_for_peer(int fd);

}  // namespace jx
