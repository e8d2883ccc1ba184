#pragma once
// The viewer's side of port forwarding: a listener on 127.0.0.1 whose every accepted local
// connection becomes a tunnel to a target the host connects to.
//
// Tunnel ids: a forward with base B gives its n-th accepted connection (n from 0) the id B + n,
// at most 16 connections over its life; it owns the 32 ids from B. Bases are 1000 + 32 × k.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "model/records.h"
#include "net/transport.h"
#include "proto/messages.h"
#include "session/tunnel_stream.h"

namespace jx {

inline constexpr std::string_view kLocalPortBindFailed = "本机端口 {} 绑定失败：{}";
inline constexpr std::string_view kLocalConnectionClosed = "本机连接已关闭";
inline constexpr std::string_view kViewerClosedTool = "主控端已关闭";

inline constexpr uint32_t kForwardConnectionLimit = 16;
inline constexpr uint32_t kForwardIdSpan = 32;
inline constexpr uint32_t kFirstTunnelIdBase = 1000;

// One forward. Dropping it stops the listener (its port is released), ends every connection
// without telling the host and waits for the forward's threads; `close_tool_channels` tells the
// host first.
class PortForward {
 public:
  ~PortForward();
  PortForward(const PortForward&) = delete;
  PortForward& operator=(const PortForward&) = delete;

  std::string target;  // "host:port" as requested
  StopFlag stop = make_stop_flag();
  std::shared_ptr<TunnelTable> connections = std::make_shared<TunnelTable>();
  std::shared_ptr<std::atomic<uint32_t>> accepted_count = std::make_shared<std::atomic<uint32_t>>(0);
  uint32_t tunnel_id_base = 0;
  uint16_t local_port = 0;

  // True when `tunnel_id` is one of the 32 ids of this forward.
  bool owns(uint32_t tunnel_id) const {
    return tunnel_id >= tunnel_id_base && tunnel_id - tunnel_id_base < kForwardIdSpan;
  }
  // Sets `stop` (the listener closes its port within 50 ms) and aborts every connection.
  void shut_down();

 private:
  friend Result<std::unique_ptr<PortForward>> start_port_forward(const TransportSender&, uint32_t, uint16_t,
                                                                 std::string_view, uint16_t);
  PortForward() = default;

  JoinHandle listener_thread_;
  std::shared_ptr<PumpThreads> pumps_ = std::make_shared<PumpThreads>();
};

// Binds 127.0.0.1:`local_port` (0: the system chooses) and starts the listener thread
// "jx-fwd-{base}". `host` and `port` were checked by the caller. Error: "本机端口 {} 绑定失败：{}".
// Only connections from programs of this user become tunnels; others are closed at once, send
// nothing to the host and do not count towards the forward's 16 connections.
Result<std::unique_ptr<PortForward>> start_port_forward(const TransportSender& sender, uint32_t tunnel_id_base,
                                                        uint16_t local_port, std::string_view host, uint16_t port);

// Ends a forward towards the peer: sets `stop`, sends Close "主控端已关闭" for every open
// connection, then ends them and releases the listening port. Never waits: a Close that finds
// the outgoing queue full or the send lock busy is dropped.
void close_tool_channels(PortForward& forward, const TransportSender& sender, Clock& clock);

// Chooses tunnel-id bases for one viewer session. A base is never handed out twice in a session,
// so a late message for a closed forward cannot reach a newer one.
class TunnelIdBases {
 public:
  // The next base 1000 + 32 × k not in `present`; empty when none is left.
  std::optional<uint32_t> next(const std::vector<uint32_t>& present);

 private:
  uint64_t next_k_ = 0;
};

// ---------------------------------------------------------------------------------------------
// What the connection manager does for the forward requests of the session page.

inline constexpr std::string_view kForwardNeedsSession = "要连上对方才能建转发";
inline constexpr std::string_view kForwardRightsUnknown = "对端尚未通告权限，旧版主机需升级后使用加密转发";
inline constexpr std::string_view kForwardNotGranted = "对端未授予端口转发权限";
inline constexpr std::string_view kForwardFormat = "格式是 主机:端口，例如 10.0.0.5:3306";
inline constexpr std::string_view kForwardPortRange = "端口要写 1–65535 之间的数字";
inline constexpr std::string_view kForwardHostEmpty = "主机不能为空";
inline constexpr std::string_view kForwardHostNotIp = "主机请写 IP 地址，不支持域名";
inline constexpr std::string_view kForwardLocalPort = "本地端口要写数字，留空则自动分配";
inline constexpr std::string_view kForwardOpened = "本机 127.0.0.1:{} 已打通";
inline constexpr std::string_view kForwardNoIdLeft = "转发数量已达上限";

struct ForwardRequest {
  std::string host;  // trimmed IP literal
  uint16_t port = 0;
  uint16_t local_port = 0;  // 0: the system chooses
};

// Checks the typed target ("host:port", split at the last ':') and local port texts.
Result<ForwardRequest> parse_forward_request(std::string_view target_text, std::string_view local_text);

struct ForwardStatus {
  std::string text;
  bool ok = false;
  uint32_t tunnel_id_base = 0;  // ok: the forward the text is about
};

// Adds a forward for the viewer session whose sending handle is `session` (null: no viewer
// session) and whose host announced `permissions`. On success appends it to `forwards`.
ForwardStatus add_port_forward(const TransportSender* session, const std::optional<HostPermissions>& permissions,
                               std::string_view target_text, std::string_view local_text, TunnelIdBases& bases,
                               std::vector<std::unique_ptr<PortForward>>& forwards);

// Removes the forward with base `base`; tells the peer when `session` is given, without waiting
// (see close_tool_channels). Releases its port.
void close_port_forward(std::vector<std::unique_ptr<PortForward>>& forwards, uint32_t base,
                        const TransportSender* session, Clock& clock);

// One row of the forward list the views show.
std::vector<ForwardRow> publish_forward_list(const std::vector<std::unique_ptr<PortForward>>& forwards);

// Applies one tunnel message from the host: Data is queued for its local connection (a full
// queue ends that connection); Close ends the connection after writing what is queued; an
// Opened that reports failure ends the local connection too, so its client is not left waiting.
// Ids no forward owns are dropped.
void route_tunnel_message(const TunnelMsg& message, std::vector<std::unique_ptr<PortForward>>& forwards);

}  // namespace jx
