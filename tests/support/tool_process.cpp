/*
 * Runs a program with pipes on its standard input and output and turns what it prints into a
 * growing list of lines. Commands are written to the pipe by the calling thread, while one reader
 * thread appends the output; the mutex guards the list and the end flag, and the condition
 * variable wakes waiters. Line indexes stay valid because lines are only appended, so a count
 * taken before a command marks where its answer may begin.
 */
#include "support/tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace jx::testing {
namespace {

constexpr int kExitWaitMs = 5'000;

}  // namespace

EventMatch starts_with(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view line) { return line.substr(0, prefix.size()) == prefix; };
}

Result<void> ToolProcess::spawn(std::vector<std::string> args) {
  // A tool that died must fail the test's checks, not end the test process on a write.
  ::signal(SIGPIPE, SIG_IGN);
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps these descriptors out of other programs. The child gets only the dup2
  // copies, so closing the parent's write end can bring it end of input.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return Error(std::string("pipe: ") + std::strerror(errno));
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  input_fd_ = to_child[1];
  output_fd_ = from_child[0];
  // posix_spawn returns the error number instead of setting errno. The descriptors are already
  // stored, so the destructor closes them, and pid -1 makes it skip the wait.
  if (rc != 0) {
    pid_ = -1;
    return Error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  reader_ = std::thread([this] { read_loop(); });
  return {};
}

ToolProcess::~ToolProcess() {
  if (input_fd_ >= 0) ::close(input_fd_);
  if (pid_ > 0) {
    bool exited = false;
    // Polls up to 500 times, 10 ms apart; with WNOHANG, waitpid returns 0 while the child still
    // runs.
    for (int waited = 0; waited < kExitWaitMs && !exited; waited += 10) {
      exited = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The join comes after the child's exit, which lets read() reach end of file. The descriptor is
  // closed last because the reader uses it until then.
  if (reader_.joinable()) reader_.join();
  if (output_fd_ >= 0) ::close(output_fd_);
}

void ToolProcess::read_loop() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A read can end inside a line: "ab\ncd" records "ab" and keeps "cd" for the next read to
    // complete.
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

void ToolProcess::command(std::string_view line) {
  std::string out(line);
  out += '\n';
  size_t done = 0;
  while (done < out.size()) {
    // A pipe may accept only part of the text, so the loop resumes at `done`. A failed write
    // returns silently and shows up only as a missing answer.
    const ssize_t n = ::write(input_fd_, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::optional<std::string> ToolProcess::command_and_wait(std::string_view line, const EventMatch& answer,
                                                               int timeout_ms) {
  // Counted before the write, so a quick answer is not missed and an older line cannot pass for
  // it.
  const size_t from = event_count();
  command(line);
  auto got = wait_event([&](std::string_view l) { return answer(l) || l.starts_with("error"); }, from, timeout_ms);
  if (!got || got->starts_with("error")) return std::nullopt;
  return got;
}

std::optional<std::string> ToolProcess::wait_event(const EventMatch& match, size_t from, int timeout_ms) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_wait_ms(timeout_ms));
  size_t next = from;
  for (;;) {
    // `match` runs with the mutex held, so it must not call back into events() or event_count().
    for (; next < lines_.size(); ++next) {
      if (match(lines_[next])) return lines_[next];
    }
    if (ended_) return std::nullopt;
    // On a timeout, lines that arrived meanwhile still get one more scan before giving up.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next == lines_.size()) return std::nullopt;
  }
}

std::vector<std::string> ToolProcess::events(const EventMatch& match, size_t from) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (size_t i = from; i < lines_.size(); ++i) {
    if (match(lines_[i])) out.push_back(lines_[i]);
  }
  return out;
}

size_t ToolProcess::event_count() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

}  // namespace jx::testing
