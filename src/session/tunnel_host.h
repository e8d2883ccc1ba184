#pragma once
// The host's side of port forwarding: tunnels opened by the viewer to TCP targets that the host
// can reach, carried as kind-31 messages.
//
// `HostTunnels::handle_tunnel` runs on the host session loop ("jx-capture") and never waits on
// the network: each tunnel's own thread "jx-tun-{id}" connects to the target, answers `Opened`,
// writes what the viewer sent (queued in order while it connects) and reads the target.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log_limit.h"
#include "base/result.h"
#include "net/socket.h"
#include "net/transport.h"
#include "proto/messages.h"
#include "session/tunnel_stream.h"

namespace jx {

inline constexpr std::string_view kSunshinePortRefused = "Sunshine 保留端口无法通过通用端口转发访问";
inline constexpr std::string_view kTargetPortZero = "端口为 0";
inline constexpr std::string_view kTargetNotIpLiteral = "主机必须是 IP 地址（不支持域名，避免被用来做 DNS 探测）：{}";
inline constexpr std::string_view kTargetConnectFailed = "连接 {} 失败：{}";
// Unspecified, multicast and broadcast targets: no connection there is a service.
inline constexpr std::string_view kTargetAddressRefused = "不允许转发到该地址：{}";
inline constexpr std::string_view kTooManyTunnels = "同时打开的转发连接过多";
inline constexpr std::string_view kUpstreamClosed = "上游已关闭";
inline constexpr std::string_view kTunnelOpenLog = "handle_tunnel Open ch={} {}:{} allow_lan={}";

// Ports of the game-streaming server, never reachable through a general tunnel.
inline constexpr uint16_t kSunshineReservedPorts[] = {47984, 47989, 47990, 47998, 47999, 48000, 48002, 48010};
bool is_sunshine_reserved_port(uint16_t port);

inline constexpr int kTargetConnectTimeoutMs = 5000;
// Tunnels one host session keeps at a time; further opens are refused. A tunnel counts until its
// thread has let go of its connection, also after the viewer closed it.
inline constexpr size_t kMaxHostTunnels = 64;
// Bytes from the viewer queued toward the targets of one host session, over all its tunnels; a
// tunnel whose bytes would pass it is ended (as one that passes its own limit).
inline constexpr size_t kMaxHostTunnelQueuedBytes = 16u << 20;

// The target address of a tunnel: `host` trimmed must be an IPv4 or IPv6 literal (no name is
// looked up) and `port` non-zero. Errors: "端口为 0", the IP-literal text with `host` as given,
// or the refused-address text for unspecified, multicast and broadcast addresses.
Result<SocketAddress> parse_forward_target(std::string_view host, uint16_t port);

// parse_forward_target, then a connection within 5 s with TCP_NODELAY on. Blocks. The connect
// error is "连接 {address} 失败：{reason}".
Result<Socket> check_forward_target_ip(std::string_view host, uint16_t port);

// The tunnels of one host session. Thread-safe; the session loop calls `handle_tunnel`, and
// `close_all` once when the session ends (also done by the destructor, which waits for every
// tunnel thread). `clock` times the target connections and outlives the tunnels.
class HostTunnels {
 public:
  explicit HostTunnels(Clock& clock) : clock_(clock) {}
  ~HostTunnels();
  HostTunnels(const HostTunnels&) = delete;
  HostTunnels& operator=(const HostTunnels&) = delete;

  // One decoded kind-31 message from the viewer. Send failures are ignored. An Open is logged
  // ("handle_tunnel Open …") only after its target passed the checks, at most once a second per
  // session on `clock` (the lines held back are counted in the next one). A Close that comes while the
  // target is still being connected with nothing queued for it abandons the connection attempt.
  void handle_tunnel(const TunnelMsg& message, const TransportSender& sender);
  // Ends every tunnel at once (queued bytes are discarded) and waits for their threads.
  void close_all();

  size_t open_tunnels() const { return tunnels_->size(); }
  // Tunnel threads that still hold a connection or are connecting (closed tunnels included).
  size_t running_tunnels() const { return threads_.running(); }
  size_t queued_bytes() const { return budget_->used_bytes(); }

 private:
  void open(const TunnelMsg::Open& open, const TransportSender& sender);

  Clock& clock_;
  std::mutex log_mutex_;
  LogLimiter log_limiter_;  // this session's "handle_tunnel Open" lines
  std::shared_ptr<TunnelTable> tunnels_ = std::make_shared<TunnelTable>();
  std::shared_ptr<TunnelBudget> budget_ = std::make_shared<TunnelBudget>(kMaxHostTunnelQueuedBytes);
  // Every tunnel whose thread may still run, also those the viewer closed (they leave the table
  // but may still be connecting or writing what was queued): the session's end ends them too.
  std::mutex started_mutex_;
  std::vector<std::weak_ptr<TunnelStream>> started_;
  PumpThreads threads_;
};

// The port-forward self-test's upstream service: accepts one connection on `listener`, reads one
// line (up to and including the first "\n", or to the end of the stream) and answers
// "UPSTREAM-" followed by that line, then closes both. Errors end it silently. Blocks.
void tunnel_selftest_upstream(TcpListener listener);

}  // namespace jx
