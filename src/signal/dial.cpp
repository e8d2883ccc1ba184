/*
 * Builds the list of node addresses to try and walks it until one node accepts a registration.
 * Widening the selection is a separate step that dials nothing; the walk takes whatever selection
 * it is given. For each group the walk starts up to one thread per address, and the threads report
 * through a channel made for that group alone. Registration runs on the walking thread, one
 * connected socket at a time as results arrive. A failure replaces the text in last_error, which
 * the caller gets when the addresses run out.
 */
#include "signal/dial.h"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/channel.h"
#include "base/clock.h"
#include "base/text.h"

namespace jx {
namespace {

constexpr size_t kParallelGroupSize = 3;
constexpr int64_t kGroupDialMs = 4000;
constexpr int64_t kCollectSliceMs = 100;

bool raised(const StopFlag& flag) { return flag && flag->load(); }

// One "jx-node-dial" report: the address and the connected socket, if any.
struct NodeDialResult {
  std::string address;
  std::optional<Socket> socket;
};

// Body of "jx-node-dial": resolves `address` and connects before `deadline_ms` on `clock`.
// Takes itself off `threads` before it reports.
void node_dial_thread(const std::string& address, int64_t deadline_ms, Clock& clock, NodeDialThreads& threads,
                      Sender<NodeDialResult>& results) {
  std::optional<Socket> connected;
  auto resolved = resolve_host_port(address);
  if (resolved.ok()) {
    for (const SocketAddress& candidate : *resolved) {
      // The candidates of one name share the group's deadline, and resolving has already used part
      // of it: with 1500 of 4000 ms gone, the next candidate gets 2500. A passed deadline gives 0,
      // not a negative timeout.
      const int64_t left_ms = std::max<int64_t>(deadline_ms - clock.monotonic_ms(), 0);
      auto socket = connect_tcp(candidate, static_cast<int>(left_ms));
      if (socket.ok()) {
        connected = std::move(socket).value();
        break;
      }
    }
  }
  // The last result lets the walk start its next group at once, so this place in the count must be
  // free by then.
  threads.remove();
  // A receiver that is gone drops the result, which closes the socket.
  results.try_send(NodeDialResult{address, std::move(connected)});
}

bool refused_node(const SocketAddress& peer, const NodeDialOptions& options) {
  if (options.skip_address && same_socket_address(peer, *options.skip_address)) return true;
  return std::any_of(options.linked_addresses.begin(), options.linked_addresses.end(),
                     [&](const SocketAddress& linked) { return same_socket_address(peer, linked); });
}

std::string address_error(const std::string& address, std::string_view text) {
  return format_text("{}：{}", {address, text});
}

}  // namespace

bool same_socket_address(const SocketAddress& a, const SocketAddress& b) {
  if (a.family() != b.family() || a.port() != b.port()) return false;
  if (a.family() == AF_INET) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in&>(a.storage).sin_addr,
                       &reinterpret_cast<const sockaddr_in&>(b.storage).sin_addr, sizeof(in_addr)) == 0;
  }
  if (a.family() == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a.storage).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b.storage).sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

SignalSelection effective_signal_nodes(const SignalSelection& selection, const NodeDirectory* directory,
                                       int64_t unix_now) {
  SignalSelection out = selection;
  if (directory == nullptr) return out;
  const std::optional<DirectoryManifestNodes> manifest = directory->cached_manifest();
  if (manifest && unix_now >= manifest->issued_at && unix_now < manifest->expires_at) {
    for (const std::string& address : manifest->signal_nodes) {
      // The selection's own addresses come first and are never pushed out; the manifest only fills
      // the places left.
      if (out.addresses.size() >= kMaxProfileSignals) break;
      if (std::find(out.addresses.begin(), out.addresses.end(), address) == out.addresses.end()) {
        out.addresses.push_back(address);
      }
    }
  }
  // Only a one-address selection is switched to parallel, and only when something was added; one
  // with two or more keeps its own setting.
  if (selection.addresses.size() == 1 && out.addresses.size() > 1) out.parallel = true;
  return out;
}

Result<SignalConnection> connect_first_signal_node(const SignalSelection& selection, const Hello& hello,
                                                   std::shared_ptr<RepaintHandle> repaint, StopFlag cancel,
                                                   const NodeDialOptions& options) {
  JX_ASSIGN_OR_RETURN(const SignalSelection nodes, normalize_signal_addresses(selection));
  Clock& clock = *options.clock;
  std::string last_error(kNoSignalNode);
  const std::vector<std::string>& addresses = nodes.addresses;
  size_t next = 0;
  while (next < addresses.size()) {
    // Five parallel addresses go out as a group of 3, then min(3, 5 - 3) = 2.
    const size_t group_size = nodes.parallel ? std::min(kParallelGroupSize, addresses.size() - next) : 1;
    const int64_t deadline_ms = clock.monotonic_ms() + kGroupDialMs;
    auto [results_tx, results_rx] = make_channel<NodeDialResult>();
    std::vector<std::string> outstanding;  // dialled, no result yet
    for (size_t i = next; i < next + group_size; ++i) {
      if (raised(cancel)) return Error(kRegistrationCancelled);
      // A place is taken before the thread starts and given back once: by the thread itself, or
      // below when the start fails. Without a place the address is passed over.
      if (!options.dial_threads->try_add()) {
        last_error = kDialLimitReached;
        continue;
      }
      // The thread can outlive this walk, so it owns copies of the address, the count's pointer
      // and the sender; the clock is held by reference and must outlive it.
      auto started = spawn_background("jx-node-dial", [address = addresses[i], deadline_ms, &clock,
                                                       threads = options.dial_threads, results = results_tx]() mutable {
        node_dial_thread(address, deadline_ms, clock, *threads, results);
      });
      if (started.ok()) {
        outstanding.push_back(addresses[i]);
      } else {
        options.dial_threads->remove();
        last_error = started.error().text;
      }
    }
    // Only the threads' senders may remain, or the receiver would never see the channel
    // disconnected and each group would last its full four seconds.
    results_tx = Sender<NodeDialResult>();
    next += group_size;
    if (raised(cancel)) return Error(kRegistrationCancelled);

    for (;;) {
      const int64_t left_ms = deadline_ms - clock.monotonic_ms();
      // Waits at most 100 ms at a time so that a cancel is noticed soon; with 30 ms left it waits
      // 30.
      auto received = results_rx.recv_for(std::chrono::milliseconds(std::clamp<int64_t>(left_ms, 0, kCollectSliceMs)));
      if (!received.ok()) {
        if (received.status == RecvStatus::kDisconnected) break;
        if (clock.monotonic_ms() >= deadline_ms) {
          // Addresses still connecting when the group's time ran out did not connect in time.
          if (!outstanding.empty()) last_error = format_text(kNodeUnreachable, {outstanding.back()});
          break;
        }
        if (raised(cancel)) return Error(kRegistrationCancelled);
        continue;
      }
      NodeDialResult& result = *received.value;
      std::erase(outstanding, result.address);
      if (!result.socket) {
        last_error = format_text(kNodeUnreachable, {result.address});
      } else {
        auto peer = peer_socket_address(result.socket->fd());
        if (!peer.ok() && !options.peer_query) {
          last_error = address_error(result.address, peer.error().text);
        } else if (peer.ok() && refused_node(*peer, options)) {
          last_error = address_error(result.address, kNodeAlreadyLinked);
        } else {
          auto connection = register_with_signal_node(result.address, std::move(*result.socket), hello, repaint,
                                                      cancel, options.peer_query, options.probe_capable, clock);
          // Returning drops the receiver, so sockets that connect later are closed.
          if (connection.ok()) return connection;
          last_error = address_error(result.address, connection.error().text);
        }
      }
      if (raised(cancel)) return Error(kRegistrationCancelled);
    }
  }
  return Error(last_error);
}

}  // namespace jx
