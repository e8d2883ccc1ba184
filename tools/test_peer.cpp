// jx_test_peer: a stand-alone peer for the two-process tests. Listens on 127.0.0.1 only.
//
//   jx_test_peer host --password PW [--accept-any] [--greet] [--relay ADDR --session N --token T]
//       Listens, prints "port N", takes one connection (with --relay: joins pairing N at the
//       relay ADDR as the host side with token T instead, printing "paired"), expects Auth, installs the host cipher
//       from PW and the Auth's session number, answers AuthAck, then echoes every message back
//       under its kind (sealed kinds sealed) and prints "recv K" for each, until Bye (answered
//       with Bye) or the connection ends. --accept-any accepts any password proof; --greet sends
//       one sealed Clipboard "greeting" right after AuthAck.
//   jx_test_peer viewer --connect ADDR --password PW --session N
//       Connects, installs the viewer cipher, sends Auth, waits for AuthAck, prints "ready", then
//       echoes like the host.
// Exits when its work is done, or after 60 s of idleness.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "crypto/derive.h"
#include "crypto/seal.h"
#include "net/relay_pairing.h"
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
  std::string relay;
  std::string token;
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

Result<Transport> host_transport(const Options& options) {
  if (!options.relay.empty()) {
    auto paired = pair_via_relay(options.relay, options.session, options.token, false, 20, machine_clock());
    if (paired.ok()) say("paired");
    return paired;
  }
  auto listener = listen_loopback();
  if (!listener.ok()) return listener.error();
  auto socket = listener->accept(kIdleLimitMs);
  if (!socket.ok()) return socket.error();
  return open_transport(std::move(socket).value(), RouteTag::kLocal, machine_clock());
}

int run_host(const Options& options) {
  auto transport = host_transport(options);
  if (!transport.ok()) {
    say("error " + transport.error().text);
    return 4;
  }
  auto auth_frame = wait_for(*transport, MessageKind::kAuth, 10'000);
  if (!auth_frame) return 5;
  auto auth = parse_auth(auth_frame->body);
  if (!auth.ok()) return 6;
  const bool accepted = options.accept_any || auth->digest == derive_auth_digest(options.password, auth->session_id);
  AuthAck ack{accepted, accepted ? "" : "密码不正确", 1920, 1080, kCodecH264};
  if (accepted) install_session_cipher(transport->cipher_slot(), derive_session_key(options.password, auth->session_id), kRoleHost);
  if (!send_message(transport->sender(), ack).ok()) return 7;
  say(accepted ? "accepted" : "refused");
  if (!accepted) {
    // The refusal must reach the viewer before the connection ends: let "jx-send" write it and
    // leave the closing to the viewer.
    for (int i = 0; i < 100 && transport->sender().queued_frames() > 0; ++i) usleep(10'000);
    wait_for(*transport, MessageKind::kBye, 10'000);
    return 0;
  }
  if (options.greet) (void)send_message(transport->sender(), ClipboardMsg{"greeting"});
  return echo_loop(*transport);
}

int run_viewer(const Options& options) {
  auto addresses = resolve_host_port(options.connect);
  if (!addresses.ok()) return 2;
  auto socket = connect_any(*addresses, options.connect, 5000);
  if (!socket.ok()) return 3;
  auto transport = open_transport(std::move(socket).value(), RouteTag::kLocal, machine_clock());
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
    else if (arg == "--relay") options.relay = value();
    else if (arg == "--token") options.token = value();
    else return std::nullopt;
  }
  return options;
}

}  // namespace
}  // namespace jx

int main(int argc, char** argv) {
  auto options = jx::parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: jx_test_peer host|viewer [options]\n");
    return 1;
  }
  if (options->mode == "host") return jx::run_host(*options);
  if (options->mode == "viewer") return jx::run_viewer(*options);
  std::fprintf(stderr, "unknown mode %s\n", options->mode.c_str());
  return 1;
}
