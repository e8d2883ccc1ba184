#pragma once
// The connection manager's state, `NetTask`, and the records it keeps. `NetTask` lives inside
// the application object next to `UiState`; both are touched only under the application lock,
// by `poll_network` and the frame update. Thread bodies never touch it: they report once
// through the channels whose receivers are kept here.
//
// Times are milliseconds on the monotonic clock of `default_clock()`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/picture.h"
#include "base/result.h"
#include "base/thread.h"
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

namespace jx {

struct UiState;
struct NetTask;

// The signal-node links as the connection manager uses them. Implemented by the signalling
// layer; used only under the application lock. No call may wait on the network.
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
};

// The window's request for a redraw. Thread-safe and shared: threads that deliver a result call
// it so that the poll runs without waiting for user input.
class RepaintHandle {
 public:
  virtual ~RepaintHandle() = default;
  virtual void request_repaint_after(int delay_ms) = 0;
};

class NullRepaintHandle final : public RepaintHandle {
 public:
  void request_repaint_after(int) override {}
};

using TextureId = uint64_t;

// What the poll needs of the GUI toolkit. Called only on the UI thread, from passes with
// `ui_frame` true (texture calls) or any pass (`repaint`).
class GuiContext {
 public:
  virtual ~GuiContext() = default;
  // The shared repaint handle (never null).
  virtual std::shared_ptr<RepaintHandle> repaint() = 0;
  // The renderer's largest texture side in pixels; 0 when unknown.
  virtual uint32_t max_texture_side() = 0;
  // `picture` holds premultiplied RGBA. Linear filtering, clamp to edge, no mipmaps.
  virtual TextureId load_texture(std::string_view name, const CapturedFrame& picture) = 0;
  virtual void replace_texture(TextureId texture, const CapturedFrame& picture) = 0;
};

// A GUI without a window: repaint requests go nowhere, textures are counted only.
class NullGuiContext final : public GuiContext {
 public:
  std::shared_ptr<RepaintHandle> repaint() override { return repaint_; }
  uint32_t max_texture_side() override { return 16384; }
  TextureId load_texture(std::string_view, const CapturedFrame&) override { return ++next_id_; }
  void replace_texture(TextureId, const CapturedFrame&) override {}

 private:
  std::shared_ptr<RepaintHandle> repaint_ = std::make_shared<NullRepaintHandle>();
  TextureId next_id_ = 0;
};

enum class ConnectPhase : uint32_t {
  kIdle = 0,
  kAwaitingAnswer = 9,
  kDiallingRelay = 12,
};

// The host's open data port. Dropping it does not stop "jx-listen": set `stop` for that (the
// thread also ends once it finds the receiver gone).
struct DataListener {
  Receiver<Socket> sockets;  // accepted sockets whose first bytes look like an Auth header
  StopFlag stop = make_stop_flag();
  uint16_t port = 0;
};

// One device heard on the LAN.
struct LanDevice {
  std::string device_id;
  std::string device_name;
  Platform platform = Platform::kWindows;
  std::string version;
  uint16_t data_port = 0;
  SocketAddress sender;      // where the advert came from
  int64_t last_seen_ms = 0;  // set by the poll when the advert is taken in
};

// A report of the NAT probe.
struct NatReport {
  enum class Kind : uint8_t { kIpv6, kUpnp, kStun };
  Kind kind = Kind::kStun;
  std::string address;
};

// The signal registration in flight.
struct RegistrationJob {
  bool connect_pending = false;  // a connect by device ID waits for this registration
  uint64_t request_id = 0;
  Receiver<Result<std::shared_ptr<SignalPool>>> results;
  StopFlag stop = make_stop_flag();
};

struct PendingDirectRace {
  int64_t deadline_ms = 0;  // answer time + 400 ms
  uint64_t request_id = 0;
  std::vector<std::string> candidates;
};

// One entry of the route history.
struct RouteRecord {
  std::string path;    // route label, one of the five labels of `RouteTag`
  std::string signal;  // signal node address, "host:port" or empty
  std::string relay;   // relay address, same form; empty for a direct route
  std::optional<std::string> device;  // anonymised device ID (64 hex digits); none when unreadable

  bool operator==(const RouteRecord&) const = default;
};

// The snapshot of the last failed attempt.
struct RouteFailure {
  std::string relay;
  std::string signal;
  std::string stage;

  bool operator==(const RouteFailure&) const = default;
};

inline constexpr size_t kMaxRouteRecords = 16;

// Route diagnostics of the current attempt and the stored route history.
struct RouteDiagnostics {
  std::string signal;  // signal node that knows the peer
  std::string relay;   // relay used or requested
  std::string stage;   // last stage label reached
  std::vector<RouteRecord> history;  // newest first, at most kMaxRouteRecords
  std::optional<RouteFailure> last_failure;
  uint64_t salt = 0;                // salt of the anonymised device IDs
  std::filesystem::path file_path;  // "route-history.json"; empty: nothing is written
};

// What a viewer dial thread reports.
struct DialSuccess {
  Transport transport;
  uint32_t screen_width = 0;
  uint32_t screen_height = 0;
  uint8_t codec = kCodecH264;
  RouteTag route = RouteTag::kLocal;
};
using DialResult = Result<DialSuccess>;

// The video request last passed to the viewer session.
struct SentVideoRequest {
  uint32_t bitrate_kbps = 0;
  uint16_t max_edge = 0;
  uint8_t mode = 0;
  uint8_t quality = 0;
  uint8_t fps = 0;
  bool operator==(const SentVideoRequest&) const = default;
};

// The remote picture as last handed to the GUI toolkit.
struct UploadedPicture {
  std::optional<TextureId> texture;
  std::optional<uint64_t> serial;  // serial of the picture last uploaded
  uint32_t width = 0;              // size of the remote picture last uploaded
  uint32_t height = 0;
};

// The viewer variant of the session slot.
struct ViewerSessionSlot {
  std::unique_ptr<ViewerSession> session;  // the five viewer threads
  UploadedPicture picture;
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

// The device-key proof thread's one result: the transport and its codec when the proof passed.
struct ProofSuccess {
  Transport transport;
  uint8_t codec = kCodecJpegTiles;
};
using ProofOutcome = Result<ProofSuccess>;

// The host relay pairing thread's one result.
struct HostRelaySuccess {
  Transport transport;
  uint8_t codec = kCodecJpegTiles;
};
using HostRelayOutcome = Result<HostRelaySuccess>;

// The signalling layer's entry points into the poll and the connect dispatch. An empty member
// means that part of signalling is not present: the steps then take their no-pool branches.
struct SignalHooks {
  // Poll step 7: routes what the links delivered (answers, requests, grants).
  std::function<void(NetTask&, UiState&, GuiContext&)> poll_signal_pool;
  // Reconnects the signal nodes when the active profile changed (or a retry is due).
  std::function<void(NetTask&, UiState&, GuiContext&)> reload_signal_pool_if_changed;
  // Sends the connect request for `ui.target_id` through the pool.
  std::function<void(NetTask&, UiState&)> request_connect_by_id;
  // Applies a finished registration (pool or error text).
  std::function<void(NetTask&, UiState&, Result<std::shared_ptr<SignalPool>>)> apply_signal_connect_result;
  // Starts "jx-signal-register"; with a request id the job has `connect_pending`.
  std::function<void(NetTask&, UiState&, std::optional<uint64_t>)> start_signal_registration;
  // Poll steps 12 and 14: the device-key proof result and the host relay pairing result.
  std::function<void(NetTask&, UiState&)> take_proof_results;
  std::function<void(NetTask&, UiState&)> take_host_relay_results;
  // Poll step 18: pairs with the relay of a parked resume grant whose deadline has not passed.
  std::function<void(NetTask&, UiState&, RelayGrant)> start_host_relay_pairing;
};

struct NetTask {
  NetTask();
  ~NetTask();
  NetTask(const NetTask&) = delete;
  NetTask& operator=(const NetTask&) = delete;

  // Host: the incoming request being served.
  std::optional<uint64_t> active_request;
  std::optional<std::pair<std::string, std::string>> requester;  // device ID, name
  std::string password_hint;  // password delivered with the active request
  std::optional<Key32> bound_key;
  bool signal_request = false;
  std::optional<HeldConnection> held_connection;

  // Signal registration and links (the signalling layer fills these).
  uint32_t registration_failures = 0;
  std::string signal_address;
  std::optional<std::string> observed_address;
  std::optional<RegistrationJob> registration;
  std::shared_ptr<SignalPool> pool;
  SignalHooks signal_hooks;
  std::optional<NodeProfile> profile;
  std::optional<std::string> upnp_candidate;
  std::optional<std::string> ipv6_candidate;
  std::optional<std::pair<RelayGrant, int64_t>> parked_grant;  // grant, deadline

  // Data port, NAT probe and LAN discovery.
  std::optional<DataListener> data_listener;
  uint16_t data_port = 0;
  bool nat_started = false;
  std::optional<Receiver<NatReport>> nat_results;
  bool lan_started = false;
  std::optional<Receiver<LanDevice>> lan_events;
  std::vector<LanDevice> lan_devices;
  // Owner of the LAN discovery threads and socket (set by the discovery code).
  std::shared_ptr<void> lan_discovery;

  // Job receivers.
  std::optional<Receiver<HostHandshakeOutcome>> handshake_results;
  std::optional<Receiver<ProofOutcome>> proof_results;
  std::optional<Receiver<HostRelayOutcome>> host_relay_results;
  std::optional<Receiver<DialResult>> dial_results;

  // Viewer attempt.
  uint64_t request_id = 0;
  ConnectPhase phase = ConnectPhase::kIdle;
  std::optional<std::string> designated_relay;
  std::optional<std::string> remembered_relay;
  std::optional<AnswerBack> saved_answer;
  std::optional<std::string> data_port_reply;
  std::optional<PendingDirectRace> pending_race;
  std::optional<int64_t> resume_deadline_ms;
  bool resume_attempted = false;
  bool dial_is_direct = false;
  bool dial_is_address = false;
  // Set while a viewer session reached by address has started but shows no picture yet: the
  // host's user still has to approve it. Cleared by the first picture, the session's end and
  // every new attempt.
  bool direct_approval_pending = false;

  // The one session, the route diagnostics and the poll clock.
  ActiveSession session;
  RouteDiagnostics route;
  std::optional<int64_t> last_poll_ms;

  // Viewer tools.
  std::vector<std::unique_ptr<PortForward>> forwards;
  TunnelIdBases tunnel_bases;
  std::unique_ptr<TerminalBridge> terminal_bridge;

  bool has_session() const { return !std::holds_alternative<std::monostate>(session); }
  ViewerSessionSlot* viewer() { return std::get_if<ViewerSessionSlot>(&session); }
  HostSessionSlot* host() { return std::get_if<HostSessionSlot>(&session); }
  WirePolicyKind policy_mode() const;
};

}  // namespace jx
