/*
 * Drives a viewer's connection from the user's request to the end of the session. A request is
 * dialled directly when it names an address, or goes through a signal node when it names a device;
 * the node's answer then leads to a relay or to a direct race, and a failed race falls back to a
 * relay. The poll steps look at the shared attempt stage, start or collect dial jobs and turn a
 * successful dial into a session. Attempt, route and connect stage are shared state, so each step
 * checks that the attempt is still current before acting. While a session runs, upkeep reports its
 * end and a separate step tears it down.
 */
#include "connect/viewer_flow.h"

#include <algorithm>
#include <cstring>

#include <netinet/in.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/peer_text.h"
#include "base/text.h"
#include "connect/session_statistics.h"
#include "connect/signal_state.h"
#include "connect/poll.h"
#include "connect/route_history.h"
#include "connect/shell_actions.h"
#include "connect/teardown.h"
#include "connect/viewer_dial.h"
#include "net/send.h"
#include "net/socket.h"
#include "platform/clipboard.h"
#include "proto/endpoint.h"
#include "proto/node_profile.h"
#include "session/file_transfer.h"
#include "session/handshake.h"
#include "session/session_tools_impl.h"
#include "session/video_settings.h"
#include "store/node_profiles.h"
#include "store/recent.h"

namespace jx {

namespace {

// The IP address of a socket address, none for other families.
std::optional<IpAddress> socket_ip_address(const SocketAddress& address) {
  if (address.family() == AF_INET) {
    Ipv4Address ip;
    std::memcpy(ip.octets.data(), &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr, 4);
    return ip;
  }
  if (address.family() == AF_INET6) {
    Ipv6Address ip;
    std::memcpy(ip.octets.data(), &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::string_view codec_label(uint8_t codec) { return codec == kCodecH264 ? "H.264" : "JPEG"; }

std::string node_for_session(const NetTask& net, uint64_t session_id) {
  // Without a pool the result is an empty name, the same as for a session no node is known for.
  if (!net.signal.pool) return {};
  return net.signal.pool->find_node_for_session(session_id).value_or(std::string());
}

void submit(NetTask& net, const WireMessage& message) {
  // Without a pool the message is dropped silently. A caller that awaits a reply is then released
  // by a time limit: the race by its deadline, a relay request by check_stage_timeout.
  if (net.signal.pool) net.signal.pool->submit(message);
}

}  // namespace

// Ends the attempt of a failed dial with `message` (a format with one placeholder) and `error`.
void ConnectionManager::fail_with(std::string_view message, std::string_view error) {
  fail_connect_attempt(format_text(message, {error}));
}

// Turns a finished dial into the running session. The saved answer and the resume deadline are
// dropped first, because a connection now exists and neither fallback applies. The attempt's
// target and request id must still be in place, since the context, the settings and the session
// info are all filled from them.
void ConnectionManager::start_viewer_session(DialSuccess success) {
  log_line(format_text(kDataChannelUpLog, {route_tag_label(success.route), std::to_string(success.screen_width),
                                           std::to_string(success.screen_height), codec_label(success.codec)}));
  net_.attempt.saved_answer.reset();
  net_.attempt.resume_deadline_ms.reset();
  net_.route.stage = kRouteFirstFrame;

  ViewerContext context;
  context.clock = net_.clock;
  context.codec = success.codec;
  context.connect_target = net_.attempt.target_id;
  context.session_id = net_.attempt.request_id;
  context.clipboard = net_.facilities->clipboard();
  context.tools = make_viewer_session_tools(net_.facilities->file_transfer_hub());
  if (net_.signal.repaint) context.repaint = net_.signal.repaint;
  (void)try_send_message(success.transport.sender(), Control{Control::Ready{}});
  log_line(kPictureReceiveLog);
  const RouteTag route = success.route;
  Result<std::unique_ptr<ViewerSession>> started = ViewerSession::start(std::move(success.transport), std::move(context));
  if (!started.ok()) {
    // The connection is closed and the program goes on: the attempt ends with the failure text
    // of its route (a direct session's names the connection thread), the log keeps the reason.
    const std::string& error = started.error().text;
    log_line(format_text(kNotEstablishedLog, {error}));
    // dial_is_address has to be read before the failure call, which resets the attempt.
    if (net_.attempt.dial_is_address) return fail_with(kLanFailed, error);
    if (route == RouteTag::kRelay) return fail_with(kRelayFailed, error);
    return fail_connect_attempt(kDialThreadDied);
  }
  std::unique_ptr<ViewerSession> session = std::move(started).value();
  // The file transfer hub gets the sender while the local pointer still owns the session;
  // afterwards the session moves into the slot. end_viewer_session clears this link again.
  net_.facilities->file_transfer_hub().set_link(session->sender());

  ViewerSessionSlot slot;
  slot.session = std::move(session);
  slot.started_at_ms = net_.now_ms();
  slot.direct = route != RouteTag::kRelay;
  slot.route = route;
  net_.session = std::move(slot);
  net_.tools.tunnel_bases = TunnelIdBases{};  // every session's first forward starts at 1000
  // Only a connection by address starts with the approval open. The first picture clears the flag,
  // and until then a Bye from the host can count as a refusal.
  net_.attempt.direct_approval_pending = net_.attempt.dial_is_address;
  // An inactive stage marks the attempt as over, so check_stage_timeout and the dial step leave
  // the running session alone.
  status_.connect_stage = ConnectStage{};

  status_.video_settings = load_video_settings(net_.attempt.target_id);
  status_.video_settings_key = net_.attempt.target_id;
  append_audit_log(kConnectAudit, format_text("{} ({})", {net_.attempt.target_name, net_.attempt.target_id}));
  status_.session_info = SessionInfo{net_.attempt.target_name, net_.attempt.target_id, net_.now_ms(), std::string(route_tag_label(route)), 0, 0.0f,
                                0.0f, false};
  // The password is cleared only on this successful path; request_password is a separate copy and
  // stays.
  net_.attempt.password.clear();
}

namespace {

// Runs on every upkeep pass, so it compares with the last request sent and returns when nothing
// changed. A change in one value, say fps from 30 to 60, sends all three commands again, and
// sent_video is updated only after they were handed over.
void send_video_request(ViewerSessionSlot& viewer, const VideoSettings& settings) {
  const SentVideoRequest wanted{settings.bitrate_kbps, settings.max_edge, settings.mode, settings.quality,
                                settings.fps};
  if (viewer.sent_video == wanted) return;
  viewer.session->send_command(Control{Control::SetQualityFps{settings.quality, settings.fps}});
  viewer.session->send_command(Control{Control::VideoCustom{settings.max_edge, settings.bitrate_kbps, settings.fps}});
  viewer.session->send_command(Control{Control::SetAdaptProfile{settings.mode}});
  viewer.sent_video = wanted;
}

}  // namespace

// Needs session_info to be set, which the caller checks. When make_route_record finds nothing
// worth recording, the route stage and history stay as they are, but the device still enters the
// recent list. A failure to save that list is shown as a toast and does not disturb the session.
void ConnectionManager::record_first_frame() {
  const std::string node = node_for_session(net_, net_.attempt.request_id);
  const std::string& label = status_.session_info->route_label;
  if (make_route_record(label, node, net_.route.relay)) {
    net_.route.stage = kRouteFirstFrameReceived;
    add_route_record(net_.route, label, node, net_.route.relay, net_.attempt.target_id);
  }
  if (Status saved = add_recent_connection(net_.attempt.target_id, net_.attempt.target_name, label, *net_.clock); !saved.ok()) {
    toast(format_text(kRecentNotSavedToast, {saved.error().text}));
  }
  notify(ConnectionNotice::kRecentChanged);
}

// Without a Bye the connection was lost, whatever the approval state. With one, the same message
// means a refusal while approval is still open and an ordinary goodbye afterwards.
std::string_view viewer_channel_end_reason(bool host_said_bye, bool awaiting_approval) {
  if (!host_said_bye) return kDataChannelLost;
  return awaiting_approval ? kAnswerRefused : kPeerSaidBye;
}

// Looks for the word for "online" anywhere in the text, so a reason saying the device is not
// online (不在线) matches too. The result decides whether a refusal is filed under the device query
// or the device's approval.
bool refusal_names_presence(std::string_view reason) { return reason.find("在线") != std::string_view::npos; }

// The diagnostics are taken before the reset, while the attempt's data is still there, and the
// failed stage is written last so the reset cannot overwrite it. The message is read only after
// the reset, so it must not be a view into the attempt or the stage.
void ConnectionManager::fail_connect_attempt(std::string_view message) {
  snapshot_route_diagnostics(net_.route);
  reset_connect_attempt();
  status_.connect_stage = ConnectStage::make_failed(std::string(message));
}

void ConnectionManager::connect_by_address(std::string_view address, std::string_view target_name, std::string_view password) {
  const std::string trimmed(trim_unicode(address));
  if (!parse_endpoint(trimmed, std::nullopt)) {
    fail_connect_attempt(kBadDirectAddress);
    return;
  }
  // There is no node to hand out an id for this path, so one is made from the clock and used as
  // the session id of the dial.
  const uint64_t request = clock_seed(*net_.clock);
  status_.connect_stage = ConnectStage::make_active(std::string(target_name), std::string(kStageLanDirect), net_.now_ms());
  net_.attempt.password = std::string(password);
  net_.attempt.target_id = trimmed;
  net_.attempt.target_name = std::string(target_name);
  net_.attempt.request_id = request;
  net_.attempt.dial_is_address = true;
  net_.attempt.direct_approval_pending = false;
  // The thread gets its own copies of the address and password; later changes to the attempt do
  // not reach it.
  std::optional<Job<DialResult>> dial = start_lan_connect(trimmed, std::string(password), own_name_, request, *net_.clock, net_.wake_poll);
  if (!dial) return fail_connect_attempt(kDialThreadDied);
  net_.attempt.advance(attempt_event::DialStarted{std::move(*dial), /*direct=*/true});
}

void ConnectionManager::dispatch_connect_request(const ConnectRequest& request) {
  // A request is ignored without a message while a session runs or a host request is waiting or
  // pending; the current attempt is left untouched in that case.
  if (net_.has_session() || net_.host_request.wait() || net_.host_request.pending()) return;

  const std::string& target = request.target;
  const std::string& name = request.label;
  const std::string password = request.password.value_or(std::string());
  reset_connect_attempt();
  net_.attempt.request_password = password;
  net_.route.relay.clear();

  Result<NodeProfile> profile = active_node_profile();
  const WirePolicyKind policy = profile.ok() ? profile.value().policy.kind : WirePolicyKind::kAutomatic;
  net_.attempt.designated_relay.reset();
  // Only the forced relay policy fills this in. handle_connect_answer later goes straight to that
  // relay and opens no direct race.
  if (profile.ok() && policy == WirePolicyKind::kForcedRelay) net_.attempt.designated_relay = profile.value().policy.address;

  // A target counts as an address only when it carries a port; anything else is taken as a device
  // id.
  if (parse_endpoint(target, std::nullopt)) {
    // These two policies require the way through a node, so a typed address is refused before any
    // dial starts.
    if (profile.ok() && (policy == WirePolicyKind::kLockedSignal || policy == WirePolicyKind::kForcedRelay)) {
      net_.route.stage = kRouteLockedPolicy;
      fail_connect_attempt(kLockedNeedsId);
      return;
    }
    net_.route.stage = kRouteLanHandshake;
    connect_by_address(target, name, password);
    // Set after the call, because a failure inside connect_by_address resets the attempt.
    net_.attempt.request_password = password;
    return;
  }

  if (!profile.ok()) {
    const int64_t now = net_.now_ms();
    for (const LanDevice& device : net_.lan.devices) {
      // Whole seconds are compared: a device last seen 7999 ms ago gives 7 and is used, one seen
      // 8000 ms ago gives 8 and is skipped.
      if (device.device_id != target || (now - device.last_seen_ms) / 1000 >= 8) continue;
      net_.route.stage = kRouteLanHandshake;
      const std::optional<IpAddress> ip = socket_ip_address(device.sender);
      const std::string address = ip ? socket_addr_text(*ip, device.data_port) : std::string();
      connect_by_address(address, device.device_name, password);
      net_.attempt.request_password = password;
      // connect_by_address stored the address as the target. The device id replaces it, so the
      // video settings and the recent list are keyed by device even though the dial goes by
      // address.
      net_.attempt.target_id = target;
      return;
    }
    net_.route.stage = kRouteProfile;
    fail_connect_attempt(profile.error().text);
    return;
  }

  // A pool built for another profile must not carry this request. Dropping it here makes the pool
  // check below start a new registration.
  if (signal_profile_changed(net_, profile)) {
    drop_signal_pool(net_);
    net_.signal.registration.reset();
  }
  net_.attempt.request_id = clock_seed(*net_.clock);
  status_.connect_stage = ConnectStage::make_active(name, std::string(kStageContacting), net_.now_ms());
  net_.attempt.password = password;
  net_.attempt.target_id = target;
  net_.attempt.target_name = name;
  net_.attempt.dial_is_address = false;
  net_.attempt.direct_approval_pending = false;
  if (net_.signal.pool) {
    request_connect_by_id();
  } else {
    // With no pool the request waits for a registration that carries the same request id;
    // check_stage_timeout holds back while that connect is pending.
    net_.signal.registration.reset();
    start_signal_registration(net_.attempt.request_id);
  }
}

void ConnectionManager::handle_connect_answer(AnswerBack answer) {
  // The active check comes first, so an answer to an attempt no longer on screen does not move the
  // stage. A taken answer leaves the stage Idle, and every path below that continues has to set
  // the next one.
  if (!status_.connect_stage.active() || !net_.attempt.advance(attempt_event::Answered{answer.session_id})) return;
  net_.route.signal = node_for_session(net_, answer.session_id);

  if (!answer.accepted) {
    // The reason comes from the node or the host: it reaches the log and the screen escaped.
    const std::string reason = answer.reason.empty() ? std::string(kAnswerRefused) : escape_peer_text(answer.reason);
    net_.route.stage = refusal_names_presence(reason) ? kRouteDeviceQuery : kRouteDeviceApproval;
    log_line(format_text(kNotEstablishedLog, {reason}));
    fail_connect_attempt(reason);
    return;
  }

  // Tries the relay that last worked for this device, but only if the same node answered and a
  // relay was recorded. Setting remembered_relay keeps this branch from being taken twice: when
  // the saved answer is replayed, the attempt passes on to the direct race.
  if (!net_.attempt.remembered_relay && net_.policy_mode() == WirePolicyKind::kAutomatic) {
    std::optional<std::pair<std::string, std::string>> last = find_last_route_for_device(net_.route, net_.attempt.target_id);
    if (last && last->first == net_.route.signal && !last->second.empty()) {
      net_.attempt.remembered_relay = last->second;
      net_.route.relay = last->second;
      net_.route.stage = kRouteRememberedRelay;
      net_.attempt.advance(attempt_event::RelayRequested{});
      submit(net_, WireMessage::RelayRequestPinned{PinnedRelayRequest{answer.session_id, net_.attempt.target_id, last->second}});
      // Moved last, because the relay request above still reads the session id. retry_saved_answer
      // uses this copy if the relay fails or the stage times out.
      net_.attempt.saved_answer = std::move(answer);
      return;
    }
  }

  // No answer is saved on this path, so a relay that fails is not followed by a direct race.
  if (net_.attempt.designated_relay) {
    net_.route.stage = kRouteDesignatedRelay;
    status_.connect_stage.text = kStageDesignatedRelay;
    status_.connect_stage.started_at_ms = net_.now_ms();
    net_.route.relay = *net_.attempt.designated_relay;
    net_.attempt.advance(attempt_event::RelayRequested{});
    submit(net_, PinnedRelayRequest{answer.session_id, net_.attempt.target_id, *net_.attempt.designated_relay});
    return;
  }

  net_.route.stage = kRouteDirectHandshake;
  status_.connect_stage = ConnectStage::make_active(net_.attempt.target_name, std::string(kStageP2p), net_.now_ms());
  // Handed on whole: the list is read and cut on the dial's thread, however long the node made it.
  net_.attempt.advance(attempt_event::RaceOpened{
      PendingDirectRace{net_.now_ms() + kRaceWaitMs, answer.session_id, std::move(answer.candidates)}});
  // Sent only once the stage is Racing, since a data-port reply is refused in any other stage. If
  // no reply comes, the race starts at its deadline with the answer's candidates alone.
  submit(net_, DataPortQuery{net_.attempt.target_id});
}

// Puts the attempt back to the moment the answer arrived. The id is set to the answer's own and
// the stage to AwaitingAnswer, because handle_connect_answer would otherwise refuse it. The saved
// copy is emptied before the replay, so one answer is replayed at most once; false means there was
// none.
bool ConnectionManager::retry_saved_answer() {
  if (!net_.attempt.saved_answer) return false;
  AnswerBack answer = std::move(*net_.attempt.saved_answer);
  net_.attempt.saved_answer.reset();
  net_.route.relay.clear();
  net_.attempt.request_id = answer.session_id;
  net_.attempt.advance(attempt_event::AnswerAwaited{});
  handle_connect_answer(std::move(answer));
  return true;
}

void ConnectionManager::start_direct_race_if_due() {
  attempt_stage::Racing* racing = net_.attempt.racing();
  if (racing == nullptr) return;
  // A race left over from an earlier request, or one whose attempt is no longer active, is dropped
  // without a dial.
  if (racing->race.request_id != net_.attempt.request_id || !status_.connect_stage.active()) {
    net_.attempt.advance(attempt_event::Dropped{});
    return;
  }
  if (!race_due(*racing, net_.now_ms())) return;
  // The race is moved out first, because Dropped replaces the stage that racing points into. If
  // the thread then cannot start, no half-used race remains.
  attempt_stage::Racing due = std::move(*racing);
  net_.attempt.advance(attempt_event::Dropped{});
  std::optional<Job<DialResult>> dial =
      start_direct_connect(std::move(due.data_port_reply), std::move(due.race.candidates), net_.attempt.password,
                           own_name_, due.race.request_id, *net_.clock, net_.wake_poll);
  if (!dial) return fail_connect_attempt(kDialThreadDied);
  net_.attempt.advance(attempt_event::DialStarted{std::move(*dial), /*direct=*/true});
}

void ConnectionManager::advance_viewer_connect() {
  attempt_stage::Dialling* dialling = net_.attempt.dialling();
  if (dialling == nullptr) return;
  // Ending the stage drops its job, so a dial that finishes too late cannot replace a running
  // session or revive a cancelled attempt.
  if (net_.has_session() || !status_.connect_stage.active()) {
    net_.attempt.advance(attempt_event::DialEnded{});
    return;
  }
  if (!dialling->job.finished()) return;
  // Result and direct flag are read before DialEnded, which destroys the stage that dialling
  // points into.
  std::optional<DialResult> taken = dialling->job.take();
  const bool direct = dialling->direct;
  net_.attempt.advance(attempt_event::DialEnded{});
  DialResult result = taken ? std::move(*taken) : DialResult(Error(kDialThreadDied));

  if (!result.ok()) {
    const std::string error = result.error().text;
    log_line(format_text("{}：{}", {direct ? "直连不通" : "中继不通", error}));
    if (!direct) {
      // A failed relay first falls back to the saved answer, then to another resume request, and
      // only then ends the attempt. The direct branch below goes the other way, from the race to a
      // relay.
      if (retry_saved_answer()) return;
      // Within a resume window the host may not be back yet; only its own refusal is final.
      if (result.error().kind != ErrorKind::kAuthentication && ask_for_resume_again(format_text(kRelayFailed, {error}))) return;
      if (net_.attempt.dial_is_address) return fail_with(kLanFailed, error);
      net_.route.stage = result.error().kind == ErrorKind::kAuthentication ? kRouteRelayAuth : kRouteRelayDial;
      return fail_with(kRelayFailed, error);
    }
    if (net_.attempt.dial_is_address) return fail_with(kLanFailed, error);
    net_.route.stage = kRouteRelayAllocation;
    if (status_.connect_stage.active()) status_.connect_stage.text = kStageSwitchToRelay;
    if (net_.signal.pool) {
      net_.attempt.advance(attempt_event::RelayRequested{});
      // The relay is requested under the attempt's own id, since RelayGranted is taken only when
      // its session id equals request_id.
      submit(net_, RelayRequest{net_.attempt.request_id, net_.attempt.target_id});
    }
    return;
  }
  start_viewer_session(std::move(result).value());
}

// True while a terminal, a forward or a file transfer needs the faster repaint pace in
// viewer_session_upkeep.
bool session_tools_in_use(NetTask& net) {
  return net.tools.terminal_bridge || !net.tools.forwards.empty() ||
         net.facilities->file_transfer_hub().records().running();
}

// One poll pass over the running session. It returns a SessionEnd when the session is over and
// nothing while it goes on or when there is none; the teardown itself is done by
// end_viewer_session. Settings, first picture, statistics and tool messages are handled before the
// stop flag is looked at, so what arrived before the end still counts.
std::optional<SessionEnd> ConnectionManager::viewer_session_upkeep(RepaintHandle& repaint, bool ui_frame) {
  ViewerSessionSlot* viewer = net_.viewer();
  if (!viewer) return std::nullopt;
  send_video_request(*viewer, status_.video_settings);

  const uint64_t frames =
      viewer->session->shared()->frame.with([](RemoteFrame& remote) { return remote.frames_received; });
  // Tested before update_session_statistics receives the count, because frames == 0 in
  // session_info is what marks the first picture as not yet recorded.
  if (frames > 0 && status_.session_info && status_.session_info->frames == 0) {
    record_first_frame();
    net_.attempt.direct_approval_pending = false;
  }
  update_session_statistics(viewer->session->shared()->stats, frames, status_);
  handle_tool_messages(net_);

  const std::shared_ptr<ViewerShared>& shared = viewer->session->shared();
  if (shared->stop->load()) {
    const bool host_said_bye = shared->peer_ended.load();
    // Approval counts as open only for a dial by address with no picture yet and no permissions
    // from the host.
    const bool awaiting_approval = net_.attempt.direct_approval_pending && !viewer->session->peer_permissions();
    // The flag is true only for a lost channel in an attempt that has not resumed before; after a
    // Bye it is false.
    return SessionEnd{std::string(viewer_channel_end_reason(host_said_bye, awaiting_approval)),
                      !net_.attempt.resume_attempted && !host_said_bye};
  }
  if (frames > 0) {
    // Pictures, pointer reports, statistics and the session's end ask for their own frames; the
    // session's tools are moved along by the frames (the terminal's and the forwards' messages,
    // the transfer rows), so those run at the picture's pace while any is in use, whichever poll
    // finds one (a transfer the host offers starts without the window). Otherwise the window
    // keeps the idle pace of the main pages.
    if (session_tools_in_use(net_)) {
      repaint.request_repaint_after(kPictureRepaintMs);
    } else if (ui_frame) {
      repaint.request_repaint_after(kIdleRepaintMs);
    }
    return std::nullopt;
  }
  // Reached only while no picture has arrived. Each limit must be exceeded, so a wait of exactly
  // the limit goes on. Of the three endings only a direct connection made through a node sets the
  // flag, as its route may have failed where another could work.
  const int64_t waited = net_.now_ms() - viewer->started_at_ms;
  std::optional<SessionEnd> end;
  if (net_.attempt.dial_is_address) {
    if (waited > kAddressFirstFrameLimitMs) end = SessionEnd{std::string(kLanNoPicture), false};
  } else if (waited > kFirstFrameLimitMs) {
    end = viewer->direct ? SessionEnd{std::string(kDirectNoPicture), true} : SessionEnd{std::string(kRelayNoPicture), false};
  }
  if (end) {
    viewer->session->stop();
  } else if (ui_frame) {
    repaint.request_repaint_after(kPictureRepaintMs);
  }
  return end;
}

// Tears the session down and then either opens a resume window or clears the attempt. The file
// link is cleared before the session is retired, so the hub no longer holds the sender of a
// session that is going away.
void ConnectionManager::end_viewer_session(const SessionEnd& end) {
  // Worked out first, because session_info is reset below. It holds for a dial by address that
  // ended before any picture, which is shown as a failed connect and not as a toast.
  const bool show_as_failure = net_.attempt.dial_is_address && status_.session_info && status_.session_info->frames == 0;
  net_.facilities->capture_exclusion()->set_enabled(false);
  net_.facilities->file_transfer_hub().clear_link();
  if (ViewerSessionSlot* viewer = net_.viewer()) retire_viewer_session(std::move(viewer->session));
  net_.session = std::monostate{};
  net_.attempt.direct_approval_pending = false;
  // The session's tools end with it: the bridge is dropped and every forward releases its port.
  drop_viewer_tools();
  status_.session_info.reset();
  status_.connect_stage = ConnectStage{};
  net_.host_request.drop_wait();

  // When a resume window opens, the dial state and the attempt are kept, since the resume builds
  // on them; both are cleared only past this line.
  if (open_viewer_resume_window(end)) return;  // viewer_resume.cpp
  clear_dial_state(net_);
  reset_connect_attempt();
  if (show_as_failure) {
    // Set after the reset and before the failure call, which takes the route diagnostics with this
    // stage in them.
    net_.route.stage = kRouteLanApproval;
    fail_connect_attempt(end.reason);
  } else {
    toast(end.reason);
  }
}

void ConnectionManager::check_stage_timeout() {
  if (!status_.connect_stage.active()) return;
  // While the registration still carries this very request, the time limit does not apply; a
  // registration for another request gives no such delay.
  if (net_.signal.registration && net_.signal.registration->connect_pending && net_.signal.registration->request_id == net_.attempt.request_id) return;
  if (net_.now_ms() - status_.connect_stage.started_at_ms <= kStageLimitMs) return;
  // The replay starts the stage's time anew, so the direct race gets a full limit of its own after
  // a remembered relay used up the first.
  if (retry_saved_answer()) return;
  reset_connect_attempt();
  fail_connect_attempt(kConnectTimedOut);
}

}  // namespace jx
