#include "support/signal_node.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

extern char** environ;

namespace jx::testing {
namespace {

constexpr int kStartWaitMs = 15'000;
constexpr int kExitWaitMs = 5'000;

}  // namespace

EventMatch starts_with(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view line) { return line.substr(0, prefix.size()) == prefix; };
}

Result<std::unique_ptr<SignalNodeProcess>> SignalNodeProcess::start(size_t nodes, std::vector<uint16_t> ports) {
  // A node that died must fail the test's checks, not end the test process on a write.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<SignalNodeProcess> process(new SignalNodeProcess());
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return Error(std::string("pipe: ") + std::strerror(errno));
  }
  std::string port_list;
  for (size_t k = 0; k < ports.size(); ++k) port_list += (k ? "," : "") + std::to_string(ports[k]);
  std::vector<std::string> args = {JX_TEST_SIGNAL_NODE_PATH, "--nodes", std::to_string(nodes)};
  if (!port_list.empty()) {
    args.push_back("--ports");
    args.push_back(port_list);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  const int rc = posix_spawn(&process->pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  process->input_fd_ = to_child[1];
  process->output_fd_ = from_child[0];
  if (rc != 0) {
    process->pid_ = -1;
    return Error(std::string("cannot start the test signal node: ") + std::strerror(rc));
  }
  process->reader_ = std::thread([raw = process.get()] { raw->read_loop(); });

  auto ready = process->wait_event(
      [](std::string_view line) { return line == "ready" || line.starts_with("codec-mismatch") || line.starts_with("error"); },
      0, kStartWaitMs);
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
    if (process->ports_.size() <= index) process->ports_.resize(index + 1);
    process->ports_[index] = static_cast<uint16_t>(port);
  }
  if (process->ports_.size() != nodes) return Error("the test signal node listed the wrong number of nodes");
  return process;
}

SignalNodeProcess::~SignalNodeProcess() {
  if (input_fd_ >= 0) ::close(input_fd_);
  if (pid_ > 0) {
    bool exited = false;
    for (int waited = 0; waited < kExitWaitMs && !exited; waited += 10) {
      exited = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (reader_.joinable()) reader_.join();
  if (output_fd_ >= 0) ::close(output_fd_);
}

void SignalNodeProcess::read_loop() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    std::lock_guard lock(mutex_);
    for (size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      lines_.push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::string SignalNodeProcess::address(size_t node) const { return "127.0.0.1:" + std::to_string(port(node)); }

void SignalNodeProcess::command(std::string_view line) {
  std::string out(line);
  out += '\n';
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(input_fd_, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::optional<std::string> SignalNodeProcess::command_and_wait(std::string_view line, const EventMatch& answer,
                                                               int timeout_ms) {
  const size_t from = event_count();
  command(line);
  auto got = wait_event([&](std::string_view l) { return answer(l) || l.starts_with("error"); }, from, timeout_ms);
  if (!got || got->starts_with("error")) return std::nullopt;
  return got;
}

std::optional<std::string> SignalNodeProcess::wait_event(const EventMatch& match, size_t from, int timeout_ms) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t next = from;
  for (;;) {
    for (; next < lines_.size(); ++next) {
      if (match(lines_[next])) return lines_[next];
    }
    if (ended_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next == lines_.size()) return std::nullopt;
  }
}

std::vector<std::string> SignalNodeProcess::events(const EventMatch& match, size_t from) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (size_t i = from; i < lines_.size(); ++i) {
    if (match(lines_[i])) out.push_back(lines_[i]);
  }
  return out;
}

size_t SignalNodeProcess::event_count() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

bool SignalNodeProcess::stop_node(size_t node) {
  return command_and_wait("stop " + std::to_string(node), starts_with("stopped " + std::to_string(node))).has_value();
}

bool SignalNodeProcess::restart_node(size_t node) {
  return command_and_wait("start " + std::to_string(node), starts_with("started " + std::to_string(node) + " "))
      .has_value();
}

std::vector<std::string> SignalNodeProcess::registrations(size_t node) {
  const std::string prefix = "registrations " + std::to_string(node);
  auto line = command_and_wait("list " + std::to_string(node),
                               [&](std::string_view l) { return l == prefix || l.starts_with(prefix + " "); });
  std::vector<std::string> out;
  if (!line) return out;
  std::istringstream in(line->substr(prefix.size()));
  for (std::string id; in >> id;) out.push_back(id);
  return out;
}

}  // namespace jx::testing
