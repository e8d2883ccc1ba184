#pragma once
// The connection state, `NetTask`, and the records it keeps. `NetTask` is private to the
// `ConnectionManager` (connection_manager.h), which is touched only under the application lock,
// by its poll and the frame update. Thread bodies never touch it: they report once through the
// channels whose receivers are kept here.
//
// Times are milliseconds on the monotonic clock of `NetTask::clock`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/repaint.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/job.h"
#include "base/log_limit.h"
#include "base/result.h"
#include "base/thread.h"
#include "connect/process_defaults.h"
#include "connect/route_history.h"
#include "connect/host_request.h"
#include "connect/viewer_attempt.h"
#include "model/connection_status.h"
#include "net/socket.h"
#include "net/transport.h"
#include "net/wire_message.h"
#include "proto/messages.h"
#include "proto/node_profile.h"
#include "session/handshake.h"
#include "session/host_session.h"
#include "session/port_forward.h"
#include "session/remote_terminal_bridge.h"
#include "session/viewer_session.h"
#include "signal/link.h"
#include "signal/local_address.h"
#include "signal/nat_probe.h"
#include "signal/pool.h"

namespace jx {

struct NetTask;
class SourceThrottle;

// The host's open data port. Dropping it does not stop "jx-listen": set `stop` for that (the
// thread also ends once it finds the receiver gone).
struct DataListener {
  Receiver<Socket> sockets;  // accepted sockets whose whole first frame is an Auth frame, oldest first
  StopFlag stop = make_stop_flag();
  uint16_t port = 0;
  // Handshake failures per source address, shared with "jx-listen" (password_throttle.h).
  std::shared_ptr<SourceThrottle> failures = nullptr;
};

// One device heard on the LAN.
struct LanDevice {
  std::string device_id;
  std::string device_name;
  Platform platform = Platform::kWindows;
  std::string version;
  uint16_t data_port = 0;
  SocketAddress sender;      // where the advert came from
  int64_t last_seen_ms = 0;   // set by the poll when the advert is taken in
  int64_t first_seen_ms = 0;  // when the poll first listed it
};

// The signal registration in flight ("jx-signal-register"). Dropping it raises its stop flag,
// which the dialling threads read, and never waits for the thread.
struct RegistrationJob {
  bool connect_pending = false;  // a connect by device ID waits for this registration
  uint64_t request_id = 0;
  Job<RegistrationOutcome> job;
};

// What the registration thread runs; tests replace it to register without real nodes.
using SignalRegistrationBody = std::function<RegistrationOutcome(const SignalRegistrationInputs&, const StopFlag&)>;

// Wrong passwords that arrived through signal nodes, per requester device ID. A requester that
// gave five wrong passwords within 60 s is refused without a check for the next 60 s.
struct PasswordThrottle {
  struct Entry {
    std::vector<int64_t> failures_ms;       // times of the recent wrong passwords, oldest first
    std::optional<int64_t> locked_until_ms;
  };
  std::unordered_map<std::string, Entry> entries;
};

// The video request last passed to the viewer session.
struct SentVideoRequest {
  uint32_t bitrate_kbps = 0;
  uint16_t max_edge = 0;
  uint8_t mode = 0;
  uint8_t quality = 0;
  uint8_t fps = 0;
  bool operator==(const SentVideoRequest&) const = default;
};

// The viewer variant of the session slot.
struct ViewerSessionSlot {
  std::unique_ptr<ViewerSession> session;  // the five viewer threads
  std::optional<SentVideoRequest> sent_video;
  int64_t started_at_ms = 0;
  bool direct = true;  // the route is not a relay
  RouteTag route = RouteTag::kLocal;
};

// The host variant of the session slot.
struct HostSessionSlot {
  HostSession session;
  StopFlag stop;  // the accepted request's stop flag
};

using ActiveSession = std::variant<std::monostate, HostSessionSlot, ViewerSessionSlot>;

// The viewer's one connect attempt: target, password, request id, what the route learnt so far
// and the stage (viewer_attempt.h). Everything here is forgotten by `reset_connect_attempt`.
struct ViewerAttempt {
  uint64_t request_id = 0;     // the attempt's session id on the wire; 0 while none runs
  std::string target_id;       // device ID or typed address
  std::string target_name;
  std::string password;        // cleared once the session starts
  std::string request_password;  // kept for a resume through a relay
  AttemptStage stage;
  std::optional<std::string> designated_relay;
  std::optional<std::string> remembered_relay;
  std::optional<AnswerBack> saved_answer;
  // The viewer's resume window after its session broke off: its end while open, and whether the
  // attempt had its one window (the host's own window is the host side's).
  std::optional<int64_t> resume_deadline_ms;
  bool resume_attempted = false;
  // Within the resume window: when the next resume request is due (it goes out once a node link
  // can carry it), and when the last one went out.
  std::optional<int64_t> resume_ask_due_ms;
  std::optional<int64_t> resume_asked_ms;
  bool dial_is_address = false;
  // Set while a viewer session reached by address has started but shows no picture yet: the
  // host's user still has to approve it. Cleared by the first picture, the session's end and
  // every new attempt.
  bool direct_approval_pending = false;

  // Applies `event` to the stage (`advance_attempt`); returns whether the stage took it.
  bool advance(AttemptEvent event);
  attempt_stage::Racing* racing() { return std::get_if<attempt_stage::Racing>(&stage); }
  attempt_stage::Dialling* dialling() { return std::get_if<attempt_stage::Dialling>(&stage); }
  const attempt_stage::Racing* racing() const { return std::get_if<attempt_stage::Racing>(&stage); }
  const attempt_stage::Dialling* dialling() const { return std::get_if<attempt_stage::Dialling>(&stage); }
};

// Why a session ended, and whether it may be resumed through a relay.
struct SessionEnd {
  std::string reason;
  bool resume_allowed = false;
};

// The data port and LAN discovery.
struct LanState {
  std::optional<DataListener> data_listener;
  uint16_t data_port = 0;
  // The port tried first (the set-up's choice); empty: kDefaultDataPort.
  std::optional<uint16_t> first_data_port;
  bool discovery_started = false;
  std::optional<Receiver<LanDevice>> events;
  std::vector<LanDevice> devices;
  // Owner of the LAN discovery threads and socket (set by the discovery code).
  std::shared_ptr<void> discovery;
  // The audit lines of direct connections refused by the handshake, limited per source address
  // and overall.
  KeyedLogLimiter refusal_audit;
};

// The viewer's local tools of the running session.
struct ToolsState {
  std::vector<std::unique_ptr<PortForward>> forwards;
  TunnelIdBases tunnel_bases;  // renewed with every viewer session
  std::unique_ptr<TerminalBridge> terminal_bridge;
  bool terminal_connected = false;  // the bridge reported a local client
  uint32_t forward_status_tunnel = 0;  // the forward a success status is about; it goes with it
};

// The signal registration and links.
// How the connection manager starts the NAT probe: `start_nat_probe`, or a stand-in taking its
// arguments.
using NatProbeStart =
    std::function<Result<bool>(Sender<NatEvent> sender, uint16_t data_port, NatProbeSettings settings, StopFlag stop, Clock& clock)>;

struct SignalState {
  uint32_t registration_failures = 0;  // consecutive failed registrations, saturating
  std::string address;                 // first address of the node selection, or the pool's node
  std::optional<std::string> observed_address;  // this device as the first node saw it
  std::optional<RegistrationJob> registration;
  std::unique_ptr<SignalPool> pool;
  std::optional<NodeProfile> profile;  // the validated profile the registration was started with
  std::optional<std::string> upnp_candidate;
  std::optional<std::string> ipv6_candidate;
  // The window's repaint handle, handed to the registration, the pool and viewer sessions; none:
  // no repaints.
  std::shared_ptr<RepaintHandle> repaint;
  // Empty: `register_signal_pool`.
  SignalRegistrationBody register_body;
  // Where the host's candidate reply finds this machine's IPv4 source address and its overlay
  // addresses; an empty function gives none.
  std::function<std::optional<std::string>()> local_ipv4 = local_ipv4_address;
  std::function<std::vector<std::string>()> overlay_addresses;
  PasswordThrottle password_throttle;
  // The audit lines of refused requests through nodes, limited per requester and overall.
  KeyedLogLimiter request_audit;
  // The node directory's fetches: trust and time limit.
  HttpsSettings https;
  // The program's stop flag (the application hands in its own): ends the NAT probe and the
  // directory's fetches early.
  StopFlag program_stop = make_stop_flag();
  // The NAT probe "jx-nat": started at most once (with the first data port), its reports and
  // where it looks.
  bool nat_started = false;
  std::optional<Receiver<NatEvent>> nat_results;
  NatProbeSettings nat_settings;
  NatProbeStart nat_probe = start_nat_probe;  // empty: no probe
};

struct NetTask {
  // `clock` times every step of the connection manager; it must outlive the task and every
  // thread the task starts.
  explicit NetTask(Clock& time);
  ~NetTask();
  NetTask(const NetTask&) = delete;
  NetTask& operator=(const NetTask&) = delete;

  // The facilities host sessions use (capturer, injector, clipboard, tools, clock); empty
  // members take this machine's facility. The handshake job reads the screen size from the same
  // capturer factory.
  HostEnvironment host_environment;
  // The clock the connection manager's timers read (the application's runtime's).
  Clock* clock;
  int64_t now_ms() const { return clock->monotonic_ms(); }
  // The clipboard, capture exclusion and file-transfer hub sessions share; the application
  // hands in the runtime's.
  std::shared_ptr<ProcessFacilities> facilities =
      std::make_shared<ProcessFacilities>([this]() -> Clock& { return *clock; });
  // `host_environment` with the shared clipboard when it names none (not a new one per request).
  HostEnvironment host_environment_with_clipboard() const;

  ViewerAttempt attempt;
  HostRequest host_request;
  SignalState signal;
  LanState lan;
  ToolsState tools;

  // The one session, the route diagnostics and the poll clock.
  ActiveSession session;
  RouteDiagnostics route;
  std::optional<int64_t> last_poll_ms;
  // Asks "jx-session-tick" for a poll now (the application's, attached before the first poll;
  // empty: none). The data listener and the jobs whose results the poll takes are handed a copy
  // and call it on their own threads once something waits to be taken.
  std::function<void()> wake_poll;

  bool has_session() const { return !std::holds_alternative<std::monostate>(session); }
  ViewerSessionSlot* viewer() { return std::get_if<ViewerSessionSlot>(&session); }
  HostSessionSlot* host() { return std::get_if<HostSessionSlot>(&session); }
  WirePolicyKind policy_mode() const;
};

}  // namespace jx
