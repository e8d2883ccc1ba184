#pragma once
// The connection manager's side of the signal nodes: the first start with the data port, one
// registration on "jx-signal-register" and its result, the retry schedule (6, 12, 24, then every
// 48 s), the reload after a node-profile change, the viewer's connect request by device ID, and
// the reactions to what the signal pool hands back from each pass (the host's intake of
// requests, answers, relay grants, data-port queries and replies, lost nodes). Everything runs
// under the application lock and never waits; the pool is never used inside its own pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connect/connection_manager.h"
#include "connect/net_task.h"
#include "model/connection_status.h"

namespace jx {

// Texts.
inline constexpr std::string_view kRegistrationThreadLost = "信令线程已退出";
inline constexpr std::string_view kSignalThreadStartFailed = "信令线程启动失败：{}";
inline constexpr std::string_view kSignalFailedLog = "信令连接失败（第 {} 次）：{}";
inline constexpr std::string_view kSignalRetryLog = "{} 秒后自动重连";
inline constexpr std::string_view kProfileChangedUnderConnect = "节点配置已变更，请重新连接";
inline constexpr std::string_view kRouteSignalRegistration = "信令注册";
inline constexpr std::string_view kRouteQueryOrApproval = "查询设备或等待授权";
inline constexpr std::string_view kHelloVersion = "1.0.1-beta.15";

inline constexpr std::string_view kHostBusy = "设备正在使用中";
inline constexpr std::string_view kWrongPassword = "密码不正确";
inline constexpr std::string_view kIncomingLog = "{} 请求连接本机";
inline constexpr std::string_view kIncomingAudit = "收到连接请求";
inline constexpr std::string_view kTrustedRequesterLog = "{} 在可信设备名单中";
inline constexpr std::string_view kVerifyingTrustedKey = "正在验证可信设备密钥";
inline constexpr std::string_view kRelayUnavailable = "中继不可用：{}";
inline constexpr std::string_view kRelayDiffersFromPolicy = "信令返回了与锁定策略不同的中继";
inline constexpr std::string_view kResumeContextInvalid = "恢复握手上下文无效";
inline constexpr std::string_view kStageViaRelay = "正在通过中继连接";
inline constexpr std::string_view kRouteRelayConnect = "中继连接与握手";

// The retry delay after `failures` consecutive failures: 6 s for 0 or 1, 12, 24, then 48 s.
int64_t signal_retry_delay_ms(uint32_t failures);
// Sets `status.signal.retry_at_ms` to now plus that delay and logs it.
void schedule_signal_retry(uint32_t failures, ConnectionStatus& status, int64_t now_ms);

// Whether `loaded` (the active profile as read now) differs from the profile the pool and the
// registration were built from.
bool signal_profile_changed(const NetTask& net, const Result<NodeProfile>& loaded);

// Drops the pool: its links and the registrations it started are stopped; nothing is joined.
void drop_signal_pool(NetTask& net);

// The host's candidate list for a data-port query: this machine's addresses with the data port
// (21118 without a listener), then the race label; empty when no address is known.
std::string host_candidate_reply(const NetTask& net, std::string_view observed_address);

// Keeps the route of the request the host serves through a node (from its dialog or trusted
// wait through its session and resume window) out of reach of the pool's room-making for new
// routes; when no such request is served, no route is kept.
void keep_served_route(NetTask& net);

// The latency of the pool's first link in ms; 0 without a pool.
uint32_t signal_latency_ms(const NetTask& net);

}  // namespace jx
