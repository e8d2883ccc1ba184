#include "base/clock.h"
#include "signal/dial.h"
#include "signal/directory.h"
#include "signal/pool.h"

namespace jx {

RegistrationOutcome register_signal_pool(const SignalRegistrationInputs& inputs, const StopFlag& stop) {
  Result<SignalSelection> selection = normalize_signal_addresses(inputs.selection);
  if (!selection.ok()) return selection.error();

  // Only the automatic policy widens the node list: set up the directory, log a faulty source or
  // cache, and start its first fetch.
  std::shared_ptr<NodeDirectory> directory;
  if (inputs.automatic) directory = set_up_node_directory(inputs.data_dir, {inputs.https, inputs.program_stop, {}});

  const SignalSelection effective =
      effective_signal_nodes(selection.value(), directory.get(), default_clock().wall_seconds());
  NodeDialOptions options;
  options.probe_capable = inputs.relay_allowed;
  Result<SignalConnection> first = connect_first_signal_node(effective, inputs.hello, inputs.repaint, stop, options);
  if (!first.ok()) return first.error();

  SignalPoolSetup setup;
  setup.selection = std::move(selection).value();
  setup.hello = inputs.hello;
  setup.directory = std::move(directory);
  setup.repaint = inputs.repaint;
  setup.probe_capable = inputs.relay_allowed;
  auto pool = std::make_unique<SignalPool>(std::move(first).value(), std::move(setup));
  if (inputs.repaint) inputs.repaint->request_repaint_after(0);
  return RegistrationOutcome(std::move(pool));
}

}  // namespace jx
