/*
 * Turns typed forward requests into loopback listeners and carries their connections as numbered
 * tunnels over the session's transport. A listener thread numbers each accepted connection, enters
 * its stream in a table and gives it a pump thread that sends the local bytes to the host;
 * route_tunnel_message works the other way, finding the stream by id and queueing the host's
 * bytes. Listener, pumps and owner share the stop flag and the table. A forward that should be
 * closed towards the host must go through close_tool_channels before it is dropped.
 */
#include "session/port_forward.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "net/send.h"
#include "net/socket.h"
#include "session/local_peer.h"

namespace jx {

namespace {

// Used both as the poll timeout, which bounds how late a stop is noticed, and as the pause after a
// failed accept.
constexpr int kAcceptRetryMs = 50;

// What the listener thread works with. It owns the listening socket; the flag, counter, table and
// pumps are shared with the PortForward.
struct ListenerContext {
  TransportSender sender;
  std::string host;
  uint16_t port = 0;
  TcpListener listener;
  StopFlag stop;
  std::shared_ptr<std::atomic<uint32_t>> accepted_count;
  std::shared_ptr<TunnelTable> connections;
  uint32_t limit = kForwardConnectionLimit;
  uint32_t base = 0;
  std::shared_ptr<PumpThreads> pumps;
};

// Body of one connection's pump thread: sends local bytes as Data until either side ends, then
// decides from the kind of end whether the host still has to hear a Close.
void forward_conn_pump(const TransportSender& sender, const std::shared_ptr<TunnelStream>& stream,
                       const StopFlag& stop, const std::shared_ptr<TunnelTable>& connections, uint32_t id) {
  TunnelEnd end = TunnelEnd::kAborted;
  // A thread that first runs after the stop skips the pump and goes straight to the clean-up,
  // which aborts the stream.
  if (!stop->load()) {
    end = stream->pump([&](ByteView bytes) {
      if (!send_tunnel_message(sender, TunnelMsg::Data{id, Bytes(bytes.begin(), bytes.end())}).ok()) return false;
      return !stop->load();
    });
  }
  // Ends that the host asked for, and the forward's closing (which sent its own Close), need
  // no Close from here.
  if (!stop->load() && end != TunnelEnd::kClosedByPeer && end != TunnelEnd::kAborted) {
    (void)send_tunnel_message(sender, TunnelMsg::Close{id, std::string(kLocalConnectionClosed)});
  }
  // The entry may already be gone, taken by route_tunnel_message or shut_down, so it is removed
  // only if it still holds this very stream.
  connections->remove_if_same(id, stream.get());
  stream->abort();
}

// Waits for a connection, looking at `stop` every 50 ms; false once it is set.
bool wait_for_connection(const ListenerContext& context) {
  pollfd fds[1] = {{context.listener.fd(), POLLIN, 0}};
  for (;;) {
    if (context.stop->load()) return false;
    // A timeout and a failed poll both go round again, past the stop check.
    if (::poll(fds, 1, kAcceptRetryMs) > 0) return true;
  }
}

void forward_listener_loop(ListenerContext context) {
  for (;;) {
    if (!wait_for_connection(context)) return;  // the listener closes as `context` goes
    Result<Socket> accepted = context.listener.accept(0);
    if (context.stop->load()) return;
    if (!accepted.ok()) {
      // A timed-out accept means the connection was gone again, so the loop returns to waiting at
      // once. Other failures, such as running out of descriptors, can leave the connection
      // pending; poll would then report it immediately and the loop would spin without this pause.
      if (accepted.error().kind != ErrorKind::kTimedOut) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptRetryMs));
      }
      continue;
    }
    Socket connection = std::move(accepted).value();
    // Another user of this machine may not reach the host's network through this session; such
    // a connection is closed at once and uses up none of the forward's connections.
    if (!connected_by_this_user(connection.fd())) continue;
    // Numbers are not given back when a connection ends, so an id is used once per forward. With
    // base 1032 and the limit of 16 the ids run from 1032 to 1047; the 17th connection gets n = 16
    // and is dropped.
    const uint32_t n = context.accepted_count->fetch_add(1);
    if (n >= context.limit) continue;  // closed as `connection` goes; nothing reaches the host
    const uint32_t id = context.base + n;
    set_no_delay(connection.fd());
    Result<std::shared_ptr<TunnelStream>> created = TunnelStream::create();
    if (!created.ok()) continue;
    std::shared_ptr<TunnelStream> stream = std::move(created).value();
    stream->attach(std::move(connection));
    // Entered before Open is sent, so the host's answer finds the stream however soon it comes.
    // The pump starts only after Open, so no Data is sent ahead of it.
    context.connections->insert(id, stream);
    (void)send_tunnel_message(context.sender, TunnelMsg::Open{id, context.host, context.port});
    Status pumping =
        context.pumps->start("jx-fwd-" + std::to_string(id),
                             [sender = context.sender, stream, stop = context.stop, connections = context.connections,
                              id] { forward_conn_pump(sender, stream, stop, connections, id); });
    if (!pumping.ok()) {
      // Without its pump the connection cannot be served: both ends hear it closed.
      context.connections->remove_if_same(id, stream.get());
      stream->abort();
      (void)send_tunnel_message(context.sender, TunnelMsg::Close{id, pumping.error().text});
    }
  }
}

}  // namespace

// The order matters: only the listener thread starts pumps, so once it is joined no new pump can
// appear while join_all waits.
PortForward::~PortForward() {
  shut_down();
  listener_thread_.join();
  pumps_->join_all();
}

// The flag is set before the table is emptied. A connection entered too late for take_all finds
// the flag set when its pump starts, and the pump aborts it; in the other order it could slip past
// both.
void PortForward::shut_down() {
  stop->store(true);
  for (const std::shared_ptr<TunnelStream>& stream : connections->take_all()) stream->abort();
}

Result<std::unique_ptr<PortForward>> start_port_forward(const TransportSender& sender, uint32_t tunnel_id_base,
                                                        uint16_t local_port, std::string_view host, uint16_t port) {
  Result<TcpListener> listener = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", local_port));
  if (!listener.ok()) {
    return Error(format_text(kLocalPortBindFailed, {std::to_string(local_port), listener.error().text}));
  }
  std::unique_ptr<PortForward> forward(new PortForward());
  // With `local_port` 0 only the listener knows the port the system chose.
  const uint16_t bound = listener->local_address().port();
  forward->local_port = bound != 0 ? bound : local_port;
  forward->target = std::string(host) + ":" + std::to_string(port);
  forward->tunnel_id_base = tunnel_id_base;
  ListenerContext context{sender,
                          std::string(host),
                          port,
                          std::move(listener).value(),
                          forward->stop,
                          forward->accepted_count,
                          forward->connections,
                          kForwardConnectionLimit,
                          tunnel_id_base,
                          forward->pumps_};
  JX_ASSIGN_OR_RETURN(forward->listener_thread_,
                      spawn_thread("jx-fwd-" + std::to_string(tunnel_id_base),
                                   [context = std::make_shared<ListenerContext>(std::move(context))] {
                                     // The context moves into the loop's own parameter, so the
                                     // listening socket closes as soon as the loop returns.
                                     forward_listener_loop(std::move(*context));
                                   }));
  return forward;
}

void close_tool_channels(PortForward& forward, const TransportSender& sender, Clock& clock) {
  // The connections are listed before the stop: a pump that sees the stop (one whose thread
  // starts only now, on a busy machine) leaves the table without a Close of its own, so listed
  // after the stop, its tunnel was closed towards nobody and stayed open on the host.
  const std::vector<uint32_t> ids = forward.connections->ids();
  // From here on a pump that ends sends no Close of its own, so it does not repeat the ones sent
  // below.
  forward.stop->store(true);
  // The closes should reach the host even while a tunnel thread holds the send lock, but the
  // caller must not stall on a jammed link: all of them share one bounded wait.
  const int64_t deadline_ms = clock.monotonic_ms() + kBoundedSendWaitMs;
  for (uint32_t id : ids) {
    // Each Close gets what is left of the shared time: once an earlier one has used it up, the
    // rest are tried with a wait of 0.
    const auto wait_ms = static_cast<int>(std::max<int64_t>(0, deadline_ms - clock.monotonic_ms()));
    (void)send_message_within(sender, TunnelMsg{TunnelMsg::Close{id, std::string(kViewerClosedTool)}}, clock, wait_ms);
  }
  forward.shut_down();
}

std::optional<uint32_t> TunnelIdBases::next(const std::vector<uint32_t>& present) {
  // The largest k whose 32 ids all fit in 32 bits: (4294967295 - 1000 - 31) / 32 = 134217695,
  // giving the base 4294967240 and the last id 4294967271.
  constexpr uint64_t kLastK = (UINT32_MAX - kFirstTunnelIdBase - (kForwardIdSpan - 1)) / kForwardIdSpan;
  auto taken = [&](uint64_t k) {
    const auto base = static_cast<uint32_t>(kFirstTunnelIdBase + kForwardIdSpan * k);
    return std::find(present.begin(), present.end(), base) != present.end();
  };
  while (next_k_ <= kLastK && taken(next_k_)) ++next_k_;
  // Stepping past the base as it is returned keeps it from being chosen again: the first calls
  // give 1000, then 1032, even if the first forward has closed meanwhile.
  if (next_k_ <= kLastK) return static_cast<uint32_t>(kFirstTunnelIdBase + kForwardIdSpan * next_k_++);
  // Every base was handed out once: reuse the lowest free one.
  for (uint64_t k = 0; k <= kLastK; ++k) {
    if (!taken(k)) return static_cast<uint32_t>(kFirstTunnelIdBase + kForwardIdSpan * k);
  }
  return std::nullopt;
}

namespace {

// A decimal number from the text (an optional leading '+'), or empty.
std::optional<uint32_t> parse_decimal(std::string_view text, uint32_t max) {
  // from_chars takes no plus sign, so one is removed here; "++5" still fails on the second.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "80a" is refused, as is a number too large for 32 bits.
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace

Result<ForwardRequest> parse_forward_request(std::string_view target_text, std::string_view local_text) {
  std::string_view target = trim_unicode(target_text);
  // The last colon separates the port, so an IPv6 literal keeps its own: "::1:8080" splits into
  // "::1" and "8080".
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return Error(kForwardFormat, ErrorKind::kInvalidInput);
  std::optional<uint32_t> port = parse_decimal(trim_unicode(target.substr(colon + 1)), 65535);
  if (!port || *port == 0) return Error(kForwardPortRange, ErrorKind::kInvalidInput);
  std::string_view host = trim_unicode(target.substr(0, colon));
  if (host.empty()) return Error(kForwardHostEmpty, ErrorKind::kInvalidInput);
  // Only tests that the host is an IP literal; the port 1 is a filler and the result is dropped.
  if (!SocketAddress::from_ip(host, 1)) return Error(kForwardHostNotIp, ErrorKind::kInvalidInput);
  ForwardRequest request{std::string(host), static_cast<uint16_t>(*port), 0};
  std::string_view local = trim_unicode(local_text);
  // Empty text leaves the port at 0, and a typed 0 passes too; both let the system choose.
  if (!local.empty()) {
    std::optional<uint32_t> local_port = parse_decimal(local, 65535);
    if (!local_port) return Error(kForwardLocalPort, ErrorKind::kInvalidInput);
    request.local_port = static_cast<uint16_t>(*local_port);
  }
  return request;
}

// Checks the session and the rights before it looks at the typed text, so the status names the
// first obstacle. `forwards` changes only on success.
ForwardStatus add_port_forward(const TransportSender* session, const std::optional<HostPermissions>& permissions,
                               std::string_view target_text, std::string_view local_text, TunnelIdBases& bases,
                               std::vector<std::unique_ptr<PortForward>>& forwards) {
  if (session == nullptr) return {std::string(kForwardNeedsSession), false};
  if (!permissions) return {std::string(kForwardRightsUnknown), false};
  if (!permissions->port_forward) return {std::string(kForwardNotGranted), false};
  Result<ForwardRequest> request = parse_forward_request(target_text, local_text);
  if (!request.ok()) return {std::move(request).error().text, false};
  std::vector<uint32_t> present;
  for (const auto& forward : forwards) present.push_back(forward->tunnel_id_base);
  // The base is used up even if the bind below fails; the next attempt takes a later one.
  std::optional<uint32_t> base = bases.next(present);
  if (!base) return {std::string(kForwardNoIdLeft), false};
  Result<std::unique_ptr<PortForward>> forward =
      start_port_forward(*session, *base, request->local_port, request->host, request->port);
  if (!forward.ok()) return {std::move(forward).error().text, false};
  std::string text = format_text(kForwardOpened, {std::to_string((*forward)->local_port)});
  forwards.push_back(std::move(forward).value());
  return {std::move(text), true, *base};
}

void close_port_forward(std::vector<std::unique_ptr<PortForward>>& forwards, uint32_t base,
                        const TransportSender* session, Clock& clock) {
  auto it = std::find_if(forwards.begin(), forwards.end(),
                         [&](const auto& forward) { return forward->tunnel_id_base == base; });
  if (it == forwards.end()) return;
  // Taken out of the list first, then closed. Its destructor runs on return and waits for the
  // forward's threads, also when there is no session to tell.
  std::unique_ptr<PortForward> forward = std::move(*it);
  forwards.erase(it);
  if (session != nullptr) close_tool_channels(*forward, *session, clock);
}

std::vector<ForwardRow> publish_forward_list(const std::vector<std::unique_ptr<PortForward>>& forwards) {
  std::vector<ForwardRow> rows;
  rows.reserve(forwards.size());
  for (const auto& forward : forwards) {
    // The count is of connections in the table now, not of those accepted so far.
    rows.push_back({forward->target, forward->connections->size(), forward->tunnel_id_base, forward->local_port});
  }
  return rows;
}

void route_tunnel_message(const TunnelMsg& message, std::vector<std::unique_ptr<PortForward>>& forwards) {
  if (const auto* data = std::get_if<TunnelMsg::Data>(&message.value)) {
    for (const auto& forward : forwards) {
      // Bases lie 32 apart, so at most one forward owns an id and the search can stop there. Data
      // for a connection that has already left the table is dropped.
      if (!forward->owns(data->tunnel_id)) continue;
      if (std::shared_ptr<TunnelStream> stream = forward->connections->find(data->tunnel_id)) {
        (void)stream->enqueue(data->data);
      }
      return;
    }
    return;
  }
  uint32_t id = 0;
  if (const auto* close = std::get_if<TunnelMsg::Close>(&message.value)) {
    id = close->tunnel_id;
  } else if (const auto* opened = std::get_if<TunnelMsg::Opened>(&message.value); opened && !opened->ok) {
    // A successful Opened needs no action, as the pump does not wait for it.
    id = opened->tunnel_id;
  } else {
    return;
  }
  for (const auto& forward : forwards) {
    if (!forward->owns(id)) continue;
    // Removing the entry first means later Data for this id finds no stream, while what was queued
    // before is still written out.
    if (std::shared_ptr<TunnelStream> stream = forward->connections->remove(id)) stream->close_after_flush();
  }
}

}  // namespace jx
