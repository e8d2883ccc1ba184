#pragma once
// The host session's start, watch and end, and the resume window that follows an unplanned end.
// Everything runs in the network poll under the application lock and never waits: work that
// blocks (closing the terminal, ending tunnels) is handed to a short-lived thread.

#include <cstdint>
#include <memory>
#include <string_view>

#include "connect/connection_manager.h"
#include "connect/net_task.h"
#include "model/connection_status.h"
#include "net/transport.h"
#include "session/host_session.h"

namespace jx {

inline constexpr std::string_view kSessionAlreadyRunningLog = "已有会话进行中，忽略新的连接";
inline constexpr std::string_view kStartSharingLog = "开始共享画面（{}，{}）";
inline constexpr std::string_view kStartSharingAudit = "开始共享屏幕";
inline constexpr std::string_view kUnknownRequester = "未知设备";
inline constexpr std::string_view kSessionEndedText = "远程会话已结束";
// A host session ended because a thread it needs could not start: "远程会话已结束：{reason}".
inline constexpr std::string_view kSessionCouldNotRunText = "远程会话已结束：{}";
inline constexpr std::string_view kHostWaitResume = "等待原会话恢复";
inline constexpr std::string_view kHostResumeWindowClosed = "原会话恢复窗口已关闭";
inline constexpr std::string_view kHostResumeAwaitsNodeLog = "信令节点未连接，等待原会话恢复期间重新注册";

// An accepted viewer is served while at most this many whole seconds passed since acceptance.
inline constexpr int64_t kAcceptedConnectSeconds = 39;

// "H.264" for codec 2, else "JPEG".
std::string_view codec_name(uint8_t codec);

// A second handle on the session's connection (same queue and counters).
TransportSender clone_session_link(const TransportSender& link);

// Sets the session's stop flag and ends its remote terminal and every tunnel (their sockets
// are shut down and the table emptied) on a short-lived thread, so the caller never waits.
void close_host_terminal_and_forwards(const HostSession& session);

// Poll step (host): true once the host session's stop flag is set. While it runs, a window
// pass asks for a repaint after 100 ms; every pass keeps the signal route of the active request
// alive.
bool watch_host_session(NetTask& net, RepaintHandle& repaint, bool ui_frame);

}  // namespace jx
