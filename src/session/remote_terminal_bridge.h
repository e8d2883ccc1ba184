#pragma once
// The viewer's side of the remote terminal: a listener on 127.0.0.1 that one local terminal
// program (of this user) connects to, and the thread "jx-term-local" that relays between that
// connection and the host's shell. Also what the connection manager and the session page do
// with it: open, close, route the host's output, start the local terminal program, and turn the
// bridge's reports into the terminal's status.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "net/socket.h"
#include "net/transport.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "session/local_peer.h"
#include "session/port_forward.h"
#include "session/tunnel_stream.h"

namespace jx {

inline constexpr std::string_view kLocalTerminalWaitTimedOut = "等本地终端连接超时";
inline constexpr std::string_view kLocalTerminalClosed = "本地终端已关闭";
inline constexpr std::string_view kTerminalDisconnected = "终端已断开";
inline constexpr std::string_view kTerminalNeedsSession = "要连上对方才能打开终端";
inline constexpr std::string_view kTerminalRightsUnknown = "对端尚未通告权限，旧版主机需升级后使用加密终端";
inline constexpr std::string_view kTerminalNotGranted = "对端未授予终端权限";
inline constexpr std::string_view kTerminalWaitingForPeer = "正在等对端起终端…";
inline constexpr std::string_view kTerminalListenFailed = "本机端口监听失败：{}";
inline constexpr std::string_view kTerminalLaunched = "已拉起终端，正在连 127.0.0.1:{}";
inline constexpr std::string_view kTerminalLaunchFailed = "拉不起本地终端：{}";
inline constexpr std::string_view kNoTerminalProgram = "没找到可用的终端程序。可以用 PuTTY / nc 自己连 127.0.0.1:端口";
inline constexpr std::string_view kPeerStartedShell = "对端已起 {}";
inline constexpr std::string_view kPeerRefusedTerminal = "对端拒绝：{}";
inline constexpr std::string_view kTerminalConnected = "终端已连上";
inline constexpr std::string_view kTerminalReady = "本机 127.0.0.1:{} 已就绪，点「打开终端」";

// How long accepting may keep failing before the bridge gives up.
inline constexpr int64_t kLocalTerminalWaitMs = 30'000;
inline constexpr int kLocalTerminalRetryMs = 50;
inline constexpr uint16_t kBridgeColumns = 80;
inline constexpr uint16_t kBridgeRows = 24;

// A report of the bridge (or of the host about the terminal) for the connection manager.
struct TerminalEvent {
  enum class Type { kPeerAnswered, kLocalConnected, kStatus, kListening };
  Type type = Type::kStatus;
  bool ok = false;     // kPeerAnswered
  std::string text;    // kPeerAnswered: the shell or the reason; kStatus: the text
  uint16_t port = 0;   // kListening
  bool operator==(const TerminalEvent&) const = default;
};

// The local program's connection, shared by the bridge thread (which reads it) and the
// connection manager (which queues the host's output for it).
class TerminalLocalSlot {
 public:
  // Stores the connection; one stored before is ended.
  void put(std::shared_ptr<TunnelStream> stream);
  // Queues the shell's output for the local program, with 0xFF escaped for telnet; never
  // waits. A full queue ends the connection.
  void write(ByteView bytes);
  // Ends the connection, if any.
  void close();
  bool connected() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TunnelStream> stream_;
};

// Body of "jx-term-local". Accepts one connection from a program of this user (others are
// closed and waited past), speaks telnet's server side on it (session/telnet_server.h), relays
// what the user typed as Input and writes the host's output queued in `slot`. Ends with the
// event "等本地终端连接超时" once accepting has kept failing for 30 s (on `clock`), or, after a
// connection, with Close "本地终端已关闭" to the host (unless `stop` was set, whose setter told
// the host) and the event "终端已断开".
void local_terminal_bridge(TcpListener listener, StopFlag stop, TransportSender sender, Sender<TerminalEvent> events,
                           std::shared_ptr<TerminalLocalSlot> slot, Clock& clock);

// One terminal bridge of a viewer session. Dropping it stops the thread, closes the local
// connection and waits for the thread.
class TerminalBridge {
 public:
  explicit TerminalBridge(Clock& time);
  ~TerminalBridge();
  TerminalBridge(const TerminalBridge&) = delete;
  TerminalBridge& operator=(const TerminalBridge&) = delete;

  StopFlag stop = make_stop_flag();
  uint16_t columns = kBridgeColumns;
  uint16_t rows = kBridgeRows;
  Receiver<TerminalEvent> events;
  Sender<TerminalEvent> event_sender;
  std::shared_ptr<TerminalLocalSlot> slot = std::make_shared<TerminalLocalSlot>();
  // Times the local accepting and the bounded send of the close.
  Clock& clock;
  JoinHandle thread;
};

// What the session page's "open terminal" did.
struct TerminalOpenOutcome {
  enum class Action { kToast, kShowWindow, kStarted };
  Action action = Action::kToast;
  std::string toast;  // kToast
};

// Opens the remote terminal for the viewer session whose sending handle is `session` (null: no
// viewer session). Refusals are toasts and send nothing. Otherwise binds 127.0.0.1:0, reports
// the port, sends Open 80 × 24 and starts "jx-term-local" into `bridge`; a failed bind still
// records the bridge, with the status "本机端口监听失败：{}". On kStarted the caller shows the
// window with the status "正在等对端起终端…" and port 0.
TerminalOpenOutcome open_remote_terminal(const TransportSender* session,
                                         const std::optional<HostPermissions>& permissions,
                                         std::unique_ptr<TerminalBridge>& bridge, Clock& clock);

// Sets the bridge's stop flag, tells the host "主控端已关闭" and closes the local connection.
// Waits at most kBoundedSendWaitMs for a busy connection; the Close is dropped when the send lock
// or queue space is still not to be had by then.
void send_terminal_closed(TerminalBridge& bridge, const TransportSender& link);

// What the terminal window shows.
struct TerminalView {
  bool connected = false;
  uint16_t port = 0;
  std::string status;
};

// Ends the bridge (telling the host when `session` is given) and resets `view`.
void close_terminal_bridge(std::unique_ptr<TerminalBridge>& bridge, const TransportSender* session,
                           TerminalView& view);

// Applies every waiting bridge report to `view`, in order.
void apply_terminal_events(TerminalBridge& bridge, TerminalView& view);

// The telnet client the terminal window runs is not installed.
inline constexpr std::string_view kNoTelnetClient = "本机没有安装 telnet 客户端，请先安装它";

// Starts a terminal emulator running "telnet 127.0.0.1 <port>" without waiting for it; tries
// x-terminal-emulator, then xterm. Empty when `port` is 0 (nothing happens); else the status.
// Without a telnet client in PATH no window opens (it would close at once) and the status says
// that telnet is missing.
std::optional<std::string> start_local_terminal_program(uint16_t port);

// One pass of the connection manager over the host's terminal and tunnel messages: takes at
// most `limit` from `messages`; Output goes to the bridge's local connection, Opened becomes a
// bridge report, tunnel messages go to `forwards`. Undecodable bodies and other kinds are
// dropped. Never waits.
void route_tool_messages(Receiver<Frame>& messages, TerminalBridge* bridge,
                         std::vector<std::unique_ptr<PortForward>>& forwards, size_t limit = 256);

}  // namespace jx
