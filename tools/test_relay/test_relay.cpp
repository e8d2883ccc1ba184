// jx_test_relay: a relay for the tests, on 127.0.0.1 only.
//
//   jx_test_relay [--waiting N] [--refuse TEXT] [--silent] [--close-after-auth]
//       Prints "port N" and "auth S viewer|host" per client; answers every client "waiting" N
//       times (default 1), pairs two clients that present the same session number and token
//       from opposite sides, answers both "paired" (printing "paired S") and splices their byte
//       streams. --refuse answers every client with a refusal, --silent never answers,
//       --close-after-auth hangs up after RelayAuthReq. A connection whose first frame is a relay
//       probe (kind 19) gets that frame echoed and is closed ("probe").
// Exits after 60 s without a new client.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"
#include "net/socket.h"
#include "proto/frame.h"
#include "proto/messages.h"

namespace jx {
namespace {

constexpr int kIdleLimitMs = 60'000;

struct Options {
  int waiting = 1;
  std::optional<std::string> refuse;
  bool silent = false;
  bool close_after_auth = false;
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

Result<TcpListener> listen_loopback() {
  auto listener = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0));
  if (listener.ok()) say("port " + std::to_string(listener->local_address().port()));
  return listener;
}


bool read_exact(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<Frame> read_frame(int fd) {
  uint8_t header[kFrameHeaderSize];
  if (!read_exact(fd, header, sizeof header)) return std::nullopt;
  const uint32_t length = get_u32_be(header);
  if (length == 0 || length > 4096 || !is_valid_kind(header[4])) return std::nullopt;
  Frame frame;
  frame.kind = static_cast<MessageKind>(header[4]);
  frame.body.resize(length - 1);
  if (!read_exact(fd, frame.body.data(), frame.body.size())) return std::nullopt;
  return frame;
}

bool send_reply(int fd, bool ok, const std::string& text, bool waiting) {
  return send_all(fd, build_frame(MessageKind::kRelayAuth, relay_auth_reply_to_bytes({ok, text, waiting})));
}

// Copies bytes both ways until either side ends, then shuts both down.
void splice(Socket a, Socket b) {
  pollfd fds[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    if (::poll(fds, 2, kIdleLimitMs) <= 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      if (n <= 0 || !send_all(fds[1 - i].fd, ByteView(buffer.data(), static_cast<size_t>(n)))) done = true;
    }
    if (done) break;
  }
  shutdown_socket(a.fd());
  shutdown_socket(b.fd());
}

struct Waiting {
  Socket socket;
  bool viewer = false;
};

int run_relay(const Options& options) {
  auto listener = listen_loopback();
  if (!listener.ok()) return 2;
  std::mutex mutex;
  std::map<std::pair<uint64_t, std::string>, Waiting> pending;
  std::vector<JoinHandle> threads;
  for (;;) {
    auto accepted = listener->accept(kIdleLimitMs);
    if (!accepted.ok()) break;
    Socket client = std::move(accepted).value();
    auto request_frame = read_frame(client.fd());
    if (request_frame && request_frame->kind == MessageKind::kRelayProbe) {
      // A relay probe: the frame goes back unchanged and the connection ends.
      send_all(client.fd(), build_frame(request_frame->kind, request_frame->body));
      say("probe");
      continue;
    }
    if (!request_frame || request_frame->kind != MessageKind::kRelayAuth) continue;
    auto request = parse_relay_auth_req(request_frame->body);
    if (!request.ok()) continue;
    say("auth " + std::to_string(request->session_id) + " " + (request->viewer ? "viewer" : "host"));
    if (options.close_after_auth) continue;  // `client` goes out of scope: hang up
    if (options.silent) {
      threads.push_back(spawn_thread("relay-hold", [s = std::make_shared<Socket>(std::move(client))] {
        uint8_t byte;
        while (::recv(s->fd(), &byte, 1, 0) > 0) {
        }
      }));
      continue;
    }
    if (options.refuse) {
      send_reply(client.fd(), false, *options.refuse, false);
      continue;
    }
    for (int i = 0; i < options.waiting; ++i) {
      send_reply(client.fd(), true, "", true);
      usleep(30'000);
    }
    std::lock_guard lock(mutex);
    auto key = std::make_pair(request->session_id, request->relay_token);
    auto other = pending.find(key);
    if (other == pending.end() || other->second.viewer == request->viewer) {
      pending[key] = Waiting{std::move(client), request->viewer};
      continue;
    }
    Socket peer = std::move(other->second.socket);
    pending.erase(other);
    send_reply(peer.fd(), true, "", false);
    send_reply(client.fd(), true, "", false);
    say("paired " + std::to_string(request->session_id));
    auto a = std::make_shared<Socket>(std::move(peer));
    auto b = std::make_shared<Socket>(std::move(client));
    threads.push_back(spawn_thread("relay-splice", [a, b] { splice(std::move(*a), std::move(*b)); }));
  }
  return 0;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--waiting") options.waiting = std::atoi(value().c_str());
    else if (arg == "--refuse") options.refuse = value();
    else if (arg == "--silent") options.silent = true;
    else if (arg == "--close-after-auth") options.close_after_auth = true;
    else return std::nullopt;
  }
  return options;
}

}  // namespace
}  // namespace jx

int main(int argc, char** argv) {
  auto options = jx::parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: jx_test_relay [--waiting N] [--refuse TEXT] [--silent] [--close-after-auth]\n");
    return 1;
  }
  return jx::run_relay(*options);
}
