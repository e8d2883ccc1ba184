#pragma once
// One registered connection to one signal node. `register_with_signal_node` turns a connected
// TCP socket into a link: `Hello`, the node's `HelloAck`, an optional presence query, then two
// threads for the link's life: "jx-sig-send" writes what the pool hands over, "jx-sig-recv"
// sends heartbeats, keeps the round-trip time and turns node frames into `SignalEvent` values.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/repaint.h"
#include "base/result.h"
#include "base/thread.h"
#include "net/socket.h"
#include "net/transport.h"
#include "net/wire_message.h"
#include "proto/messages.h"

namespace jx {

// Posted once by the registration itself, before any node frame.
struct Registered {
  std::optional<std::string> observed_address;
  uint32_t rtt_ms = 0;
  bool operator==(const Registered&) const = default;
};

// Kind 15 with the observed address of the link it came through (empty when the node gave none).
struct DataPortQueryEvent {
  DataPortQuery query;
  std::string observed_address;
  bool operator==(const DataPortQueryEvent&) const = default;
};

// Made by the pool only: the node carrying the current request was lost while others remain.
struct RequestLinkLost {
  std::string text;
  bool operator==(const RequestLinkLost&) const = default;
};

// The connection to a node ended (lost, or kind 26); from the pool: every node is gone.
struct Disconnected {
  std::string text;
  bool operator==(const Disconnected&) const = default;
};

using SignalEvent = std::variant<Registered, QueryAck, Incoming, AnswerBack, RelayGrant, DataPortQueryEvent,
                                 RequestLinkLost, DataPortAck, Disconnected>;

// Texts.
inline constexpr std::string_view kRegistrationCancelled = "已取消";
inline constexpr std::string_view kNodeClosedDuringHello = "服务器断开了连接";
inline constexpr std::string_view kNoHelloAck = "服务器没有回应注册请求";
inline constexpr std::string_view kHelloAckUnreadable = "注册回应解析失败：{}";
inline constexpr std::string_view kRegistrationRefused = "服务器拒绝注册";
inline constexpr std::string_view kNodeClosedDuringQuery = "信令节点断开";
inline constexpr std::string_view kPeerNotOnNode = "对方未在此节点上线";
inline constexpr std::string_view kQueryTimedOut = "查询对方在线状态超时";
inline constexpr std::string_view kNodeConnectionLost = "与服务器的连接已断开";
inline constexpr std::string_view kNodeClosedSession = "服务器主动断开";
inline constexpr std::string_view kNodeFrameIgnoredLog = "{} 消息解析失败，已忽略（{} 字节）";
inline constexpr std::string_view kNodeEventsDroppedLog = "信令节点 {} 发来的消息过多，部分消息已丢弃";

// A link's events wait for the pool in a queue of at most this many events and bytes (as
// `signal_event_bytes` counts them). A node event that finds the queue full pushes out the oldest
// node events (one log line a second says so), so a flood costs no memory beyond the queue and
// what the node says after it is not stuck behind it; the link's own end (`Disconnected`) always
// gets in the same way.
inline constexpr size_t kLinkEventQueue = 256;
inline constexpr size_t kLinkEventQueueBytes = 4u << 20;
// What a node relays from third parties enters that queue at a rate per requester: incoming
// requests per requester ID, data-port queries all together. So one requester's flood through an
// honest node cannot fill the queue and crowd out another's request. Beyond the rate, dropped
// like the rest (one log line a second).
inline constexpr uint32_t kNodeRequestBurst = 8;
inline constexpr int64_t kNodeRequestRefillMs = 500;
inline constexpr size_t kNodeRequesters = 1024;

// What an event counts against kLinkEventQueueBytes: its texts and lists and their bookkeeping.
size_t signal_event_bytes(const SignalEvent& event);

// The result of a registration. Copies share the channels' ends and the shared values.
struct SignalConnection {
  Sender<WireMessage> commands;       // to "jx-sig-send"
  Receiver<SignalEvent> events;       // from "jx-sig-recv"
  std::string node_address;           // as dialled ("host:port")
  SocketAddress node_socket_address;  // what the socket is connected to
  StopFlag stop;                      // both threads end once it is set
  std::shared_ptr<std::atomic<uint32_t>> rtt_ms;
  std::shared_ptr<std::atomic<uint64_t>> probe_session;
};

// A connection with the id the pool gave it. Dropping the last copy does not stop the threads:
// the pool sets `stop` when it drops a link.
struct SignalNodeLink {
  SignalConnection connection;
  uint64_t id = 0;
};

// Registers on the node behind `socket` (owned from here on, closed on failure). `peer_query`:
// succeed only when that device is online on this node. `probe_capable`: the `Hello` carries the
// relay-probe marker and the link answers relay-probe offers.
Result<SignalConnection> register_with_signal_node(std::string node_address, Socket socket, const Hello& hello,
                                                   std::shared_ptr<RepaintHandle> repaint, StopFlag cancel,
                                                   std::optional<std::string> peer_query, bool probe_capable,
                                                   Clock& clock);

// Hands one message to the link's send thread; never blocks. A `ConnectReq`, and an `Answer`
// that accepts, store their session number as the link's probe session first.
void send_to_node_link(const SignalConnection& link, const WireMessage& message);

// Sets the link's stop flag; its threads end on their own.
void stop_node_link(const SignalConnection& link);

// The round-trip time after one heartbeat sample: (old * 3 + max(sample, 1)) >> 2, 32-bit.
uint32_t next_round_trip_ms(uint32_t old_ms, uint64_t sample_ms);

// What "jx-relay-probe" gets from the link that accepted a relay-probe offer. The runner sends
// its report through `transport` and must clear `probe_running` as its last step.
struct RelayProbeJob {
  TransportSender transport;
  uint64_t probe_session = 0;
  std::vector<RelayProbeTarget> relays;
  SocketAddress node_socket_address;
  std::shared_ptr<std::atomic<bool>> probe_running;
};
using RelayProbeRunner = std::function<void(RelayProbeJob)>;

// The body the links run on "jx-relay-probe" for an accepted offer, process-wide. Until one is
// installed (and after `nullptr`), an accepted offer only clears the probe-running flag again.
// Thread-safe; a probe already started keeps the runner it started with.
void set_relay_probe_runner(RelayProbeRunner runner);

// The offer test: acts only for a probe-capable link, a non-zero offer session equal to the
// link's probe session, and no probe running; sets `probe_running` in the same atomic step.
bool accept_relay_probe_offer(bool probe_capable, uint64_t offer_session, uint64_t link_probe_session,
                              std::atomic<bool>& probe_running);

}  // namespace jx
