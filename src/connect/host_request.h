#pragma once
// The host side of one incoming request as named stages with one transition between them: shown
// to the local user, accepted and waiting for its viewer, serving its session, waiting in the
// resume window, or none. Each stage holds what exists in it; when no request is served none of
// it exists. Direct handshakes run whether or not a request is served (a connection may prove
// the one-time password), so they stay beside the stage.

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

// What a served request is, whatever its stage: who asked, the password it came with, the keys
// proven for it and the jobs that work towards its session.
struct ServedRequest {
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
  std::optional<Job<ProofResult>> proof;
  std::optional<Job<HostRelayOutcome>> relay_pairing;
  std::optional<std::pair<RelayGrant, int64_t>> parked_grant;  // grant, deadline
  // The node refused the viewer a relay: the text the wait ends with, and when it ends unless the
  // viewer comes another way meanwhile.
  std::optional<std::pair<std::string, int64_t>> relay_refusal;
  bool resume_used = false;  // the request had its one resume window
};

namespace host_stage {

// No request is served.
struct Idle {};
// The request is shown to the local user, who has not answered yet.
struct Shown {
  ServedRequest request;
  PendingRequest pending;
  std::optional<HeldConnection> held_connection;  // a LAN request's connection until the user answers
};
// Accepted: the host waits for the approved viewer (its connection, relay pairing or key proof).
struct Starting {
  ServedRequest request;
  AcceptedRequest accepted;
  std::optional<HostWait> wait;  // none once the user dropped it: the request ends at the next pass
  StopFlag stop;                 // shared with the session this acceptance starts
};
// The session runs.
struct Serving {
  ServedRequest request;
  AcceptedRequest accepted;
  StopFlag stop;
};
// The session was interrupted: the host waits for the same viewer until `deadline_ms`.
struct ResumeWindow {
  ServedRequest request;
  AcceptedRequest accepted;
  std::optional<HostWait> wait;  // none once the user dropped it: the request ends at the next pass
  StopFlag stop;                 // the ended session's; a resumed session gets a new one
  int64_t deadline_ms = 0;
};

}  // namespace host_stage

using HostRequestState = std::variant<host_stage::Idle, host_stage::Shown, host_stage::Starting, host_stage::Serving,
                                      host_stage::ResumeWindow>;

namespace host_event {

// A request through a signal node passed its password check; `shown` is what the dialog shows.
struct SignalRequest {
  uint64_t session_id = 0;
  std::string requester_id;
  std::string requester_name;
  std::string password_hint;
  std::optional<Key32> bound_key;  // the trusted device's key when it may be trusted
  PendingRequest shown;
};
// A direct connection proved the one-time password; it is held until the user answers.
struct LanRequest {
  uint64_t session_id = 0;
  std::string requester_id;
  std::string requester_name;
  HeldConnection held;
  PendingRequest shown;
};
// The user (or the device's trust record) accepted the shown request `session_id` with these rights.
struct Accepted {
  uint64_t session_id = 0;
  HostPermissions permissions;
  bool trust = false;
  int64_t now_ms = 0;
};
// The approved viewer's connection started the session.
struct SessionStarted {};
// The session ended; with a resume window when `resume_deadline_ms` is set.
struct SessionEnded {
  std::optional<int64_t> resume_deadline_ms;
  int64_t now_ms = 0;
};
// A resumed connection did not prove the approved key: the user is asked about it afresh.
struct ResumeUnproven {
  HeldConnection held;
  PendingRequest shown;
};
// The request ends: refused, expired, withdrawn, its viewer gone or its session over.
struct Cleared {};

}  // namespace host_event

using HostRequestEvent = std::variant<host_event::SignalRequest, host_event::LanRequest, host_event::Accepted,
                                      host_event::SessionStarted, host_event::SessionEnded,
                                      host_event::ResumeUnproven, host_event::Cleared>;

// The transition for `event` in `current`; an event that does not apply leaves `current` as it is:
// - a signal request is shown afresh (the caller ends an earlier request first);
// - a LAN request is shown only when no request is served (the caller closes its connection
//   otherwise);
// - acceptance of the shown request starts the wait for its viewer, with a new stop flag;
// - the session starts from that wait or from a resume window (with a new stop flag);
// - a session's end opens the request's one resume window, or ends the request;
// - an unproven resumed connection is shown as a new request, which keeps the used window;
// - a cleared request leaves nothing served.
HostRequestState advance_host_request(HostRequestState current, HostRequestEvent event);

struct HostRequest {
  HostRequestState state;
  // Host handshakes of direct connections under way, oldest first, each with its source address.
  // They run whether or not a request is served (a connection may prove the one-time password).
  struct Handshake {
    std::string source;
    Job<HostHandshakeOutcome> job;
  };
  std::vector<Handshake> handshakes;

  void advance(HostRequestEvent event) { state = advance_host_request(std::move(state), std::move(event)); }
  template <typename Stage>
  Stage* at() {
    return std::get_if<Stage>(&state);
  }
  template <typename Stage>
  const Stage* at() const {
    return std::get_if<Stage>(&state);
  }
  ServedRequest* serving();
  const ServedRequest* serving() const;
  // The served request's session id; none when no request is served.
  std::optional<uint64_t> active() const {
    if (const ServedRequest* request = serving()) return request->session_id;
    return std::nullopt;
  }
  // Whether the served request is `session_id`.
  bool serves(uint64_t session_id) const { return active() == session_id; }

  // What the window shows, each in the stages that have it.
  const PendingRequest* pending() const;
  PendingRequest* pending();
  const AcceptedRequest* accepted() const;
  AcceptedRequest* accepted();
  const HostWait* wait() const;
  HostWait* wait();
  // Drops the wait for the viewer; the request ends at the next pass.
  void drop_wait();
  // The stop flag shared with the accepted request's session; none before acceptance.
  const StopFlag* stop() const;
  // The end of the resume window while one is open.
  std::optional<int64_t> resume_deadline() const;
};

}  // namespace jx
