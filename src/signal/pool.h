#pragma once
// The set of live signal node links and the logic that spreads this device's signalling over
// them: which node hears which message, finding the node where a wanted device is online (a
// query fanned out over the links, then a search over nodes not yet linked), a standby link to
// a second node, pruning links the node list no longer names. Used only under the application
// lock; one `poll` pass never waits. The events it does not consume itself are returned to the
// caller, so the caller's reactions can use the pool again without re-entering a pass.
//
// Times come from the setup's clock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/repaint.h"
#include "base/result.h"
#include "base/thread.h"
#include "net/http_client.h"
#include "net/wire_message.h"
#include "proto/messages.h"
#include "proto/node_profile.h"
#include "signal/dial.h"
#include "signal/directory.h"
#include "signal/directory_hook.h"
#include "signal/link.h"

namespace jx {

inline constexpr std::string_view kPeerNotFoundOnNodes = "在可用信令节点未找到对方";
inline constexpr std::string_view kNodeListExpired = "信令节点清单已失效";
inline constexpr std::string_view kNodeLinkLostLog = "信令节点 {} 连接断开：{}";
inline constexpr size_t kPoolEventsPerLink = 64;
inline constexpr size_t kPoolEventsPerPass = 65;
// Session routes: at most this many in all, and this many for one requester of incoming
// requests. A new route beyond the requester's bound takes the place of that requester's
// oldest; one beyond the table's bound the oldest of the link holding the most routes, so one
// node's flood never pushes another link below its share. Never displaced: the current
// reservation's route and the host's active request's (`stamp_route`).
inline constexpr size_t kMaxSessionRoutes = 512;
inline constexpr size_t kMaxRoutesPerRequester = 8;

// How the pool's standby and search threads reach a node: `connect_first_signal_node`'s shape.
using SignalNodeDialer = std::function<Result<SignalConnection>(
    const SignalSelection& selection, const Hello& hello, std::shared_ptr<RepaintHandle> repaint, StopFlag cancel,
    const NodeDialOptions& options)>;

struct SignalPoolSetup {
  SignalSelection selection;
  Hello hello;
  std::shared_ptr<NodeDirectory> directory;  // none: the selection is used as it is
  std::shared_ptr<RepaintHandle> repaint;
  bool probe_capable = true;
  SignalNodeDialer dial;  // empty: `connect_first_signal_node`; tests put fake nodes here
  Clock* clock = &machine_clock();  // the program sets its own
  // Counts the standby and search dials with the program's others.
  std::shared_ptr<NodeDialThreads> dial_threads = std::make_shared<NodeDialThreads>();
};

class SignalPool {
 public:
  // The pool around its first link (id 1); tries a standby link right away.
  SignalPool(SignalConnection first, SignalPoolSetup setup);
  // Raises the pool's cancel flag (stopping the registrations it started), stops every link and
  // the pending query. Joins nothing.
  ~SignalPool();
  SignalPool(const SignalPool&) = delete;
  SignalPool& operator=(const SignalPool&) = delete;

  // One pass; the events for the connection manager, oldest first, at most 65.
  std::vector<SignalEvent> poll();

  // Hands `message` to the node that must hear it; dropped when there is none.
  void submit(const WireMessage& message);
  // The node to ask first for the next `ConnectReq`.
  void set_preferred_node(std::optional<std::string> node);
  // Address of the live link that carries `session_id`.
  std::optional<std::string> find_node_for_session(uint64_t session_id) const;
  void release_reservation(uint64_t session_id);
  // Keeps the route of the host's active request fresh, and out of reach of the room-making of
  // new routes, until another request is stamped or `unstamp_route` is called. The host stamps
  // a request from the moment its dialog shows until it ends.
  void stamp_route(uint64_t session_id);
  // No route is kept from room-making any more: the host serves no request through a node.
  void unstamp_route();
  // Gives `session_id` a route over the first link although no event of this pool set one up: a
  // request this device still serves, carried over from a pool whose links were lost. Until an
  // answer or relay grant for it arrives, any link may bring one; that link then carries it.
  // The sessions of a link lost while others remain are carried on the same way.
  void carry_route(uint64_t session_id);

  // The first link's address (the current signal node) and round-trip time.
  std::string node_text() const;
  uint32_t first_link_rtt_ms() const;
  std::vector<std::string> link_addresses() const;
  const SignalSelection& selection() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What "jx-signal-register" gets.
struct SignalRegistrationInputs {
  SignalSelection selection;
  Hello hello;
  std::shared_ptr<RepaintHandle> repaint;
  bool automatic = false;      // policy `automatic`: the directory may widen the node list
  bool relay_allowed = true;   // policy not `forced_relay`
  std::filesystem::path data_dir;  // where the directory's source and cache files live
  NodeDirectoryOptions directory_options;  // the program's HTTPS trust and stop flag for its fetches
  // Times the dialling, the directory and the pool; the directory's and the dial's clock follow it.
  Clock* clock = &machine_clock();
  // The program's count of node dials, which the pool's dials share too.
  std::shared_ptr<NodeDialThreads> dial_threads = std::make_shared<NodeDialThreads>();
};

using RegistrationOutcome = Result<std::unique_ptr<SignalPool>>;

// The body of "jx-signal-register": normalises the selection, sets up the directory (automatic
// policy only), dials the effective node list and builds the pool around the first link (which
// tries a standby link at once), then asks for a repaint. `stop` abandons the dialling. Fails
// with the normalisation's or the dialling's text.
RegistrationOutcome register_signal_pool(const SignalRegistrationInputs& inputs, const StopFlag& stop);

}  // namespace jx
