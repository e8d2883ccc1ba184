#include "account_gateway_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/eventually.h"

extern char** environ;

namespace jx::testing {

Result<std::unique_ptr<AccountGateway>> AccountGateway::start() {
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<AccountGateway> gateway(new AccountGateway());
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    return Error(std::string("pipe: ") + std::strerror(errno));
  }
  std::string program = JX_TEST_ACCOUNT_GATEWAY_PATH;
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  const int rc = posix_spawn(&gateway->pid_, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  gateway->input_fd_ = to_child[1];
  gateway->output_fd_ = from_child[0];
  if (rc != 0) {
    gateway->pid_ = -1;
    return Error(std::string("cannot start the test gateway: ") + std::strerror(rc));
  }
  gateway->reader_ = std::thread([raw = gateway.get()] { raw->read_loop(); });
  std::optional<std::string> ready = gateway->wait_line("ready ", 0, kGenerousWaitMs);
  if (!ready) return Error("the test gateway did not start");
  gateway->port_ = static_cast<uint16_t>(std::stoi(ready->substr(6)));
  return gateway;
}

AccountGateway::~AccountGateway() {
  if (input_fd_ >= 0) ::close(input_fd_);
  if (pid_ > 0 && !eventually([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5'000)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (output_fd_ >= 0) ::close(output_fd_);
}

void AccountGateway::read_loop() {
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

std::optional<std::string> AccountGateway::wait_line(std::string_view prefix, size_t from, int timeout_ms) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (size_t next = from;;) {
    for (; next < lines_.size(); ++next) {
      if (lines_[next].starts_with(prefix)) return lines_[next];
    }
    if (ended_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next == lines_.size()) return std::nullopt;
  }
}

bool AccountGateway::command(std::string_view line) {
  const size_t from = line_count();
  std::string out(line);
  out += '\n';
  if (::write(input_fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return false;
  bool ok = false;
  const bool answered = eventually([&] {
    std::lock_guard lock(mutex_);
    for (size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i] == "ok" || lines_[i].starts_with("error")) {
        ok = lines_[i] == "ok";
        return true;
      }
    }
    return ended_;
  });
  return answered && ok;
}

std::vector<std::string> AccountGateway::requests(std::string_view part) {
  // A request's line is printed before it is answered; the answer to "sync" comes after it.
  (void)command("sync");
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const std::string& line : lines_) {
    if (line.starts_with("request ") && line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

size_t AccountGateway::line_count() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

bool AccountGateway::wait_request(std::string_view part, size_t from) {
  return eventually([&] {
    std::lock_guard lock(mutex_);
    for (size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].starts_with("request ") && lines_[i].find(part) != std::string::npos) return true;
    }
    return false;
  });
}

std::vector<AccountEvent> run_request_events(const AccountWorkerEnv& env, std::string_view origin,
                                             AccountRequest request, StopFlag cancel) {
  auto [tx, rx] = make_channel<AccountEvent>(0);
  account_request_thread(env, std::string(origin), request, std::move(tx), std::move(cancel));
  std::vector<AccountEvent> out;
  for (Received<AccountEvent> got = rx.try_recv(); got.ok(); got = rx.try_recv()) out.push_back(std::move(*got.value));
  return out;
}

std::string describe(const AccountEvent& event) {
  struct Visitor {
    std::string operator()(const LoginPrompt& p) const { return "prompt " + p.user_code; }
    std::string operator()(const account_event::LoggedIn& l) const { return std::string("in ") + (l.stored ? "1" : "0"); }
    std::string operator()(const DeviceList& d) const { return "devices " + d.account + " " + std::to_string(d.devices.size()); }
    std::string operator()(const TailscaleList& t) const {
      return std::string("tailnet ") + (t.configured ? "1 " : "0 ") + std::to_string(t.devices.size());
    }
    std::string operator()(const account_event::Finished& f) const { return f.error ? "finished: " + *f.error : "finished"; }
  };
  return std::visit(Visitor{}, event);
}

std::vector<std::string> describe(const std::vector<AccountEvent>& events) {
  std::vector<std::string> out;
  for (const AccountEvent& e : events) out.push_back(describe(e));
  return out;
}

}  // namespace jx::testing
