#pragma once
// The host side of one incoming request: its stages and the transitions between them, and the
// jobs that serve it. A request that is served holds everything it needs (who asked, the
// password it came with, its held connection, proof, relay pairing and parked grant); when no
// request is served none of that exists. Direct handshakes run whether or not a request is
// served (a connection may prove the one-time password), so they stay beside the stage.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/job.h"
#include "base/result.h"
#include "base/thread.h"
#include "model/connection_status.h"
#include "net/transport.h"
#include "proto/messages.h"
#include "session/handshake.h"

namespace jx {

// An incoming connection that passed the handshake and waits for the user's decision.
struct HeldConnection {
  Transport transport;
  uint8_t codec = kCodecJpegTiles;
};

// The host handshake job's one result.
struct HostHandshakeSuccess {
  Transport transport;
  HostHandshakeResult result;
};
using HostHandshakeOutcome = Result<HostHandshakeSuccess>;

// The device-key proof thread's one result: the connection and its codec, whether the viewer
// proved a device key, and that key (meaningful only when verified).
struct ProofResult {
  Transport transport;
  uint8_t codec = kCodecJpegTiles;
  bool verified = false;
  Key32 key{};
};

// The host relay pairing thread's one result.
struct HostRelaySuccess {
  Transport transport;
  uint8_t codec = kCodecJpegTiles;
};
using HostRelayOutcome = Result<HostRelaySuccess>;

namespace host_stage {

// No request is served.
struct Idle {};
// One request is served: from its arrival through the user's answer and the wait for its viewer
// to the session and its resume window.
struct Serving {
  uint64_t session_id = 0;
  std::string requester_id;    // empty: the accepted request's device ID stands for it
  std::string requester_name;
  std::string password_hint;  // the password the request came with; empty: the one-time password
  bool via_signal = false;    // the request came through a signal node
  std::optional<Key32> bound_key;
  // The device key the approved viewer proved on its first connection (before the session, or
  // in answer to `session_challenge` during it). A resumed connection must prove it again: the
  // signal node that carries the resume knows the password and picks the resume token, so only
  // this key tells the approved viewer from anyone else.
  std::optional<Key32> approved_key;
  std::optional<Key32> session_challenge;  // sent during the first session, answer unchecked yet
  std::optional<HeldConnection> held_connection;  // a LAN request's connection until the user answers
  std::optional<Job<ProofResult>> proof;
  std::optional<Job<HostRelayOutcome>> relay_pairing;
  std::optional<std::pair<RelayGrant, int64_t>> parked_grant;  // grant, deadline
  // The node refused the viewer a relay: the text the wait ends with, and when it ends unless the
  // viewer comes another way meanwhile.
  std::optional<std::pair<std::string, int64_t>> relay_refusal;
};

}  // namespace host_stage

using HostRequestStage = std::variant<host_stage::Idle, host_stage::Serving>;

namespace host_event {

// A request through a signal node passed its password check.
struct SignalRequest {
  uint64_t session_id = 0;
  std::string requester_id;
  std::string requester_name;
  std::string password_hint;
  std::optional<Key32> bound_key;  // the trusted device's key when it may be trusted
};
// A direct connection proved the one-time password; it is held until the user answers.
struct LanRequest {
  uint64_t session_id = 0;
  std::string requester_id;
  std::string requester_name;
  HeldConnection held;
};
// The request ends: refused, expired, withdrawn, its viewer gone or its session over.
struct Cleared {};

}  // namespace host_event

using HostRequestEvent = std::variant<host_event::SignalRequest, host_event::LanRequest, host_event::Cleared>;

// The transition for `event` in `current`:
// - a signal request is served afresh (the caller ends an earlier request first);
// - a LAN request is served afresh when none is; a served request takes the new request's id,
//   requester and connection and keeps what it started (the caller closes the connection it
//   held before);
// - a cleared request leaves nothing served.
HostRequestStage advance_host_request(HostRequestStage current, HostRequestEvent event);

struct HostRequest {
  HostRequestStage stage;
  // Host handshakes of direct connections under way, oldest first, each with its source address.
  struct Handshake {
    std::string source;
    Job<HostHandshakeOutcome> job;
  };
  std::vector<Handshake> handshakes;
  // What the local user is shown of the request and what was decided about it. The manager's
  // published status copies them; only the host side writes them.
  std::optional<PendingRequest> pending;  // waits for the local user's decision
  std::optional<AcceptedRequest> accepted;
  std::optional<HostWait> wait;
  // Shared with the host session that serves the accepted request; renewed with each acceptance
  // and with a resumed session.
  StopFlag session_stop = make_stop_flag();
  // The host's resume window after an interrupted session: its end while open, and whether the
  // request had its one window.
  std::optional<int64_t> resume_deadline_ms;
  bool resume_attempted = false;

  void advance(HostRequestEvent event) { stage = advance_host_request(std::move(stage), std::move(event)); }
  host_stage::Serving* serving() { return std::get_if<host_stage::Serving>(&stage); }
  const host_stage::Serving* serving() const { return std::get_if<host_stage::Serving>(&stage); }
  // The served request's session id; none when no request is served.
  std::optional<uint64_t> active() const {
    if (const host_stage::Serving* request = serving()) return request->session_id;
    return std::nullopt;
  }
  // Whether the served request is `session_id`.
  bool serves(uint64_t session_id) const { return active() == session_id; }
};

}  // namespace jx
