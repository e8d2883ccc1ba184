#pragma once
// The test signal node program (tools/test_signal_node) as a child process: N nodes on
// 127.0.0.1, driven by command lines, observed through the event lines it prints. The line
// protocol is documented at the top of tools/test_signal_node/test_signal_node.cpp.
//
//   auto nodes = SignalNodeProcess::start(2);          // two nodes on free ports
//   ASSERT_TRUE(nodes.ok());
//   (*nodes)->command("hello 1 refuse 维护中");
//   SignalSelection s{{(*nodes)->address(0)}, false};
//   ... register against it ...
//   auto line = (*nodes)->wait_event(starts_with("registered 0 "));
//
// Events are kept for the whole life of the process; `wait_event` looks at the lines from
// index `from` on (`event_count()` before an action makes a good `from`). Thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "support/tool_process.h"

namespace jx::testing {

class SignalNodeProcess : public ToolProcess {
 public:
  // Starts `nodes` nodes; `ports[k]` (when given and not 0) is node k's fixed port. Waits for
  // "ready". Errors: the program cannot start, fails its codec check or a listener cannot bind.
  static Result<std::unique_ptr<SignalNodeProcess>> start(size_t nodes, std::vector<uint16_t> ports = {});

  size_t node_count() const { return ports_.size(); }
  uint16_t port(size_t node) const { return ports_.at(node); }
  // "127.0.0.1:PORT" of node `node`.
  std::string address(size_t node) const;

  // Closes node `node`'s listener and connections (its registry empties) / listens again on the
  // same port. Each waits for the program's answer; false when none came.
  bool stop_node(size_t node);
  bool restart_node(size_t node);
  // The registered device IDs of node `node` ("ID" or "ID:probe"), as the node lists them.
  std::vector<std::string> registrations(size_t node);

 private:
  SignalNodeProcess() = default;

  std::vector<uint16_t> ports_;
};

}  // namespace jx::testing
