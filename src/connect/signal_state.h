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

#include "connect/net_task.h"
#include "model/ui_state.h"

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

// First start, made once by the shell's first frame and again by a reload: nothing while a pool
// or a registration exists; otherwise marks the link as starting, opens the data port and
// starts a registration without a waiting connect.
void start_signal_and_data_port(NetTask& net, UiState& ui);

// Starts one registration with the active profile; `pending` names the viewer request that
// waits for it. A missing profile is shown and not retried; an invalid one is retried.
void start_signal_registration(NetTask& net, UiState& ui, std::optional<uint64_t> pending);

// Applies a finished registration: installs the pool (dropping an older one) or shows the error
// text, counts the failure and schedules the retry.
void apply_signal_connect_result(NetTask& net, UiState& ui, RegistrationOutcome result);

// The retry delay after `failures` consecutive failures: 6 s for 0 or 1, 12, 24, then 48 s.
int64_t signal_retry_delay_ms(uint32_t failures);
// Sets `ui.signal_retry_at_ms` to now plus that delay and logs it.
void schedule_signal_retry(uint32_t failures, UiState& ui, int64_t now_ms);

// Poll step 6: takes the registration job's result when it has arrived; a waiting connect is
// failed with the registration's error or sent in the same pass.
void take_registration_result(NetTask& net, UiState& ui);

// Sends the current attempt's connect request through the pool (phase: awaiting the answer).
void request_connect_by_id(NetTask& net, UiState& ui);

// Whether `loaded` (the active profile as read now) differs from the profile the pool and the
// registration were built from.
bool signal_profile_changed(const NetTask& net, const Result<NodeProfile>& loaded);

// Restart of the signal connection after a node-profile change or when a retry is due: a changed
// profile ends the session, a connect waiting for the registration fails with
// "节点配置已变更，请重新连接", the pool and the job are dropped and a new registration starts.
void reload_signal_pool_if_changed(NetTask& net, UiState& ui);

// Drops the pool: its links and the registrations it started are stopped; nothing is joined.
void drop_signal_pool(NetTask& net);

// Poll step 7: one pool pass, then `handle_signal_event` for every event it returned.
void poll_signal_pool(NetTask& net, UiState& ui);
void handle_signal_event(NetTask& net, UiState& ui, SignalEvent event);

// The host's candidate list for a data-port query: this machine's addresses with the data port
// (21118 without a listener), then the race label; empty when no address is known.
std::string host_candidate_reply(const NetTask& net, std::string_view observed_address);

// The latency of the pool's first link in ms; 0 without a pool.
uint32_t signal_latency_ms(const NetTask& net);

}  // namespace jx
