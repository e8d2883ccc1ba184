/*
 * Runs the signal node program and keeps the port of each node, which `start` collects from the
 * "node" lines once the program reports "ready". Later calls send one command and wait for the
 * line that answers it, matched by node number.
 */
#include "support/signal_node.h"

#include <sstream>

namespace jx::testing {

Result<std::unique_ptr<SignalNodeProcess>> SignalNodeProcess::start(size_t nodes, std::vector<uint16_t> ports) {
  std::unique_ptr<SignalNodeProcess> process(new SignalNodeProcess());
  std::string port_list;
  // Ports {0, 5000} become "0,5000"; an empty list leaves the --ports option out.
  for (size_t k = 0; k < ports.size(); ++k) port_list += (k ? "," : "") + std::to_string(ports[k]);
  std::vector<std::string> args = {JX_TEST_SIGNAL_NODE_PATH, "--nodes", std::to_string(nodes)};
  if (!port_list.empty()) {
    args.push_back("--ports");
    args.push_back(port_list);
  }
  if (auto spawned = process->spawn(std::move(args)); !spawned.ok()) return spawned.error();
  // Failure lines end the wait too, so a failed start is reported at once with its own text
  // instead of after the full timeout.
  auto ready = process->wait_event(
      [](std::string_view line) { return line == "ready" || line.starts_with("codec-mismatch") || line.starts_with("error"); },
      0, kGenerousWaitMs);
  if (!ready || *ready != "ready") {
    return Error("the test signal node did not start: " + ready.value_or("no answer"));
  }
  for (const std::string& line : process->events(starts_with("node "))) {
    std::istringstream in(line);
    std::string word;
    size_t index = 0;
    std::string port_word;
    unsigned port = 0;
    in >> word >> index >> port_word >> port;
    // The index in the line decides the slot, so the lines may come in any order.
    if (process->ports_.size() <= index) process->ports_.resize(index + 1);
    process->ports_[index] = static_cast<uint16_t>(port);
  }
  if (process->ports_.size() != nodes) return Error("the test signal node listed the wrong number of nodes");
  return process;
}

std::string SignalNodeProcess::address(size_t node) const { return "127.0.0.1:" + std::to_string(port(node)); }

bool SignalNodeProcess::stop_node(size_t node) {
  return command_and_wait("stop " + std::to_string(node), starts_with("stopped " + std::to_string(node))).has_value();
}

bool SignalNodeProcess::restart_node(size_t node) {
  // The trailing space keeps "started 10 " from answering for node 1.
  return command_and_wait("start " + std::to_string(node), starts_with("started " + std::to_string(node) + " "))
      .has_value();
}

std::vector<std::string> SignalNodeProcess::registrations(size_t node) {
  const std::string prefix = "registrations " + std::to_string(node);
  // A node without registrations may answer with the bare prefix; otherwise a space must follow,
  // so node 1 does not take the list of node 10.
  auto line = command_and_wait("list " + std::to_string(node),
                               [&](std::string_view l) { return l == prefix || l.starts_with(prefix + " "); });
  std::vector<std::string> out;
  // No answer and an empty registry look the same to the caller.
  if (!line) return out;
  std::istringstream in(line->substr(prefix.size()));
  for (std::string id; in >> id;) out.push_back(id);
  return out;
}

}  // namespace jx::testing
