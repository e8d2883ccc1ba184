#include "connect/connection_manager.h"

#include <utility>

#include "connect/signal_state.h"
#include "connect/teardown.h"

namespace jx {

void ConnectionManager::configure(ConnectionSetup setup) {
  net_.host_environment = std::move(setup.host_environment);
  if (setup.facilities) net_.facilities = std::move(setup.facilities);
  net_.signal.https = std::move(setup.https);
  net_.signal.program_stop = std::move(setup.program_stop);
  net_.signal.overlay_addresses = std::move(setup.overlay_addresses);
  net_.route = std::move(setup.route);
}

void ConnectionManager::attach_repaint(std::shared_ptr<RepaintHandle> repaint) {
  if (!net_.signal.repaint) net_.signal.repaint = std::move(repaint);
}

void ConnectionManager::stop_listeners() {
  net_.signal.registration.reset();
  net_.signal.pool.reset();
  net_.lan.data_listener.reset();
  net_.lan.discovery.reset();
  net_.lan.events.reset();
}

uint32_t ConnectionManager::signal_latency_ms() const { return jx::signal_latency_ms(net_); }

void ConnectionManager::send_viewer_command(Control command) { jx::send_viewer_command(net_, std::move(command)); }

TerminalOpenOutcome ConnectionManager::open_terminal_bridge() {
  ViewerSessionSlot* viewer = net_.viewer();
  const TransportSender* sender = viewer && viewer->session ? &viewer->session->sender() : nullptr;
  std::optional<HostPermissions> rights;
  if (sender != nullptr) rights = viewer->session->peer_permissions();
  return open_remote_terminal(sender, rights, net_.tools.terminal_bridge);
}

}  // namespace jx
