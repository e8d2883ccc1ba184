/*
 * Runs the relay program and turns each call into a command line whose answer is picked out of the
 * relay's printed events. `start` hands out the object only after the relay has told its port.
 */
#include "support/relay_process.h"

#include <cstdlib>

namespace jx::testing {

Result<std::unique_ptr<RelayProcess>> RelayProcess::start(std::vector<std::string> args) {
  std::unique_ptr<RelayProcess> process(new RelayProcess());
  args.insert(args.begin(), JX_TEST_RELAY_PATH);
  args.push_back("--until-eof");
  if (auto spawned = process->spawn(std::move(args)); !spawned.ok()) return spawned.error();
  auto port = process->wait_event(starts_with("port "));
  if (!port) return Error("the test relay did not start");
  // Skips the five characters of "port ", so "port 40123" gives 40123.
  process->port_ = static_cast<uint16_t>(std::atoi(port->c_str() + 5));
  return process;
}

bool RelayProcess::cut(uint64_t pairing) {
  const std::string line = "cut " + std::to_string(pairing);
  // The answer repeats the command. Comparing whole lines keeps "cut 12" from answering "cut 1".
  return command_and_wait(line, [&](std::string_view l) { return l == line; }).has_value();
}

bool RelayProcess::cut_viewer(uint64_t pairing, int host_later_ms) {
  const std::string done = "cut-viewer " + std::to_string(pairing);
  // The delay is sent but is not part of the awaited answer.
  return command_and_wait(done + " " + std::to_string(host_later_ms), [&](std::string_view l) { return l == done; })
      .has_value();
}

std::optional<uint64_t> RelayProcess::wait_paired(size_t from, int timeout_ms) {
  auto line = wait_event(starts_with("paired "), from, timeout_ms);
  if (!line) return std::nullopt;
  return std::strtoull(line->c_str() + 7, nullptr, 10);
}

}  // namespace jx::testing
