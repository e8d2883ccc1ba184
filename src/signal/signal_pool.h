#pragma once
// The seam between the connection manager and the signal-node links: requests go in through
// `SignalPool`, what the nodes deliver comes out as typed `SignalEvent` values. Nothing across
// this seam sees the connection manager's state; the pool is used only under the application
// lock and no call waits on the network.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/job.h"
#include "base/result.h"
#include "net/wire_message.h"
#include "proto/messages.h"
#include "proto/node_profile.h"

namespace jx {

// What the links delivered: the host's answer to this viewer's request, a request for this
// host, a relay grant, or a data-port reply.
using SignalEvent = std::variant<AnswerBack, Incoming, RelayGrant, DataPortAck>;

class SignalPool {
 public:
  virtual ~SignalPool() = default;
  // Queues `message` for the node that serves it; fails at once instead of waiting.
  // `signal_request` marks a host answer to a request that came through a signal node.
  virtual Status submit(const WireMessage& message, bool signal_request) = 0;
  // Address of the still-connected node that carried `session_id`, if any.
  virtual std::optional<std::string> find_node_for_session(uint64_t session_id) = 0;
  // Releases the pool's reservation for `session_id`.
  virtual void release_reservation(uint64_t session_id) = 0;
  // Keeps the route entry of `session_id` from being purged (`now_ms`: monotonic time).
  virtual void stamp_route(uint64_t session_id, int64_t now_ms) = 0;
  // At most `limit` events that arrived since the last call, oldest first. Never waits.
  virtual std::vector<SignalEvent> take_events(size_t limit) = 0;
};

using RegistrationOutcome = Result<std::shared_ptr<SignalPool>>;

// Starts the registration with the signal nodes of `profile` ("jx-signal-register"). The
// connection manager keeps the job; a stopped job ends without a pool.
class SignalConnector {
 public:
  virtual ~SignalConnector() = default;
  virtual Result<Job<RegistrationOutcome>> start_registration(const NodeProfile& profile, std::string own_id,
                                                              std::string own_name) = 0;
};

}  // namespace jx
