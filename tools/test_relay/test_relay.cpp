// jx_test_relay: a relay for the tests, on 127.0.0.1 only.
//
//   jx_test_relay (--grant-key KEY | --permissive) [--waiting N] [--refuse TEXT] [--silent]
//                 [--close-after-auth] [--until-eof]
//       Prints "port N" and "auth S viewer|host" per client; answers every admitted client
//       "waiting" N times (default 1), pairs two clients that present the same pairing number and
//       token from opposite sides (a waiting client that hung up meanwhile gives its place to the
//       newcomer), answers both "paired" (printing "paired S") and splices their byte streams.
//       Admission: with --grant-key only a token the signal node granted for that pairing number
//       (grant_token.h, the key shared with the node) is admitted; others get ok false "未登记的
//       中继授权" ("refused S"). --permissive admits any token. --refuse answers every client with
//       a refusal, --silent never answers, --close-after-auth hangs up after RelayAuthReq.
//       A connection whose first frame is a relay probe (kind 19) is answered by the probe mode
//       and closed ("probe").
//       Exits after 60 s without a new client and without a spliced pair, or with --until-eof at
//       the end of standard input (every spliced pair is then cut).
//
// Standard input, one command a line (each answers "ok" or its own event):
//   cut S              closes both sides of the pair spliced for pairing number S now ("cut S")
//   cut-viewer S MS    closes the viewer side now and the host side MS later ("cut-viewer S")
//   probe echo|other|short|delay MS
//                      how a probe is answered: the same frame, a frame with other bytes, only
//                      its first 12 bytes, or the same frame after MS milliseconds

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "grant_token.h"
#include "net/socket.h"
#include "proto/frame.h"
#include "proto/messages.h"

namespace jx {
namespace {

constexpr int kIdleLimitMs = 60'000;
constexpr int kAcceptSliceMs = 200;
constexpr std::string_view kUnregisteredGrant = "未登记的中继授权";

enum class ProbeMode { kEcho, kOther, kShort, kDelay };

struct Options {
  int waiting = 1;
  std::optional<std::string> refuse;
  std::optional<std::string> grant_key;
  bool permissive = false;
  bool silent = false;
  bool close_after_auth = false;
  bool until_eof = false;
};

std::mutex g_out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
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

// One spliced pair. A cut shuts a side down; the splice then ends and shuts the other side
// down too, unless `keep_host` says the host side goes later.
struct Pair {
  uint64_t pairing = 0;
  std::shared_ptr<Socket> viewer;
  std::shared_ptr<Socket> host;
  std::atomic<bool> keep_host{false};
  std::atomic<bool> done{false};
};

// Copies bytes both ways until either side ends, then shuts both down (the host side stays
// when a delayed cut owns it).
void splice(Pair& pair) {
  const int viewer_fd = pair.viewer->fd();
  const int host_fd = pair.host->fd();
  pollfd fds[2] = {{viewer_fd, POLLIN, 0}, {host_fd, POLLIN, 0}};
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
  shutdown_socket(viewer_fd);
  if (!pair.keep_host.load()) shutdown_socket(host_fd);
  pair.done = true;
}

struct Waiting {
  Socket socket;
  bool viewer = false;
};

// Whether the client behind `fd` has hung up (it gave up waiting for its peer).
bool hung_up(int fd) {
  pollfd entry{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  if (entry.revents & (POLLHUP | POLLRDHUP | POLLERR)) return true;
  uint8_t byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

class Relay {
 public:
  explicit Relay(Options options) : options_(std::move(options)) {}

  int run() {
    auto listener = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0));
    if (!listener.ok()) return 2;
    say("port " + std::to_string(listener->local_address().port()));
    std::thread commands([this] { read_commands(); });
    commands.detach();  // blocked in a read of standard input; ends with the process
    auto last_activity = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      auto accepted = listener->accept(kAcceptSliceMs);
      if (!accepted.ok()) {
        if (!options_.until_eof && !has_live_pair() &&
            std::chrono::steady_clock::now() - last_activity > std::chrono::milliseconds(kIdleLimitMs)) {
          break;
        }
        continue;
      }
      last_activity = std::chrono::steady_clock::now();
      auto client = std::make_shared<Socket>(std::move(accepted).value());
      workers_.push_back(spawn_thread("relay-client", [this, client] { serve(std::move(*client)); }).value());
    }
    cut_all();
    return 0;
  }

 private:
  bool admitted(const RelayAuthReq& request) const {
    if (options_.permissive) return true;
    return options_.grant_key && request.relay_token == grant_token(*options_.grant_key, request.session_id);
  }

  void answer_probe(Socket& client, const Frame& frame) {
    ProbeMode mode;
    int delay_ms;
    {
      std::lock_guard lock(mutex_);
      mode = probe_mode_;
      delay_ms = probe_delay_ms_;
    }
    Bytes reply = build_frame(frame.kind, frame.body);
    if (mode == ProbeMode::kOther && !reply.empty()) reply.back() ^= 0x5A;
    if (mode == ProbeMode::kShort && reply.size() > 12) reply.resize(12);
    if (mode == ProbeMode::kDelay) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    send_all(client.fd(), reply);
    say("probe");
  }

  void serve(Socket client) {
    auto request_frame = read_frame(client.fd());
    if (request_frame && request_frame->kind == MessageKind::kRelayProbe) {
      answer_probe(client, *request_frame);
      return;
    }
    if (!request_frame || request_frame->kind != MessageKind::kRelayAuth) return;
    auto request = parse_relay_auth_req(request_frame->body);
    if (!request.ok()) return;
    say("auth " + std::to_string(request->session_id) + " " + (request->viewer ? "viewer" : "host"));
    if (options_.close_after_auth) return;  // `client` goes out of scope: hang up
    if (options_.silent) {
      uint8_t byte;
      while (::recv(client.fd(), &byte, 1, 0) > 0) {
      }
      return;
    }
    if (options_.refuse) {
      send_reply(client.fd(), false, *options_.refuse, false);
      return;
    }
    if (!admitted(*request)) {
      send_reply(client.fd(), false, std::string(kUnregisteredGrant), false);
      say("refused " + std::to_string(request->session_id));
      return;
    }
    for (int i = 0; i < options_.waiting; ++i) {
      send_reply(client.fd(), true, "", true);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::shared_ptr<Pair> pair;
    {
      std::lock_guard lock(mutex_);
      auto key = std::make_pair(request->session_id, request->relay_token);
      auto other = pending_.find(key);
      // A waiter that hung up is no peer: the newcomer waits in its place.
      if (other == pending_.end() || other->second.viewer == request->viewer || hung_up(other->second.socket.fd())) {
        pending_[key] = Waiting{std::move(client), request->viewer};
        return;
      }
      pair = std::make_shared<Pair>();
      pair->pairing = request->session_id;
      auto first = std::make_shared<Socket>(std::move(other->second.socket));
      auto second = std::make_shared<Socket>(std::move(client));
      pair->viewer = request->viewer ? second : first;
      pair->host = request->viewer ? first : second;
      pending_.erase(other);
      pairs_[pair->pairing] = pair;
    }
    send_reply(pair->host->fd(), true, "", false);
    send_reply(pair->viewer->fd(), true, "", false);
    say("paired " + std::to_string(pair->pairing));
    splice(*pair);
  }

  bool has_live_pair() {
    std::lock_guard lock(mutex_);
    for (const auto& [pairing, pair] : pairs_) {
      if (!pair->done) return true;
    }
    return false;
  }

  std::shared_ptr<Pair> find_pair(uint64_t pairing) {
    std::lock_guard lock(mutex_);
    auto it = pairs_.find(pairing);
    return it == pairs_.end() ? nullptr : it->second;
  }

  void cut_all() {
    std::lock_guard lock(mutex_);
    for (auto& [pairing, pair] : pairs_) {
      pair->keep_host = false;
      shutdown_socket(pair->viewer->fd());
      shutdown_socket(pair->host->fd());
    }
    for (auto& [key, waiting] : pending_) shutdown_socket(waiting.socket.fd());
  }

  void read_commands() {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string verb;
      in >> verb;
      if (verb == "cut" || verb == "cut-viewer") {
        uint64_t pairing = 0;
        int later_ms = 0;
        in >> pairing >> later_ms;
        auto pair = find_pair(pairing);
        if (!pair) {
          say("error no pair " + std::to_string(pairing));
          continue;
        }
        if (verb == "cut") {
          shutdown_socket(pair->viewer->fd());
          shutdown_socket(pair->host->fd());
        } else {
          pair->keep_host = true;
          shutdown_socket(pair->viewer->fd());
          cutters_.push_back(spawn_thread("relay-cut", [pair, later_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(later_ms));
            shutdown_socket(pair->host->fd());
          }).value());
        }
        say(verb + " " + std::to_string(pairing));
      } else if (verb == "probe") {
        std::string mode;
        int delay_ms = 0;
        in >> mode >> delay_ms;
        std::lock_guard lock(mutex_);
        if (mode == "echo") probe_mode_ = ProbeMode::kEcho;
        else if (mode == "other") probe_mode_ = ProbeMode::kOther;
        else if (mode == "short") probe_mode_ = ProbeMode::kShort;
        else if (mode == "delay") probe_mode_ = ProbeMode::kDelay, probe_delay_ms_ = delay_ms;
        else {
          say("error probe mode");
          continue;
        }
        say("ok");
      } else if (!verb.empty()) {
        say("error unknown command");
      }
    }
    if (options_.until_eof) stop_ = true;
  }

  Options options_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::pair<uint64_t, std::string>, Waiting> pending_;
  std::map<uint64_t, std::shared_ptr<Pair>> pairs_;
  ProbeMode probe_mode_ = ProbeMode::kEcho;
  int probe_delay_ms_ = 0;
  std::vector<JoinHandle> workers_;
  std::vector<JoinHandle> cutters_;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--waiting") options.waiting = std::atoi(value().c_str());
    else if (arg == "--refuse") options.refuse = value();
    else if (arg == "--grant-key") options.grant_key = value();
    else if (arg == "--permissive") options.permissive = true;
    else if (arg == "--silent") options.silent = true;
    else if (arg == "--close-after-auth") options.close_after_auth = true;
    else if (arg == "--until-eof") options.until_eof = true;
    else return std::nullopt;
  }
  if (!options.permissive && !options.grant_key && !options.refuse && !options.silent && !options.close_after_auth) {
    return std::nullopt;
  }
  return options;
}

}  // namespace
}  // namespace jx

int main(int argc, char** argv) {
  auto options = jx::parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: jx_test_relay (--grant-key KEY | --permissive) [--waiting N] [--refuse TEXT] [--silent] "
                 "[--close-after-auth] [--until-eof]\n");
    return 1;
  }
  // Never destroyed: threads holding silent clients may still run when the process ends. Held
  // by a static so that it stays reachable, and the leak checker does not count it as lost.
  static jx::Relay* relay = new jx::Relay(*options);
  return relay->run();
}
