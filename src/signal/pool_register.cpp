/*
 * Turns a configured node selection into a running pool in one straight sequence: normalise, widen
 * through the directory if automatic, dial, then wrap the first link. A failed normalisation or
 * dial returns before any pool exists. The dial and the pool get the same clock and the same
 * dial-thread count.
 */
#include "base/clock.h"
#include "signal/dial.h"
#include "signal/directory.h"
#include "signal/pool.h"
#include "signal/relay_probe.h"

namespace jx {

RegistrationOutcome register_signal_pool(const SignalRegistrationInputs& inputs, const StopFlag& stop) {
  Result<SignalSelection> selection = normalize_signal_addresses(inputs.selection);
  if (!selection.ok()) return selection.error();

  // A faulty source or cache is logged by the set-up; the registration then goes on without it.
  std::shared_ptr<NodeDirectory> directory;
  if (inputs.automatic) {
    NodeDirectoryOptions directory_options = inputs.directory_options;
    directory_options.clock = inputs.clock;
    directory = set_up_node_directory(inputs.data_dir, std::move(directory_options));
  }

  const SignalSelection effective =
      effective_signal_nodes(selection.value(), directory.get(), inputs.clock->wall_seconds());
  NodeDialOptions options;
  options.probe_capable = inputs.relay_allowed;
  options.clock = inputs.clock;
  options.dial_threads = inputs.dial_threads;
  // Set before the dial, so the runner is in place by the time a link can receive a probe offer.
  if (options.probe_capable) install_relay_probe_runner();
  Result<SignalConnection> first = connect_first_signal_node(effective, inputs.hello, inputs.repaint, stop, options);
  if (!first.ok()) return first.error();

  SignalPoolSetup setup;
  // The pool gets the normalised selection, not `effective`, which serves only this first dial;
  // the directory goes along with it.
  setup.selection = std::move(selection).value();
  setup.hello = inputs.hello;
  setup.directory = std::move(directory);
  setup.repaint = inputs.repaint;
  setup.probe_capable = inputs.relay_allowed;
  setup.clock = inputs.clock;
  setup.dial_threads = inputs.dial_threads;
  auto pool = std::make_unique<SignalPool>(std::move(first).value(), std::move(setup));
  if (inputs.repaint) inputs.repaint->request_repaint_after(0);
  return RegistrationOutcome(std::move(pool));
}

}  // namespace jx
