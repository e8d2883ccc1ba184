/*
 * Builds connections whose far end is a bare socket, so that tests can see the exact frames a
 * transport writes and decide when they are read. Raw bytes become frames either straight from a
 * socket or from the two logs that a forwarding thread fills under a mutex. Child programs are
 * driven through a pipe on their standard output, with unread text kept between calls. Waits
 * report a time-out as an empty or failed result, while broken set-up is reported as a test
 * failure.
 */
#include "net_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/send.h"
#include "net/transport_access.h"
#include "support/loopback.h"
#include "support/require.h"

extern char** environ;

namespace jx::testing {

TransportPair transport_pair(RouteTag tag) {
  SocketPair pair = require(loopback_socket_pair(), "loopback pair");
  Transport transport = require(open_transport(std::move(pair.dialled), tag, machine_clock()), "transport");
  return {std::move(transport), std::move(pair.accepted)};
}

// Bytes wrap at 256: a first byte of 0xFF is followed by 0x00.
Key32 patterned_key(uint8_t first) {
  Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

// A cipher must already be installed, as the pointer is followed unchecked. The slot's mutex keeps
// the reading apart from a send that is sealing.
uint64_t send_counter(const TransportSender& sender) {
  std::lock_guard lock(sender.cipher_slot().mutex);
  return sender.cipher_slot().cipher->send_counter();
}

StalledPair stalled_pair(const Key32& key, size_t fill) {
  SocketPair pair = require(loopback_socket_pair(), "loopback pair");
  // Set before the socket moves into the transport. With so little buffer the 1 MiB frame cannot
  // be written out until the far end reads.
  const int small = 4096;
  ::setsockopt(pair.dialled.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Result<Transport> opened = open_transport(std::move(pair.dialled), RouteTag::kLocal, machine_clock());
  EXPECT_TRUE(opened.ok());
  StalledPair stalled{std::move(opened).value(), std::move(pair.accepted), size_t{1} << 20};
  const TransportSender& sender = stalled.transport.sender();
  // The large frame goes out plain (no cipher yet) and is taken off the queue by "jx-send".
  EXPECT_TRUE(send_payload(sender, static_cast<uint8_t>(MessageKind::kQuery), Bytes(stalled.large_size)).ok());
  // Without this wait the large frame could still fill a queue place, and with `fill` equal to the
  // queue's capacity the last send below would find no room.
  EXPECT_TRUE(eventually([&] { return detail::TransportAccess::outgoing(sender).queued() == 0; }));
  // Installed only now, so the large frame uses no counter: the first Clipboard frame is sealed
  // under 0 and the next free counter is `fill`.
  install_session_cipher(stalled.transport.cipher_slot(), key, kRoleViewer);
  for (size_t i = 0; i < fill; ++i) EXPECT_TRUE(send_message(sender, ClipboardMsg{std::to_string(i)}).ok()) << i;
  return stalled;
}

namespace {

// The time limit covers all `size` bytes together, not each recv. False means a time-out, an error
// or the end of the stream; bytes already read are gone from the socket, so the caller cannot
// retry.
bool read_exact(int fd, uint8_t* out, size_t size, int timeout_ms) {
  size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (done < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Header and body each get the full `timeout_ms`, so a slow frame may take up to twice that.
std::optional<Frame> read_raw_frame(int fd, int timeout_ms) {
  uint8_t header[kFrameHeaderSize];
  if (!read_exact(fd, header, sizeof header, timeout_ms)) return std::nullopt;
  Frame frame;
  frame.kind = static_cast<MessageKind>(header[4]);
  // The length counts the kind byte, which is already read with the header. A 13-byte probe frame
  // carries length 9: one kind byte and 8 of body.
  frame.body.resize(get_u32_be(header) - 1);
  if (!read_exact(fd, frame.body.data(), frame.body.size(), timeout_ms)) return std::nullopt;
  return frame;
}

std::optional<Frame> next_message(Transport& transport, int timeout_ms) {
  auto received = transport.inbound().recv_for(std::chrono::milliseconds(timeout_ms));
  if (!received.ok()) return std::nullopt;
  return std::move(*received.value);
}

std::vector<std::string> startup_log_lines(const std::filesystem::path& local_app_data) {
  std::ifstream in(local_app_data / "澄岚远程" / "启动日志.txt");
  std::vector<std::string> lines;
  // A missing file fails the first getline, which leaves the list empty.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The listener is bound before the thread starts, so port() is valid at once and an early client
// waits in the backlog. The thread uses `this`, so the object must stay in place until its
// destructor has joined it.
TapProxy::TapProxy(const SocketAddress& target) {
  auto listener = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0));
  EXPECT_TRUE(listener.ok());
  port_ = listener->local_address().port();
  auto shared_listener = std::make_shared<TcpListener>(std::move(listener).value());
  thread_ = spawn_thread("tap-proxy", [this, shared_listener, target] {
    auto client = shared_listener->accept(10'000);
    if (!client.ok()) return;
    auto server = connect_tcp(target, 3000);
    if (!server.ok()) return;
    pollfd fds[2] = {{client->fd(), POLLIN, 0}, {server->fd(), POLLIN, 0}};
    Bytes buffer(65536);
    while (!stop_.load()) {
      // The short poll lets an idle proxy notice `stop_` within about 50 ms.
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
        // When either side ends, both connections are shut down; one direction does not outlive
        // the other.
        if (n <= 0) {
          shutdown_socket(client->fd());
          shutdown_socket(server->fd());
          return;
        }
        {
          // Recorded before it is forwarded: once a receiver has the bytes, the log already holds
          // them. Index 0 is the client, so its bytes go to `up_`.
          std::lock_guard lock(mutex_);
          Bytes& log = i == 0 ? up_ : down_;
          log.insert(log.end(), buffer.begin(), buffer.begin() + n);
        }
        send_all(fds[1 - i].fd, ByteView(buffer.data(), static_cast<size_t>(n)));
      }
    }
  }).value();
}

TapProxy::~TapProxy() {
  stop_.store(true);
  thread_.join();
}

Bytes TapProxy::client_to_server() const {
  std::lock_guard lock(mutex_);
  return up_;
}

Bytes TapProxy::server_to_client() const {
  std::lock_guard lock(mutex_);
  return down_;
}

// The recording must end on a frame boundary. Left-over bytes fail the test, though the whole
// frames are still returned.
std::vector<Frame> cut_frames(ByteView stream) {
  FrameCutter cutter;
  cutter.feed(stream);
  std::vector<Frame> frames;
  Frame frame;
  while (cutter.next(frame) == FrameCutter::Step::kFrame) frames.push_back(frame);
  EXPECT_EQ(cutter.buffered(), 0u);
  return frames;
}

TestPeer::TestPeer(const std::vector<std::string>& args, std::string program) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on its standard
  // output lacks the flag and stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  std::vector<std::string> all = {std::move(program)};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once `all` is complete, since growing it would move the strings.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  out_fd_ = pipe_fds[0];
  if (rc != 0) {
    // Keeps the destructor from signalling a process that never started.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << all[0] << ": " << std::strerror(rc);
  }
}

TestPeer::~TestPeer() {
  // A child already reaped by wait_exit must not be signalled, because the kernel may have given
  // its id to another process.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Text after the newline stays in `pending_` for the next call: a read of "a\nb\n" returns "a" now
// and "b" later without touching the pipe. A last line without a newline is never returned.
std::optional<std::string> TestPeer::read_line(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

// Lines that do not match are dropped, so expect them in the order they are printed. The time
// limit starts anew for each line.
std::optional<std::string> TestPeer::expect_line_with_prefix(const std::string& prefix, int timeout_ms) {
  while (auto line = read_line(timeout_ms)) {
    if (line->rfind(prefix, 0) == 0) return line;
  }
  return std::nullopt;
}

// Uses up the line, so call it once per child and keep the number. Gives 0 when no line came.
uint16_t TestPeer::port() {
  auto line = expect_line_with_prefix("port ");
  EXPECT_TRUE(line.has_value()) << "the test peer printed no port";
  return line ? static_cast<uint16_t>(std::stoi(line->substr(5))) : 0;
}

// Checks every 10 ms, and at least once even with a limit of 0. A child killed by a signal gives
// -1, the same as a time-out.
int TestPeer::wait_exit(int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace jx::testing
