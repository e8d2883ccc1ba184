#include "connect/data_port.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "connect/data_listener.h"

namespace jx {

void open_data_port_and_probe_nat(NetTask& net) {
  if (net.lan.data_listener) return;
  auto listener = start_data_listener(kDefaultDataPort);
  if (!listener.ok()) {
    log_line(format_text(kDataPortFallbackLog, {listener.error().text}));
    listener = start_data_listener(0);
    if (!listener.ok()) {
      log_line(format_text(kDataPortUnavailableLog, {listener.error().text}));
      return;
    }
  }
  net.lan.data_port = listener->port;
  log_line(format_text(kDataPortReadyLog, {std::to_string(net.lan.data_port)}));
  net.lan.data_listener = std::move(listener).value();
  // The NAT probe ("jx-nat") is started here, once per process, when the signalling layer
  // provides it; `net.lan.nat_started` stays false until then.
}

}  // namespace jx
