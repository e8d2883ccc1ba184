// jx_test_peer: a stand-alone peer for the two-process tests. Listens on 127.0.0.1 only.
//
//   jx_test_peer host --password PW [--accept-any] [--greet]
//       Listens, prints "port N", takes one connection, expects Auth, installs the host cipher
//       from PW and the Auth's session number, answers AuthAck, then echoes every message back
//       under its kind (sealed kinds sealed) and prints "recv K" for each, until Bye (answered
//       with Bye) or the connection ends. --accept-any accepts any password proof; --greet sends
//       one sealed Clipboard "greeting" right after AuthAck.
//   jx_test_peer viewer --connect ADDR --password PW --session N
//       Connects, installs the viewer cipher, sends Auth, waits for AuthAck, prints "ready", then
//       echoes like the host.
//   jx_test_peer relay [--waiting N] [--refuse TEXT] [--silent] [--close-after-auth]
//       A relay: prints "port N" and "auth S viewer|host" per client; answers every client
//       "waiting" N times (default 1), pairs two clients that present the same session number
//       and token from opposite sides, answers both "paired" and splices their byte streams. --refuse answers every client with a
//       refusal, --silent never answers, --close-after-auth hangs up after RelayAuthReq.
// Exits when its work is done, or after 60 s of idleness.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "crypto/derive.h"
#include "crypto/seal.h"
#include "net/send.h"
#include "net/socket.h"
#include "net/transport.h"
#include "proto/frame.h"
#include "proto/messages.h"

namespace jx {
namespace {

constexpr int kIdleLimitMs = 60'000;

struct Options {
  std::string mode;
  std::string password;
  std::string connect;
  uint64_t session = 0;
  bool accept_any = false;
  bool greet = false;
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

// Echoes every delivered message back under its kind until Bye or the end of the connection.
int echo_loop(Transport& transport) {
  for (int idle_ms = 0; idle_ms < kIdleLimitMs;) {
    auto received = transport.inbound().recv_for(std::chrono::milliseconds(100));
    if (received.status == RecvStatus::kDisconnected) return 0;
    if (!received.ok()) {
      idle_ms += 100;
      continue;
    }
    idle_ms = 0;
    const Frame& frame = *received.value;
    const auto kind = static_cast<uint8_t>(frame.kind);
    say("recv " + std::to_string(kind));
    Status sent = frame.kind == MessageKind::kSunshineStream
                      ? send_stream_packet(transport.sender(), frame.body)
                      : send_payload(transport.sender(), kind, frame.body);
    if (!sent.ok()) say("send error " + sent.error().text);
    if (frame.kind == MessageKind::kBye) {
      // Let "jx-send" write the answer before the process ends.
      for (int i = 0; i < 100 && transport.sender().queued_frames() > 0; ++i) usleep(10'000);
      return 0;
    }
  }
  return 0;
}

std::optional<Frame> wait_for(Transport& transport, MessageKind kind, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    auto received = transport.inbound().recv_for(std::chrono::milliseconds(50));
    if (received.status == RecvStatus::kDisconnected) return std::nullopt;
    if (received.ok() && received.value->kind == kind) return std::move(*received.value);
  }
  return std::nullopt;
}

int run_host(const Options& options) {
  auto listener = listen_loopback();
  if (!listener.ok()) return 2;
  auto socket = listener->accept(kIdleLimitMs);
  if (!socket.ok()) return 3;
  auto transport = open_transport(std::move(socket).value(), RouteTag::kLocal);
  if (!transport.ok()) return 4;
  auto auth_frame = wait_for(*transport, MessageKind::kAuth, 10'000);
  if (!auth_frame) return 5;
  auto auth = parse_auth(auth_frame->body);
  if (!auth.ok()) return 6;
  const bool accepted = options.accept_any || auth->digest == derive_auth_digest(options.password, auth->session_id);
  AuthAck ack{accepted, accepted ? "" : "密码不正确", 1920, 1080, kCodecH264};
  if (accepted) install_session_cipher(transport->cipher_slot(), derive_session_key(options.password, auth->session_id), kRoleHost);
  if (!send_message(transport->sender(), ack).ok()) return 7;
  say(accepted ? "accepted" : "refused");
  if (!accepted) return 0;
  if (options.greet) (void)send_message(transport->sender(), ClipboardMsg{"greeting"});
  return echo_loop(*transport);
}

int run_viewer(const Options& options) {
  auto addresses = resolve_host_port(options.connect);
  if (!addresses.ok()) return 2;
  auto socket = connect_any(*addresses, options.connect, 5000);
  if (!socket.ok()) return 3;
  auto transport = open_transport(std::move(socket).value(), RouteTag::kLocal);
  if (!transport.ok()) return 4;
  install_session_cipher(transport->cipher_slot(), derive_session_key(options.password, options.session), kRoleViewer);
  Auth auth;
  auth.session_id = options.session;
  auth.digest = derive_auth_digest(options.password, options.session);
  auth.device_name = "test-peer";
  if (!send_message(transport->sender(), auth).ok()) return 5;
  auto ack_frame = wait_for(*transport, MessageKind::kAuthAck, 10'000);
  if (!ack_frame) return 6;
  auto ack = parse_auth_ack(ack_frame->body);
  if (!ack.ok() || !ack->accepted) return 7;
  say("ready");
  return echo_loop(*transport);
}

// ---- relay ---------------------------------------------------------------------------------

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
  if (argc < 2) return std::nullopt;
  Options options;
  options.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--password") options.password = value();
    else if (arg == "--connect") options.connect = value();
    else if (arg == "--session") options.session = std::strtoull(value().c_str(), nullptr, 10);
    else if (arg == "--accept-any") options.accept_any = true;
    else if (arg == "--greet") options.greet = true;
    else if (arg == "--waiting") options.waiting = std::atoi(value().c_str());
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
    std::fprintf(stderr, "usage: jx_test_peer host|viewer|relay [options]\n");
    return 1;
  }
  if (options->mode == "host") return jx::run_host(*options);
  if (options->mode == "viewer") return jx::run_viewer(*options);
  if (options->mode == "relay") return jx::run_relay(*options);
  std::fprintf(stderr, "unknown mode %s\n", options->mode.c_str());
  return 1;
}
