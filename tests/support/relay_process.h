#pragma once
// The test relay program (tools/test_relay) as a child process on 127.0.0.1, driven by command
// lines, observed through the event lines it prints ("auth S viewer", "paired S", "probe", ...).
// Its options and commands are documented at the top of tools/test_relay/test_relay.cpp.
//
//   auto relay = RelayProcess::start({"--grant-key", "k"});
//   nodes.command("relay 0 " + (*relay)->address());
//   nodes.command("relaykey 0 k");
//   ...
//   (*relay)->cut(session);

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "support/tool_process.h"

namespace jx::testing {

class RelayProcess : public ToolProcess {
 public:
  // Starts the relay with `args` (plus --until-eof) and waits for its port.
  static Result<std::unique_ptr<RelayProcess>> start(std::vector<std::string> args);

  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Cuts both sides of the pair spliced for `pairing` now; false when there is none.
  bool cut(uint64_t pairing);
  // Cuts the viewer side now and the host side `host_later_ms` later.
  bool cut_viewer(uint64_t pairing, int host_later_ms);
  // The pairing number of the latest "paired" event at index `from` or later, waiting for it.
  std::optional<uint64_t> wait_paired(size_t from = 0, int timeout_ms = kGenerousWaitMs);

 private:
  RelayProcess() = default;
  uint16_t port_ = 0;
};

}  // namespace jx::testing
