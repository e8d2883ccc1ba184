#pragma once
// The connection manager: the one owner of the program's connections, as viewer and as host.
// It keeps the connection state (`NetTask`) to itself; the program asks for work through its
// methods and reads what the user should see from the status it publishes (`status()`), which
// only the manager writes. What the user chose or typed (the connect request, the incoming
// dialog's choices, the video settings, a forward) comes in as the arguments of its methods.
// One-off events (a toast, a window request, the remote-control page, a changed recent list or
// LAN device list, the terminal's end) go out as notices (`take_notices`) that the program
// applies. The host's temporary codes are the manager's own. It is touched only
// under the application lock, on the UI thread or on "jx-session-tick". Thread bodies never
// touch it: they report once through the channels whose receivers it keeps.
//
// The methods are defined next to the part of the work they belong to (poll.cpp, viewer_flow.cpp,
// teardown.cpp, signal_state.cpp, signal_events.cpp, incoming.cpp, host_start.cpp,
// host_relay.cpp, device_key_proof.cpp, lan_discovery.cpp, viewer_resume.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <functional>
#include <memory>
#include <utility>

#include "base/repaint.h"
#include "connect/net_task.h"
#include "model/connection_status.h"
#include "model/records.h"
#include "proto/video_request.h"
#include "store/identity.h"
#include "proto/messages.h"
#include "session/remote_terminal_bridge.h"
#include "signal/link.h"
#include "signal/pool.h"

namespace jx {

// What the application hands the connection manager at its start.
struct ConnectionSetup {
  HostEnvironment host_environment;
  // The clipboard, capture exclusion and file-transfer hub the sessions share (the runtime's).
  std::shared_ptr<ProcessFacilities> facilities;
  HttpsSettings https;
  StopFlag program_stop = make_stop_flag();
  // This machine's overlay (tailnet) addresses for the host's candidate reply.
  std::function<std::vector<std::string>()> overlay_addresses;
  RouteDiagnostics route;

  // Where this machine's own addresses and NAT mappings are found: its IPv4 source address for the
  // host's candidate reply (empty: none), the servers the NAT probe asks, and the probe itself,
  // started once with the first data port (empty: no probe). The defaults are this machine's.
  std::function<std::optional<std::string>()> local_ipv4 = local_ipv4_address;
  NatProbeSettings nat_settings;
  NatProbeStart nat_probe = start_nat_probe;

  // The port the data listener tries first; empty: the program's fixed port (21118), 0: any free
  // port. When it is taken the listener opens any free port instead.
  std::optional<uint16_t> data_port;
};

// The running viewer session as the window reads it: its start instant (which tells one session
// from the next), the picture and state it shares with the window, its stream's handle and the
// bytes its transport carried so far.
struct RunningViewer {
  int64_t started_at_ms;
  std::shared_ptr<ViewerShared> shared;
  SunshineStreamHandle stream;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
};

class ConnectionManager {
 public:
  // `clock` times every step; it must outlive the manager and every thread it starts.
  explicit ConnectionManager(Clock& clock) : net_(clock) {}
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Set-up by the application before the first poll.
  void configure(ConnectionSetup setup);
  // This device's ID and name, as the signal node, LAN adverts and peers are told them; set by
  // the application before the first poll.
  void set_identity(std::string own_id, std::string own_name);
  // The recent connections as last read from their file (the LAN list keeps the devices the
  // user connected to before); the application hands them in whenever it reads the file.
  void set_recent_connections(std::vector<RecentConnection> recent);
  // Host: new temporary codes (one-time password, then assist code), stamped now; the poll also
  // rotates them (kCodeRotationMs), and a code that admitted a request is replaced at once.
  void regenerate_temp_codes();
  // Viewer: the video request of the running session changes (the next poll sends it).
  void set_video_settings(const VideoRequest& settings);
  // Viewer: the video settings stored under `key` are now the ones shown and edited.
  void select_video_settings(std::string key, const VideoRequest& settings);
  // The window's repaint handle, taken on the first frame (the registration, the pool and
  // viewer sessions ask for repaints through it); later calls keep the first.
  void attach_repaint(std::shared_ptr<RepaintHandle> repaint);
  // How the data listener and the connection jobs ask for a poll now (see `session_tick_due`);
  // callable from any thread. Attached before the first poll: what was started earlier keeps
  // none.
  void attach_poll_wake(std::function<void()> wake);
  // Drops the signal links, their registration, the data port and LAN discovery; dropping them
  // joins their threads. Run by the ordered exit.
  void stop_listeners();

  // What the user should see of the connections; valid until the next call of a method. The
  // host's request, decision and wait are copied in from the host side on each call.
  const ConnectionStatus& status() const;
  // The notices since the last call, oldest first; the program applies each once.
  std::vector<ConnectionNotice> take_notices() { return std::exchange(notices_, {}); }

  // What the running session is.
  bool has_session() const { return net_.has_session(); }
  bool hosting() const { return std::holds_alternative<HostSessionSlot>(net_.session); }
  // The running viewer session as the window reads it; empty when none runs.
  std::optional<RunningViewer> running_viewer() const;
  // Sends the user's input to the host of the running viewer session; false without one or when
  // its input queue is full.
  bool send_viewer_input(InputEvent event);
  // Set while a session reached by address waits for the host's user (no picture yet).
  bool direct_approval_pending() const { return net_.attempt.direct_approval_pending; }
  // The end of the resume window while one is open: the host's, or else the viewer's.
  std::optional<int64_t> resume_deadline_ms() const {
    std::optional<int64_t> host = net_.host_request.resume_deadline();
    return host ? host : net_.attempt.resume_deadline_ms;
  }
  const RouteDiagnostics& route() const { return net_.route; }
  // While a node is registered, puts the first link's round trip into the signal chip; returns
  // whether one is registered.
  bool refresh_signal_latency();
  // Clears the chip's error text before a reload of the signal connection; `mark_offline` also
  // shows the link as offline until the new registration reports.
  void clear_signal_chip(bool mark_offline);
  // Whether the window shows the running viewer session's picture (for the session page).
  void note_picture_shown(bool shown);
  // The outgoing card's "返回": the connect stage goes back to none.
  void close_connect_card();
  // Host: the host's wait for its viewer ends (a new connect of our own, or "取消重连").
  void drop_host_wait();
  // Host: the accepted request is dropped; the host session that would serve it stops, and its
  // direct wait ends.
  void drop_accepted_request();
  // Host: a device whose trust was revoked loses its accepted request (revoked, so no resume
  // window opens for it) and the host session serving it ends.
  void end_session_of_device(std::string_view device_id);
  // Sends a control message to the host of the running viewer session (nothing without one).
  void send_viewer_command(Control command);
  // The viewer's local terminal bridge of the running session.
  bool terminal_bridge_open() const { return net_.tools.terminal_bridge != nullptr; }
  // Asks the host for a remote terminal; a started bridge shows "正在等对端起终端…" until its
  // port is known.
  TerminalOpenOutcome open_terminal_bridge();

  // The network poll (poll.h).
  // One pass, in the fixed order of steps (stall log, code rotation, data port and LAN list on
  // frame passes, signal retry, host requests, registration, signal pool, the viewer's due resume
  // request, direct race, NAT reports, accepted sockets, host handshakes, viewer dial, repaint
  // hint, session upkeep and end, terminal-bridge events, forward list, stage time-out). The local
  // tool requests themselves are carried out when the frame update takes the views' actions,
  // before the pass.
  void poll(RepaintHandle& repaint, bool ui_frame);
  // Whether "jx-session-tick" should run a pass now: not idle, and `woken` (a poll wake came:
  // something waits to be taken) or no pass in the last 90 ms.
  bool session_tick_due(int64_t now_ms, bool woken = false) const;

  // Viewer (viewer_flow.h).
  // Dispatches the connect the user asked for: address path, LAN-advert path or device-ID path
  // (nothing while a session, a host wait or a pending request exists). Run by the frame update
  // before the poll.
  void dispatch_connect_request(const ConnectRequest& request);

  // Ending sessions and the viewer's local tools (teardown.h).
  // Ends the session (either role) and every request; sends Bye to the peer (waiting at most
  // 200 ms for the send lock). A host session's terminal and tunnels are closed off the caller's
  // thread.
  void disconnect_session();
  // Tells the host "主控端已关闭" when a viewer session runs, drops the bridge and resets the
  // terminal status.
  void close_terminal_bridge();
  // Starts the local terminal program for the bridge's port (nothing without a port yet).
  void open_local_terminal();
  // Adds a forward of local port `local_port` to `target` ("host:port") through the session.
  void add_forward(std::string_view target, std::string_view local_port);
  void close_forward(uint32_t tunnel_id_base);

  // The signal connection (signal_state.h).
  // First start, made once by the shell's first frame and again by a reload: nothing while a pool
  // or a registration exists; otherwise marks the link as starting, opens the data port and
  // starts a registration without a waiting connect.
  void start_signal_and_data_port();
  // Restart of the signal connection after a node-profile change or when a retry is due: a changed
  // profile ends the session, a connect waiting for the registration fails with
  // "节点配置已变更，请重新连接", the pool and the job are dropped and a new registration starts.
  void reload_signal_pool_if_changed();

  // Host: the local user's answer to the pending request (shell_actions.cpp). Takes the pending
  // request (nothing happens without one) and carries the decision out at once. A late
  // acceptance (180 whole seconds or more) counts as a rejection. Logs and audits the decision;
  // an acceptance also stores trust when asked, shows a toast and starts the host wait. The
  // decision takes the pending request's choices (`set_incoming_choices`).
  void answer_incoming(bool accept);
  // The incoming dialog's choices for the pending request (nothing without one).
  void set_incoming_choices(const HostPermissions& permissions, bool trust);

 private:
  friend struct ConnectionManagerAccess;  // tests reach the state through it

  // Steps of the pass (`poll` runs each in its order; tests drive them one at a time through
  // ConnectionManagerAccess).
  // Applies a finished registration: installs the pool (dropping an older one) or shows the error
  // text, counts the failure and schedules the retry (signal_state.h).
  void apply_signal_connect_result(RegistrationOutcome result);
  // Poll step: one pool pass, then `handle_signal_event` for every event it returned.
  void poll_signal_pool();
  void handle_signal_event(SignalEvent event);
  // Forgets the viewer's connect attempt (not the stage, the session or the host side; teardown.h).
  void reset_connect_attempt();

  // Host: incoming requests and connections (incoming.h).
  // Poll step, host half, in this order: the withdrawn request, the pending-request expiry
  // (rejection and the toast "连接请求已超时"), the host-wait expiry, and the resume-window
  // expiry (connect/host_start.h).
  void run_host_request_steps();
  // Poll step: takes the sockets the data listener queued, oldest first, while fewer than
  // kMaxHostHandshakes handshakes run, and either refuses each (policy, busy host, or a source
  // address locked out for failed handshakes) or starts a "jx-hs-host" on it. Each handshake waits
  // only for a complete frame the listener already saw, so one failing source costs the others
  // little, and it locks itself out after five failures within 60 s.
  void take_accepted_sockets();
  // Poll step: applies every handshake result that has arrived, oldest handshake first, and
  // counts failures against their source address: a connection for the active request goes to
  // `accept_incoming_connection`; a connection that proved the current one-time password becomes a
  // new pending request ("局域网") whose connection is held (only the first such: the code then
  // changes).
  void take_host_handshake_result();
  // Hands an authenticated connection for the accepted request to the host session start (or to
  // the device-key proof where one is required: a trusted device, and every resumed connection).
  // Closes the transport when no accepted request is waiting for it. `codec` is the handshake's
  // choice (kCodecJpegTiles or kCodecH264).
  void accept_incoming_connection(Transport transport, uint8_t codec);

  // Host: the host session (host_start.h).
  // Starts the one host session on `transport` for the accepted request, or closes the transport
  // when the request is no longer valid. `codec` is the handshake's choice.
  void start_host_session(Transport transport, uint8_t codec);
  // Poll step (host): tears the ended host session down; keeps the accepted request open for a
  // 15-s resume window when the viewer did not end the session and is still reachable through a
  // signal node, or will be once this device's lost node link is registered again (once per
  // request), else drops the request and shows how the session ended (`host_session_end_text`).
  void end_host_session();
  // Poll step, last part of the host half: closes a resume window that passed or whose request was revoked.
  void expire_resume_window();

  // Host: relay pairing (host_relay.h).
  // Takes the host's copy of a relay grant. A grant the node did not grant pairs nothing; during
  // the first wait for the viewer it ends that wait with the node's reason ("中继不可用：{}")
  // unless the viewer comes another way within kRelayRefusalGraceMs. A resume
  // grant that meets a still running session is parked; otherwise the grant must name the active
  // request that is waiting for its viewer, agree with a locked relay, and (with a resume token)
  // fall inside the resume window, before "jx-host-relay" starts.
  void start_host_relay_pairing(RelayGrant grant);
  // Poll step: the pairing thread's one result; a paired, authenticated connection goes on to
  // `accept_incoming_connection`, a failure is logged and shown while the request keeps waiting.
  // When the relay held this side for longer than a viewer waits there and the viewer never came,
  // the viewer has given up: the first wait for it ends at once ("对方未到达中继，已停止等待",
  // shown and logged) instead of running to its 40-s limit. The same step ends the wait after a
  // relay refusal once its grace has passed.
  void take_host_relay_result();
  // Poll step: a parked resume grant is paired once no session runs, unless it is older than
  // 15 s.
  void take_parked_grant();

  // Host: the trusted device-key proof's result (device_key_proof.h).
  // Poll step: the proof's one result. A still valid request starts its host session when the
  // proof satisfies its trust (binding a first key when none is bound yet); a failed proof of a
  // bound key is rejected with an audit line and a toast. A resumed connection that does not
  // prove the approved viewer's key is held and the request shown for approval again.
  void take_proof_result();

  // Whether the connection manager has nothing to do (the session tick then skips the poll).
  bool idle() const;
  // Round trip of the first signal link; 0 without a pool.
  uint32_t signal_latency_ms() const;

  // Viewer: the connect attempt and the viewer session (viewer_flow.h).
  // Ends the attempt: snapshot of the route diagnostics, reset, failed stage with `message`.
  void fail_connect_attempt(std::string_view message);
  // Starts "jx-lan-connect" to `address` (host:port); a bad address fails the attempt at once.
  void connect_by_address(std::string_view address, std::string_view target_name, std::string_view password);
  // The host's answer to the viewer's request (consumed).
  void handle_connect_answer(AnswerBack answer);
  // Replays the saved answer; false when there was none.
  bool retry_saved_answer();
  // Poll step: starts "jx-direct" once the data-port reply or the 0.4-s deadline arrived.
  void start_direct_race_if_due();
  // Poll step: takes the running dial's result; starts the viewer session on success.
  void advance_viewer_connect();
  // Poll step for a viewer session: video request, first picture, statistics, tool messages
  // and the end checks (the window uploads the picture itself). Returns the end when the session is over.
  std::optional<SessionEnd> viewer_session_upkeep(RepaintHandle& repaint, bool ui_frame);
  // Poll step for a viewer session: teardown, then resume or toast / failure.
  void end_viewer_session(const SessionEnd& end);
  // Poll step: an active stage older than 18 s replays a saved answer or fails.
  void check_stage_timeout();
  // Poll step, after the pool's pass (viewer_resume.h): sends the resume request that is due
  // within the viewer's resume window once a node link can carry it.
  void ask_for_resume_if_due();

  // The viewer's local tools (teardown.h).
  // Drops the terminal bridge and every forward (their ports are released) and resets the
  // terminal and forward status.
  void drop_viewer_tools();
  // Replaces the forward list of the status with one row per forward.
  void publish_forward_list();
  // Poll step: the terminal bridge's events.
  void take_terminal_events();

  // Signal registration (signal_state.h).
  // Starts one registration with the active profile; `pending` names the viewer request that
  // waits for it. A missing profile is shown and not retried; an invalid one is retried.
  void start_signal_registration(std::optional<uint64_t> pending);
  // Poll step: takes the registration job's result when it has arrived; a waiting connect is
  // failed with the registration's error or sent in the same pass.
  void take_registration_result();
  // Sends the current attempt's connect request through the pool (phase: awaiting the answer).
  void request_connect_by_id();

  // Host: expiries of the host half (incoming.h).
  // A request whose held connection the peer already closed is withdrawn (the dialog closes).
  void withdraw_closed_request();
  // A pending request older than its expiry is rejected with the toast "连接请求已超时".
  void expire_pending_request();
  void expire_host_wait();

  // Host: the trusted device-key proof (device_key_proof.h).
  // Starts the proof for the accepted request's connection. A proof thread that cannot start is
  // handled like one that ended without a result: the connection is closed and the request's
  // dial state and wait are dropped; no session starts unproven.
  void start_device_key_proof(Transport transport, uint8_t codec);

  // LAN discovery (lan_discovery.h).
  // Poll step: starts discovery once a data listener exists and it has not started yet, from
  // this device's ID and name and `net.lan.data_port`. Logs the outcome; a failure is retried by the
  // next call. Window-frame passes only.
  void start_lan_discovery_if_due();
  // Poll step: takes every waiting advert record, drops devices silent for 8 s or more, and after
  // any change rebuilds the status's `lan_devices` and notices the change. At most
  // kMaxLanDevices are listed (see there for a new device beyond).
  // Window-frame passes only; never blocks.
  void refresh_lan_devices();

  void drop_unproven_request();  // device_key_proof.cpp
  bool request_window_open() const;  // device_key_proof.cpp
  std::string requester_id() const;  // device_key_proof.cpp
  void ask_again_for_resumed_connection(ProofResult result);  // device_key_proof.cpp
  void challenge_first_session();  // host_start.cpp
  void remember_session_proof();  // host_start.cpp
  // The host's first wait for its accepted viewer runs (no resume window, no session).
  bool first_wait_for_viewer() const;  // host_relay.cpp
  // Ends that wait: the request goes, and `text` is shown, logged and kept as the status line.
  void stop_first_wait(std::string_view text);  // host_relay.cpp
  // The node refused the viewer a relay: the first wait ends with that text after a short grace.
  void note_relay_refusal(const RelayGrant& grant);  // host_relay.cpp
  void end_wait_after_relay_refusal();  // host_relay.cpp
  // The served request came through a node whose link this device lost, and a registration that
  // brings its route back is under way or due.
  bool request_route_returns() const;  // host_start.cpp
  void admit_one_time_password_connection(HostHandshakeSuccess success);  // incoming.cpp
  // Carries out the decision about request `session_id`: an acceptance grants `permissions`
  // (and, with `trust`, the device's key is proven before its session) and lets the request's
  // connection in or answers through the node; a rejection ends the request and tells the
  // viewer. The wait an acceptance shows is set by the caller first.
  void decide(uint64_t session_id, bool accept, const HostPermissions& permissions, bool trust);  // incoming.cpp
  void repaint_hint(RepaintHandle& repaint) const;  // poll.cpp
  void session_upkeep_and_end(RepaintHandle& repaint, bool ui_frame);  // poll.cpp
  void take_incoming(const Incoming& incoming);  // signal_events.cpp
  void take_viewer_relay_grant(const RelayGrant& grant);  // signal_events.cpp
  bool accepted_signal_request() const;  // signal_events.cpp
  void fail_active_connect(std::string_view text);  // signal_events.cpp
  void fail_with(std::string_view message, std::string_view error);  // viewer_flow.cpp
  // The viewer's resume (viewer_resume.cpp). Whether a node link is up or will be: a pool, a
  // registration under way or a retry due.
  bool node_link_expected() const;
  // Opens the resume window after the viewer session's end when the end allows it and the
  // request's node is or will be reachable; true when it opened.
  bool open_viewer_resume_window(const SessionEnd& end);
  // Within the viewer's resume window: logs why this step failed and asks again after the pause;
  // false outside one.
  bool ask_for_resume_again(std::string_view reason);
  // Within the viewer's resume window: a lost node link keeps the attempt, which asks again once
  // a link is back; false outside one.
  bool keep_resume_through_node_loss(std::string_view text);
  void start_viewer_session(DialSuccess success);  // viewer_flow.cpp
  void record_first_frame();  // viewer_flow.cpp

  void notify(ConnectionNotice notice) { notices_.push_back(std::move(notice)); }
  void toast(std::string_view text) { notify(ConnectionNotice(ConnectionNotice::kToast, std::string(text))); }

  NetTask net_;
  std::string own_id_;
  std::string own_name_;
  std::vector<RecentConnection> recent_;
  TempCodes codes_;
  // Written by the manager alone; `status()` copies the host side's part in on each call.
  mutable ConnectionStatus status_;
  std::vector<ConnectionNotice> notices_;
};

}  // namespace jx
