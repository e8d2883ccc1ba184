#pragma once
// Starting outside programs (the streaming host and client, the overlay-network and remote-
// desktop clients) as independent processes.
//
// The program runs with exactly the given arguments, never through a shell, in a session of
// its own, with standard input from /dev/null, the caller's standard output and error, no
// other descriptor of this process, an empty signal mask and default signal handling.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace jx {

struct LaunchSpec {
  std::string program;  // a path; a bare name is looked up in PATH
  std::vector<std::string> arguments;
  std::string working_directory;  // empty: the caller's
  // Standard input from a new pipe instead of /dev/null. This process holds the write end
  // (close-on-exec, never written) until the program has ended and been reaped, so the
  // program reads the end of its input once this process exits or dies.
  bool stdin_pipe = false;
};

class LaunchedProcess {
 public:
  virtual ~LaunchedProcess() = default;  // a process still running is left to run (and reaped later)
  virtual int64_t process_id() const = 0;
  // Whether the process has ended; never waits.
  virtual bool has_exited() = 0;
  // The exit status once ended normally: the code; ended by a signal: 128 + the signal.
  virtual std::optional<int> exit_code() = 0;
  // Waits at most `timeout_ms` for the end; true when it ended.
  virtual bool wait_for_exit(int timeout_ms) = 0;
  // Asks the process and every process of its group (the ones it started and did not move
  // elsewhere) to end (SIGTERM).
  virtual void terminate() = 0;
  // Ends the process and its group at once (SIGKILL); it is reaped by the next check or wait.
  virtual void kill() = 0;
};

// The reason of a start that failed because the program is not there.
inline constexpr std::string_view kProgramNotFound = "找不到这个程序，请先安装它";

// Fails with "启动 {} 失败：{}" (the program and the system's text; kProgramNotFound when the
// program is not there).
Result<std::unique_ptr<LaunchedProcess>> launch_process(const LaunchSpec& spec);

// Where a start of `name` would find the program: a name with a slash as it is, a bare name in
// the folders of PATH; only an executable file counts. None when there is none.
std::optional<std::filesystem::path> find_program(std::string_view name);

// One run whose standard output is collected; standard input and error are the null device.
struct CapturedRun {
  std::string output;            // at most the cap; the rest was read and dropped
  bool truncated = false;        // the program wrote more than the cap
  bool timed_out = false;        // the deadline passed: the program and its group were killed, it reaped
  std::optional<int> exit_code;  // as `LaunchedProcess::exit_code`; none when timed out
};

// Runs `spec` (its `stdin_pipe` ignored) to its end, collecting at most `max_output_bytes` of
// its standard output, for at most `timeout_ms` (then the program is killed and reaped). Blocks
// the calling thread. Fails only when the program cannot be started ("启动 {} 失败：{}").
Result<CapturedRun> run_captured(const LaunchSpec& spec, size_t max_output_bytes, int timeout_ms);

}  // namespace jx
