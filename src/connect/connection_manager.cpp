/*
 * Carries the application's settings and the user's choices into `net_` and `status_`, and reads
 * back what the window shows. The setters mostly store values that later poll passes use. Dropping
 * a hosted request works through two marks: the stop flag ends its session, and `revoked` keeps a
 * resume window from following. The viewer calls look up the session slot each time, so they cope
 * with having none. These methods take no lock themselves; the caller holds the application lock.
 */
#include "connect/connection_manager.h"

#include <utility>

#include "connect/signal_state.h"
#include "connect/teardown.h"

namespace jx {

void ConnectionManager::configure(ConnectionSetup setup) {
  net_.host_environment = std::move(setup.host_environment);
  // An empty pointer keeps the facilities `net_` already has, while the other fields are
  // overwritten even by their defaults.
  if (setup.facilities) net_.facilities = std::move(setup.facilities);
  net_.signal.https = std::move(setup.https);
  net_.signal.program_stop = std::move(setup.program_stop);
  net_.signal.overlay_addresses = std::move(setup.overlay_addresses);
  net_.route = std::move(setup.route);
  net_.signal.local_ipv4 = std::move(setup.local_ipv4);
  net_.signal.nat_settings = std::move(setup.nat_settings);
  net_.signal.nat_probe = std::move(setup.nat_probe);
  net_.lan.first_data_port = setup.data_port;
}

const ConnectionStatus& ConnectionManager::status() const {
  // Turns a pointer into the host request into an owned optional. A null pointer gives nullopt,
  // which also clears the copy left by an earlier call.
  auto copy = [](const auto* shown) { return shown ? std::optional(*shown) : std::nullopt; };
  status_.pending_request = copy(net_.host_request.pending());
  status_.accepted_request = copy(net_.host_request.accepted());
  status_.host_wait = copy(net_.host_request.wait());
  return status_;
}

void ConnectionManager::set_identity(std::string own_id, std::string own_name) {
  own_id_ = std::move(own_id);
  own_name_ = std::move(own_name);
}

void ConnectionManager::set_recent_connections(std::vector<RecentConnection> recent) { recent_ = std::move(recent); }

void ConnectionManager::set_video_settings(const VideoRequest& settings) { status_.video_settings = settings; }

void ConnectionManager::select_video_settings(std::string key, const VideoRequest& settings) {
  status_.video_settings = settings;
  status_.video_settings_key = std::move(key);
}

void ConnectionManager::attach_repaint(std::shared_ptr<RepaintHandle> repaint) {
  if (!net_.signal.repaint) net_.signal.repaint = std::move(repaint);
}

void ConnectionManager::attach_poll_wake(std::function<void()> wake) { net_.wake_poll = std::move(wake); }

void ConnectionManager::stop_listeners() {
  net_.signal.registration.reset();
  net_.signal.pool.reset();
  net_.lan.data_listener.reset();
  net_.lan.discovery.reset();
  net_.lan.events.reset();
}

// The jx:: prefix reaches the free function; unqualified, the member of the same name would hide
// it.
uint32_t ConnectionManager::signal_latency_ms() const { return jx::signal_latency_ms(net_); }

void ConnectionManager::send_viewer_command(Control command) { jx::send_viewer_command(net_, std::move(command)); }

bool ConnectionManager::refresh_signal_latency() {
  // While offline the last latency stays in the status, and the false result tells the caller it
  // was not refreshed.
  if (status_.signal.online) status_.signal.latency_ms = signal_latency_ms();
  return status_.signal.online;
}

void ConnectionManager::clear_signal_chip(bool mark_offline) {
  status_.signal.error_text.clear();
  if (mark_offline) status_.signal.online = false;
}

void ConnectionManager::note_picture_shown(bool shown) {
  if (status_.session_info) status_.session_info->picture_shown = shown;
}

void ConnectionManager::close_connect_card() { status_.connect_stage = ConnectStage{}; }

void ConnectionManager::drop_host_wait() { net_.host_request.drop_wait(); }

void ConnectionManager::drop_accepted_request() {
  // The flag is raised whenever there is one, before the stage decides whether the request is only
  // marked or its dial state is cleared.
  if (const StopFlag* stop = net_.host_request.stop()) (*stop)->store(true);
  // A running session ends with its flag and opens no resume window; a wait ends here.
  if (AcceptedRequest* accepted = net_.host_request.accepted(); accepted && net_.host_request.at<host_stage::Serving>()) {
    accepted->revoked = true;
  } else if (net_.host_request.accepted()) {
    clear_dial_state(net_);
  }
}

void ConnectionManager::end_session_of_device(std::string_view device_id) {
  AcceptedRequest* accepted = net_.host_request.accepted();
  // Another device's request and session stay untouched.
  if (!accepted || accepted->device_id != device_id) return;
  accepted->revoked = true;
  (*net_.host_request.stop())->store(true);
  // Comes last because it also ends every request, after which `accepted` must not be used.
  // Without a host session the request just stays marked as revoked.
  if (hosting()) disconnect_session();
}

std::optional<RunningViewer> ConnectionManager::running_viewer() const {
  const ViewerSessionSlot* viewer = std::get_if<ViewerSessionSlot>(&net_.session);
  // The slot can be the active alternative while its session pointer is still empty, so both are
  // tested.
  if (viewer == nullptr || !viewer->session) return std::nullopt;
  return RunningViewer{viewer->started_at_ms, viewer->session->shared(), viewer->session->stream_handle(),
                       viewer->session->sender().sent_bytes(), viewer->session->sender().received_bytes()};
}

bool ConnectionManager::send_viewer_input(InputEvent event) {
  ViewerSessionSlot* viewer = net_.viewer();
  return viewer != nullptr && viewer->session && viewer->session->send_input(std::move(event));
}

TerminalOpenOutcome ConnectionManager::open_terminal_bridge() {
  ViewerSessionSlot* viewer = net_.viewer();
  // Without a session the call below still runs, with a null sender and no rights, and its outcome
  // tells the caller what happened.
  const TransportSender* sender = viewer && viewer->session ? &viewer->session->sender() : nullptr;
  std::optional<HostPermissions> rights;
  if (sender != nullptr) rights = viewer->session->peer_permissions();
  TerminalOpenOutcome outcome = open_remote_terminal(sender, rights, net_.tools.terminal_bridge, *net_.clock);
  // Any other outcome leaves the shown text and port alone. Port 0 stands for not yet known, so a
  // port from an earlier bridge is not used for this one.
  if (outcome.action == TerminalOpenOutcome::Action::kStarted) {
    status_.terminal_status = "正在等对端起终端…";
    status_.terminal_port = 0;
  }
  return outcome;
}

}  // namespace jx
