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

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "support/eventually.h"

namespace jx::testing {

using EventMatch = std::function<bool(std::string_view line)>;

// Lines that begin with `prefix`.
EventMatch starts_with(std::string prefix);

class SignalNodeProcess {
 public:
  // Starts `nodes` nodes; `ports[k]` (when given and not 0) is node k's fixed port. Waits for
  // "ready". Errors: the program cannot start, fails its codec check or a listener cannot bind.
  static Result<std::unique_ptr<SignalNodeProcess>> start(size_t nodes, std::vector<uint16_t> ports = {});
  // Ends standard input, waits for the exit (kills it after a few seconds).
  ~SignalNodeProcess();
  SignalNodeProcess(const SignalNodeProcess&) = delete;
  SignalNodeProcess& operator=(const SignalNodeProcess&) = delete;

  size_t node_count() const { return ports_.size(); }
  uint16_t port(size_t node) const { return ports_.at(node); }
  // "127.0.0.1:PORT" of node `node`.
  std::string address(size_t node) const;

  // Writes one command line (the newline is added). Does not wait for its answer.
  void command(std::string_view line);
  // Writes a command and waits for its answer line ("ok" or the command's own event); the
  // answer, or nothing when "error ..." or no answer came within `timeout_ms`.
  std::optional<std::string> command_and_wait(std::string_view line, const EventMatch& answer,
                                              int timeout_ms = kGenerousWaitMs);

  // The first event line at index `from` or later that `match` accepts, waiting up to
  // `timeout_ms` for it; nothing when it does not come (or the program ended).
  std::optional<std::string> wait_event(const EventMatch& match, size_t from = 0, int timeout_ms = kGenerousWaitMs);
  // Every line at index `from` or later that `match` accepts, as they are now.
  std::vector<std::string> events(const EventMatch& match, size_t from = 0) const;
  size_t event_count() const;

  // Closes node `node`'s listener and connections (its registry empties) / listens again on the
  // same port. Each waits for the program's answer; false when none came.
  bool stop_node(size_t node);
  bool restart_node(size_t node);
  // The registered device IDs of node `node` ("ID" or "ID:probe"), as the node lists them.
  std::vector<std::string> registrations(size_t node);

 private:
  SignalNodeProcess() = default;
  void read_loop();

  pid_t pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  std::vector<uint16_t> ports_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace jx::testing
