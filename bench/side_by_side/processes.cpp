/*
 * Starts and stops the benchmark's child processes and reads their CPU time and memory from /proc.
 * A child is forked with its own log and environment and inherits the CPU mask of the thread that
 * starts it, which is why callers open a PinnedScope first. X servers report their display number
 * through a pipe, other servers are awaited by connecting to their port. CPU use over a span is
 * the difference of two cpu_times() snapshots.
 */
#include "side_by_side/processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace jx::bench {

namespace {

cpu_set_t mask_of(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core : cores) CPU_SET(core, &set);
  return set;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// (name, user + system seconds) from one /proc stat file; the name sits in parentheses and may
// hold spaces, so the fields are counted from the last ')'.
std::optional<std::pair<std::string, double>> read_stat(const std::filesystem::path& path) {
  const std::string text = read_all(path);
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  // Skips the parenthesis and the space after it, so the first field read is number 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state (3), ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt, majflt,
  // cmajflt, utime (14), stime (15).
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::strtod(field.c_str(), nullptr);
  }
  // The kernel counts in clock ticks: at 100 a second, 250 user and 50 system ticks make 3
  // seconds.
  static const double kTicksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
  return std::make_pair(text.substr(open + 1, close - open - 1), ticks / kTicksPerSecond);
}

// "llvmpipe-3" and "llvmpipe-12" are one group; other names stay as they are.
std::string thread_group(const std::string& name) {
  // Walks back over trailing digits: "llvmpipe-12" is cut after the dash. A name without such
  // digits, or made of digits alone, is returned whole.
  size_t end = name.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
  if (end == name.size() || end == 0) return name;
  return name.substr(0, end) + "*";
}

}  // namespace

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

PinnedScope::PinnedScope(const std::vector<int>& cores) {
  // Pid 0 means the calling thread, so other threads keep their masks.
  sched_getaffinity(0, sizeof(old_), &old_);
  const cpu_set_t set = mask_of(cores);
  sched_setaffinity(0, sizeof(set), &set);
}

PinnedScope::~PinnedScope() { sched_setaffinity(0, sizeof(old_), &old_); }

void pin_this_thread(const std::vector<int>& cores) {
  const cpu_set_t set = mask_of(cores);
  sched_setaffinity(0, sizeof(set), &set);
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const std::filesystem::path& log, int pass_fd) {
  // putenv keeps the pointer it is given instead of copying, so the child needs writable strings
  // that live until execvp.
  std::vector<std::string> env_copy = environment;
  pid_ = fork();
  if (pid_ == 0) {
    // A process group of its own keeps the terminal's Ctrl-C from reaching the child directly.
    setpgid(0, 0);
    for (std::string& variable : env_copy) putenv(variable.data());
    // The copies made by dup2 do not carry the close-on-exec flag, so just descriptors 1 and 2
    // stay open in the program.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    // Cleared after the fork, hence in this child alone; the parent's descriptor keeps its flag.
    if (pass_fd >= 0) fcntl(pass_fd, F_SETFD, 0);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit leaves out the exit handlers and stdio buffers copied
    // from the parent.
    _exit(127);
  }
}

bool Child::running() {
  if (pid_ <= 0 || reaped_) return false;
  // A successful wait frees the pid for reuse, so reaped_ keeps the destructor from signalling a
  // stranger.
  if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

Child::~Child() {
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // SIGKILL cannot be caught or ignored, so the wait after it may block; it also leaves no zombie.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string start_x_server(std::optional<Child>& server, const std::string& program,
                           const std::vector<std::string>& extra, const std::filesystem::path& log) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-displayfd", std::to_string(fds[1])});
  server.emplace(argv, std::vector<std::string>{}, log, fds[1]);
  // With the parent's write end still open, read would never report end of file if the server
  // died.
  close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Non-blocking, so that the loop gets to check its deadline while the server is silent.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  while (std::chrono::steady_clock::now() < deadline) {
    char c = 0;
    const ssize_t got = read(fds[0], &c, 1);
    if (got == 1) {
      if (c == '\n') break;
      number.push_back(c);
    } else if (got == 0) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  close(fds[0]);
  // "99" and a newline give ":99". On failure the child stays in `server`, and its owner stops it.
  return number.empty() ? "" : ":" + number;
}

CpuTimes cpu_times(pid_t pid) {
  CpuTimes times;
  const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid);
  if (auto whole = read_stat(proc / "stat")) times.total_seconds = whole->second;
  std::error_code ec;
  // The error_code forms end the loop quietly when the process goes away during the walk.
  for (auto it = std::filesystem::directory_iterator(proc / "task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (auto thread = read_stat(it->path() / "stat")) times.by_thread[thread_group(thread->first)] += thread->second;
  }
  return times;
}

CpuTimes cpu_difference(const CpuTimes& before, const CpuTimes& after) {
  CpuTimes out;
  out.total_seconds = after.total_seconds - before.total_seconds;
  for (const auto& [name, seconds] : after.by_thread) {
    const auto old = before.by_thread.find(name);
    const double spent = seconds - (old == before.by_thread.end() ? 0.0 : old->second);
    // A group's sum can shrink when its threads exit between the snapshots: 5 s before and 4 s
    // after is left out rather than shown as -1. The process total still holds the time of exited
    // threads, so the groups may add up to less.
    if (spent > 0) out.by_thread[name] = spent;
  }
  return out;
}

double peak_rss_mib(pid_t pid) {
  std::istringstream lines(read_all(std::filesystem::path("/proc") / std::to_string(pid) / "status"));
  std::string line;
  while (std::getline(lines, line)) {
    // The kernel gives the value in KiB: 204800 becomes 200 MiB.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

bool wait_for_port(int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt takes a new socket, since one whose connect failed cannot portably be used
    // again.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace jx::bench
