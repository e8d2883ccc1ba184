#pragma once
// A test tool (a program under tools/) run as a child process: commands go to its standard
// input one line each, the lines it prints are kept as events for the whole life of the
// process. Thread-safe. The signal node and relay harnesses build on it.

#include <sys/types.h>

#include <condition_variable>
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

class ToolProcess {
 public:
  ToolProcess() = default;
  // Ends standard input, waits for the exit (kills it after a few seconds).
  virtual ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Starts `args[0]` with `args`. Errors: the pipes or the start failed.
  Result<void> spawn(std::vector<std::string> args);

  // Writes one command line (the newline is added). Does not wait for its answer.
  void command(std::string_view line);
  // Writes a command and waits for its answer line; the answer, or nothing when "error ..." or
  // no answer came within `timeout_ms`.
  std::optional<std::string> command_and_wait(std::string_view line, const EventMatch& answer,
                                              int timeout_ms = kGenerousWaitMs);

  // The first event line at index `from` or later that `match` accepts, waiting up to
  // `timeout_ms` for it; nothing when it does not come (or the program ended).
  std::optional<std::string> wait_event(const EventMatch& match, size_t from = 0, int timeout_ms = kGenerousWaitMs);
  // Every line at index `from` or later that `match` accepts, as they are now.
  std::vector<std::string> events(const EventMatch& match, size_t from = 0) const;
  size_t event_count() const;
  pid_t pid() const { return pid_; }

 private:
  void read_loop();

  pid_t pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace jx::testing
