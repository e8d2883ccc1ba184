#include "connect/data_port.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "connect/data_listener.h"
#include "signal/nat_probe.h"

namespace jx {

void open_data_port_and_probe_nat(NetTask& net) {
  if (net.lan.data_listener) return;
  auto listener = start_data_listener(net.lan.first_data_port.value_or(kDefaultDataPort), *net.clock, net.wake_poll);
  if (!listener.ok()) {
    log_line(format_text(kDataPortFallbackLog, {listener.error().text}));
    listener = start_data_listener(0, *net.clock, net.wake_poll);
    if (!listener.ok()) {
      log_line(format_text(kDataPortUnavailableLog, {listener.error().text}));
      return;
    }
  }
  net.lan.data_port = listener->port;
  log_line(format_text(kDataPortReadyLog, {std::to_string(net.lan.data_port)}));
  net.lan.data_listener = std::move(listener).value();
  // Asked once here only to start the first background refresh of the tailnet addresses, so that
  // the first candidate reply can already offer them.
  if (net.signal.overlay_addresses) (void)net.signal.overlay_addresses();
  if (net.signal.nat_started || !net.signal.nat_probe) return;
  // Once per process: a failure to start the thread is not retried.
  net.signal.nat_started = true;
  auto [sender, receiver] = make_channel<NatEvent>();
  net.signal.nat_results = std::move(receiver);
  (void)net.signal.nat_probe(std::move(sender), net.lan.data_port, net.signal.nat_settings, net.signal.program_stop,
                             *net.clock);
}

}  // namespace jx
