#pragma once
// Processes of the side-by-side benchmark: started pinned to the pair's cores, stopped when
// their owner goes away, and read from /proc (CPU time per process and per thread, peak
// resident memory).

#include <sched.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace jx::bench {

// Milliseconds on the steady clock; the probe stamps drawing and reading with it.
double now_ms();

// Pins the calling thread to `cores` for the scope: processes it starts meanwhile inherit the
// mask. The old mask comes back at the end.
class PinnedScope {
 public:
  explicit PinnedScope(const std::vector<int>& cores);
  ~PinnedScope();
  PinnedScope(const PinnedScope&) = delete;
  PinnedScope& operator=(const PinnedScope&) = delete;

 private:
  cpu_set_t old_{};
};

// Pins the calling thread to `cores` for good.
void pin_this_thread(const std::vector<int>& cores);

// A child process: `argv[0]` looked up on PATH, `environment` (NAME=VALUE) added to ours,
// standard output and error appended to `log`. `pass_fd` stays open in the child (for
// -displayfd). Stopped with SIGTERM (SIGKILL after two seconds) when the object goes away.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
        const std::filesystem::path& log, int pass_fd = -1);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Starts an X server (Xvfb or Xvnc) with -displayfd and waits until it names its display;
// `extra` goes before -displayfd. Returns the display (":N") or "" when it did not come up.
std::string start_x_server(std::optional<Child>& server, const std::string& program,
                           const std::vector<std::string>& extra, const std::filesystem::path& log);

// CPU time of a process, whole and per thread group ("llvmpipe-3" counts as "llvmpipe-*").
struct CpuTimes {
  double total_seconds = 0;
  std::map<std::string, double> by_thread;
};
CpuTimes cpu_times(pid_t pid);
// `after` minus `before`, per group; groups only in `after` count whole.
CpuTimes cpu_difference(const CpuTimes& before, const CpuTimes& after);

// Peak resident memory (VmHWM) in MiB, 0 when the process is gone.
double peak_rss_mib(pid_t pid);

// True once a TCP connection to 127.0.0.1:`port` succeeds, within `timeout_ms`.
bool wait_for_port(int port, int timeout_ms);

}  // namespace jx::bench
