#include "signal/link.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/keyed_rate.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "base/peer_text.h"
#include "base/text.h"
#include "net/send.h"
#include "proto/frame.h"

namespace jx {
namespace {

constexpr int64_t kHelloAckWaitMs = 4000;
constexpr int64_t kQueryAckWaitMs = 3000;
constexpr int kHelloPollSleepMs = 10;
constexpr int kLinkPollSleepMs = 8;
constexpr int64_t kHeartbeatIntervalMs = 1000;
constexpr int kSendWaitMs = 200;

bool stop_raised(const StopFlag& flag) { return flag && flag->load(); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void request_repaint(const std::shared_ptr<RepaintHandle>& repaint) {
  if (repaint) repaint->request_repaint_after(0);
}

std::mutex& runner_mutex() {
  static std::mutex mutex;
  return mutex;
}

RelayProbeRunner& installed_runner() {
  static RelayProbeRunner runner;
  return runner;
}

RelayProbeRunner current_runner() {
  std::lock_guard lock(runner_mutex());
  return installed_runner();
}

// Everything "jx-sig-recv" works with; shared by pointer because the transport is move-only.
struct ReceiveContext {
  Transport transport;
  StopFlag stop;
  std::shared_ptr<std::atomic<uint32_t>> rtt_ms;
  std::shared_ptr<std::atomic<uint64_t>> probe_session;
  std::shared_ptr<std::atomic<bool>> probe_running;
  bool probe_capable = false;
  std::string observed_address;
  SocketAddress node_socket_address;
  Sender<SignalEvent> events;
  std::shared_ptr<RepaintHandle> repaint;
  Clock* clock = nullptr;  // the link's timers and log limits
  int64_t started_ms = 0;  // when the thread was started: the first heartbeat is due 1 s later
  KeyedRate requester_rate{kNodeRequestBurst, kNodeRequestRefillMs, kNodeRequesters};
};

// One line a second for each kind of frame a node sends that cannot be used.
void log_ignored_frame(Clock& clock, uint8_t kind, size_t length) {
  const std::string_view kind_name = wire_kind_name(kind);
  log_line_limited(clock, std::string(kNodeFrameIgnoredLog) + std::string(kind_name),
                   format_text(kNodeFrameIgnoredLog, {kind_name, std::to_string(length)}));
}

// The rate key of what a node relays from a third party; none for the node's own events.
std::optional<std::string_view> requester_key(const SignalEvent& event) {
  constexpr size_t kKeyBytes = 64;
  if (const auto* incoming = std::get_if<Incoming>(&event)) {
    return std::string_view(incoming->requester_id).substr(0, kKeyBytes);
  }
  if (std::holds_alternative<DataPortQueryEvent>(event)) return std::string_view("\x01" "data-port-query");
  return std::nullopt;
}

// Everything but the link's own first and last word may be dropped to make room.
bool displaceable_event(const SignalEvent& event) {
  return !std::holds_alternative<Registered>(event) && !std::holds_alternative<Disconnected>(event);
}

// Hands a node's event to the pool. A requester over its rate is dropped; a full queue drops its
// oldest node events instead, so that what a node says last is never stuck behind a flood.
// kClosed once the pool is gone.
SendStatus offer_node_event(ReceiveContext& context, SignalEvent event) {
  const std::optional<std::string_view> key = requester_key(event);
  size_t displaced = 0;
  SendStatus sent = SendStatus::kFull;
  if (!key || context.requester_rate.admit(*key, context.clock->monotonic_ms())) {
    sent = context.events.try_send_displacing(std::move(event), displaceable_event, &displaced);
  }
  if (sent == SendStatus::kFull || displaced > 0) {
    log_line_limited(*context.clock, kNodeEventsDroppedLog, format_text(kNodeEventsDroppedLog, {context.node_socket_address.to_string()}));
  }
  return sent;
}

// The link's end, which always finds a place.
void report_link_end(ReceiveContext& context, std::string_view text) {
  request_repaint(context.repaint);
  (void)context.events.try_send_displacing(Disconnected{std::string(text)}, displaceable_event);
}

void start_relay_probe(ReceiveContext& context, RelayProbeOffer offer) {
  if (!accept_relay_probe_offer(context.probe_capable, offer.probe_session, context.probe_session->load(),
                                *context.probe_running)) {
    return;
  }
  RelayProbeJob job{clone_transport(context.transport), offer.probe_session, std::move(offer.relays),
                    context.node_socket_address, context.probe_running};
  auto running = context.probe_running;
  auto started = spawn_background("jx-relay-probe", [job = std::move(job), runner = current_runner()]() mutable {
    if (runner) {
      runner(std::move(job));
    } else {
      job.probe_running->store(false);
    }
  });
  if (!started) running->store(false);
}

// The event a node frame makes, or nothing when the frame is consumed or dropped here.
std::optional<SignalEvent> event_from_frame(ReceiveContext& context, const Frame& frame) {
  const auto kind = static_cast<uint8_t>(frame.kind);
  auto deliver = [&](auto parsed) -> std::optional<SignalEvent> {
    if (!parsed.ok()) {
      log_ignored_frame(*context.clock, kind, frame.body.size());
      return std::nullopt;
    }
    return SignalEvent(std::move(parsed).value());
  };
  switch (frame.kind) {
    case MessageKind::kQueryAck:
      return deliver(parse_query_ack(frame.body));
    case MessageKind::kIncoming:
      return deliver(parse_incoming(frame.body));
    case MessageKind::kAnswerBack:
      return deliver(parse_answer_back(frame.body));
    case MessageKind::kRelayGrant:
      return deliver(parse_relay_grant(frame.body));
    case MessageKind::kDataPortQuery: {
      auto query = parse_data_port_query(frame.body);
      if (!query.ok()) {
        log_ignored_frame(*context.clock, kind, frame.body.size());
        return std::nullopt;
      }
      return SignalEvent(DataPortQueryEvent{std::move(query).value(), context.observed_address});
    }
    case MessageKind::kDataPortAck:
      return deliver(parse_data_port_ack(frame.body));
    case MessageKind::kHeartbeat:
      // A node's echo of our heartbeat: it already served as the round-trip sample.
      return std::nullopt;
    case MessageKind::kRelayProbeOffer: {
      auto offer = parse_relay_probe_offer(frame.body);
      if (offer.ok()) start_relay_probe(context, std::move(offer).value());
      return std::nullopt;
    }
    default:
      log_ignored_frame(*context.clock, kind, frame.body.size());
      return std::nullopt;
  }
}

// Body of "jx-sig-recv".
void signal_receive_loop(ReceiveContext& context) {
  Clock& clock = *context.clock;
  const TransportSender sender = clone_transport(context.transport);
  int64_t last_heartbeat_ms = context.started_ms;
  // When the heartbeat whose echo is awaited went out; negative while none is awaited.
  int64_t pending_heartbeat_ms = -1;
  while (!context.stop->load()) {
    const int64_t now_ms = clock.monotonic_ms();
    if (now_ms - last_heartbeat_ms >= kHeartbeatIntervalMs) {
      (void)send_message(sender, WireMessage::Heartbeat{});
      last_heartbeat_ms = now_ms;
      pending_heartbeat_ms = now_ms;
    }
    // Wakes as soon as a frame arrives, so that a node's burst is worked off at the pace of the
    // work itself rather than one inbound queue's worth per pause.
    auto received = context.transport.inbound().recv_for(std::chrono::milliseconds(kLinkPollSleepMs));
    if (!received.ok()) {
      if (received.status == RecvStatus::kDisconnected || context.transport.closed()) {
        report_link_end(context, kNodeConnectionLost);
        return;
      }
      continue;
    }
    if (pending_heartbeat_ms >= 0) {
      const int64_t elapsed = clock.monotonic_ms() - pending_heartbeat_ms;
      const uint64_t sample = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
      context.rtt_ms->store(next_round_trip_ms(context.rtt_ms->load(), sample));
      pending_heartbeat_ms = -1;
    }
    const Frame& frame = *received.value;
    if (frame.kind == MessageKind::kBye) {
      report_link_end(context, kNodeClosedSession);
      return;
    }
    auto event = event_from_frame(context, frame);
    if (!event) continue;
    request_repaint(context.repaint);
    if (offer_node_event(context, std::move(*event)) == SendStatus::kClosed) return;
  }
}

// Body of "jx-sig-send".
void signal_send_loop(const TransportSender& sender, const StopFlag& stop, Receiver<WireMessage>& commands) {
  while (!stop->load()) {
    auto received = commands.recv_for(std::chrono::milliseconds(kSendWaitMs));
    if (received.ok()) {
      if (!send_message(sender, *received.value).ok()) return;
    } else if (received.status == RecvStatus::kDisconnected) {
      return;
    }
  }
}

// Sends the `Hello`, with the relay-probe marker after its fields when `probe_capable`.
Status send_hello(const TransportSender& sender, const Hello& hello, bool probe_capable) {
  if (!probe_capable) return send_message(sender, hello);
  Bytes body = hello_to_bytes(hello);
  body.insert(body.end(), kRelayProbeMarker.begin(), kRelayProbeMarker.end());
  return send_payload(sender, static_cast<uint8_t>(MessageKind::kHello), body);
}

// Waits for the node's `HelloAck` until `deadline_ms`.
Result<HelloAck> await_hello_ack(Transport& transport, const StopFlag& cancel, int64_t deadline_ms, Clock& clock) {
  while (clock.monotonic_ms() < deadline_ms && !stop_raised(cancel)) {
    auto received = transport.inbound().try_recv();
    if (!received.ok()) {
      if (received.status == RecvStatus::kDisconnected || transport.closed()) {
        return Error(kNodeClosedDuringHello);
      }
      sleep_ms(kHelloPollSleepMs);
      continue;
    }
    if (received.value->kind != MessageKind::kHelloAck) continue;
    auto ack = parse_hello_ack(received.value->body);
    if (!ack.ok()) return Error(format_text(kHelloAckUnreadable, {ack.error().text}));
    return std::move(ack).value();
  }
  return Error(kNoHelloAck);
}

// Asks whether `device_id` is online on this node; fails unless it is.
Status await_peer_online(Transport& transport, const std::string& device_id, const StopFlag& cancel, Clock& clock) {
  // Fixed before the query leaves, so that no answer can come before its deadline is set.
  const int64_t deadline_ms = clock.monotonic_ms() + kQueryAckWaitMs;
  JX_TRY(send_message(transport.sender(), Query{device_id}));
  while (clock.monotonic_ms() < deadline_ms && !stop_raised(cancel)) {
    auto received = transport.inbound().try_recv();
    if (!received.ok()) {
      if (received.status == RecvStatus::kDisconnected || transport.closed()) return Error(kNodeClosedDuringQuery);
      sleep_ms(kLinkPollSleepMs);
      continue;
    }
    if (received.value->kind != MessageKind::kQueryAck) {
      // Dropped; a closed connection is noticed once the inbound channel has been drained.
      sleep_ms(kLinkPollSleepMs);
      continue;
    }
    auto ack = parse_query_ack(received.value->body);
    if (!ack.ok()) return std::move(ack).error();
    if (ack->device_id != device_id) continue;
    if (ack->online) return Ok{};
    return Error(kPeerNotOnNode);
  }
  return Error(kQueryTimedOut);
}

// Steps after the transport exists; the caller closes the transport on failure.
Result<HelloAck> register_on_transport(Transport& transport, const Hello& hello, const StopFlag& cancel,
                                       const std::optional<std::string>& peer_query, bool probe_capable, Clock& clock) {
  // The wait runs 4 s from the `Hello`, fixed before it leaves.
  const int64_t hello_deadline_ms = clock.monotonic_ms() + kHelloAckWaitMs;
  JX_TRY(send_hello(transport.sender(), hello, probe_capable));
  JX_ASSIGN_OR_RETURN(HelloAck ack, await_hello_ack(transport, cancel, hello_deadline_ms, clock));
  if (!ack.accepted) {
    // The node's own words reach the log and the screen: escaped.
    if (ack.reason.empty()) return Error(kRegistrationRefused);
    return Error(escape_peer_text(ack.reason));
  }
  if (peer_query) JX_TRY(await_peer_online(transport, *peer_query, cancel, clock));
  return ack;
}

}  // namespace

size_t signal_event_bytes(const SignalEvent& event) {
  return sizeof(SignalEvent) +
         std::visit(
             [](const auto& e) -> size_t {
               using T = std::decay_t<decltype(e)>;
               if constexpr (std::is_same_v<T, Registered>) {
                 return e.observed_address.value_or("").size();
               } else if constexpr (std::is_same_v<T, QueryAck>) {
                 return e.device_id.size() + e.peer_text.size();
               } else if constexpr (std::is_same_v<T, Incoming>) {
                 return e.requester_id.size() + e.requester_name.size() + e.peer_note.value_or("").size() +
                        e.password.size();
               } else if constexpr (std::is_same_v<T, AnswerBack>) {
                 size_t bytes = e.reason.size() + e.peer_text.size();
                 for (const AnswerCandidate& candidate : e.candidates) bytes += sizeof candidate + candidate.addr.size();
                 return bytes;
               } else if constexpr (std::is_same_v<T, RelayGrant>) {
                 return e.detail.size() + e.relay_addr.size() + e.relay_token.size();
               } else if constexpr (std::is_same_v<T, DataPortQueryEvent>) {
                 return e.query.query_text.size() + e.observed_address.size();
               } else if constexpr (std::is_same_v<T, DataPortAck>) {
                 return e.query_text.size() + e.candidates.size();
               } else {
                 return e.text.size();  // RequestLinkLost, Disconnected
               }
             },
             event);
}

uint32_t next_round_trip_ms(uint32_t old_ms, uint64_t sample_ms) {
  const auto sample = static_cast<uint32_t>(std::max<uint64_t>(sample_ms, 1));
  return (old_ms * 3u + sample) >> 2;
}

bool accept_relay_probe_offer(bool probe_capable, uint64_t offer_session, uint64_t link_probe_session,
                              std::atomic<bool>& probe_running) {
  if (!probe_capable || offer_session == 0 || offer_session != link_probe_session) return false;
  return !probe_running.exchange(true);
}

void set_relay_probe_runner(RelayProbeRunner runner) {
  std::lock_guard lock(runner_mutex());
  installed_runner() = std::move(runner);
}

Result<SignalConnection> register_with_signal_node(std::string node_address, Socket socket, const Hello& hello,
                                                   std::shared_ptr<RepaintHandle> repaint, StopFlag cancel,
                                                   std::optional<std::string> peer_query, bool probe_capable,
                                                   Clock& clock) {
  if (stop_raised(cancel)) return Error(kRegistrationCancelled);
  const int64_t start_ms = clock.monotonic_ms();
  JX_ASSIGN_OR_RETURN(SocketAddress node_socket_address, peer_socket_address(socket.fd()));
  JX_ASSIGN_OR_RETURN(Transport transport, open_transport(std::move(socket), RouteTag::kSignal, clock));

  auto ack = register_on_transport(transport, hello, cancel, peer_query, probe_capable, clock);
  if (!ack.ok()) {
    transport.close();
    return std::move(ack).error();
  }

  const int64_t elapsed_ms = std::max<int64_t>(clock.monotonic_ms() - start_ms, 1);
  const auto registration_ms = static_cast<uint32_t>(static_cast<uint64_t>(elapsed_ms));

  SignalConnection connection;
  connection.node_address = std::move(node_address);
  connection.node_socket_address = node_socket_address;
  connection.stop = make_stop_flag();
  connection.rtt_ms = std::make_shared<std::atomic<uint32_t>>(registration_ms);
  connection.probe_session = std::make_shared<std::atomic<uint64_t>>(0);
  auto [command_tx, command_rx] = make_channel<WireMessage>();
  auto [event_tx, event_rx] =
      make_channel<SignalEvent>(ChannelLimits{kLinkEventQueue, kLinkEventQueueBytes}, signal_event_bytes);
  connection.commands = std::move(command_tx);
  connection.events = std::move(event_rx);

  event_tx.try_send(Registered{ack->observed_addr, registration_ms});

  const TransportSender sender = clone_transport(transport);
  auto commands = std::make_shared<Receiver<WireMessage>>(std::move(command_rx));
  // A link whose threads cannot start would stay registered but deaf: fail the registration.
  Result<bool> send_started = spawn_background("jx-sig-send", [sender, stop = connection.stop, commands] {
    signal_send_loop(sender, stop, *commands);
  });
  if (!send_started.ok()) {
    transport.close();
    return std::move(send_started).error();
  }

  auto context = std::make_shared<ReceiveContext>();
  context->transport = std::move(transport);
  context->stop = connection.stop;
  context->rtt_ms = connection.rtt_ms;
  context->probe_session = connection.probe_session;
  context->probe_running = std::make_shared<std::atomic<bool>>(false);
  context->probe_capable = probe_capable;
  context->observed_address = ack->observed_addr.value_or("");
  context->node_socket_address = node_socket_address;
  context->events = std::move(event_tx);
  context->repaint = std::move(repaint);
  context->clock = &clock;
  context->started_ms = clock.monotonic_ms();
  Result<bool> receive_started = spawn_background("jx-sig-recv", [context] { signal_receive_loop(*context); });
  if (!receive_started.ok()) {
    connection.stop->store(true);
    context->transport.close();
    return std::move(receive_started).error();
  }
  return connection;
}

void send_to_node_link(const SignalConnection& link, const WireMessage& message) {
  if (const auto* request = std::get_if<ConnectReq>(&message.value)) {
    link.probe_session->store(request->session_id);
  } else if (const auto* answer = std::get_if<Answer>(&message.value); answer != nullptr && answer->accepted) {
    link.probe_session->store(answer->session_id);
  }
  Sender<WireMessage> commands = link.commands;
  commands.try_send(message);
}

void stop_node_link(const SignalConnection& link) {
  if (link.stop) link.stop->store(true);
}

}  // namespace jx
