// jx_test_signal_node: signal nodes for the tests, on 127.0.0.1 only. One process serves N
// nodes, each with its own listener and registry, from one thread.
//
//   jx_test_signal_node [--nodes N] [--ports P1,P2,...]
//       N nodes (default 1); port 0, or a missing entry, picks a free port. Exits at the end of
//       standard input, or with status 3 when the node's own codec check fails at start.
//
// What a node does:
//   Hello (kind 1)       registers the device (the marker "\0jxwp-relay-probe-v1" after the
//                        fields is noted as probe=1) and answers HelloAck accepted with
//                        observed_addr "127.0.0.1", unless the hello mode says otherwise. A new
//                        Hello of a registered ID replaces the older registration.
//   Query (4)            QueryAck: online = the ID is registered on this node.
//   Connect (6)          Incoming to the registered target (requester ID from the requester's
//                        Hello, name, platform and password as sent); else AnswerBack refusal
//                        "对方不在线".
//   Answer (8)           AnswerBack to the requester of that session, with the node's candidates.
//   DataPortQuery (15)   forwarded to the device named by its text; the device's DataPortAck goes
//                        back to the oldest asker of that text.
//   Heartbeat (3)        nothing, or the same frame back while the heartbeat mode is echo.
//   RelayRequest (11, the pinned form read first), PinnedRelayRequest (32), resume (34)
//                        a RelayGrant to the requester and (for_host) to the registered target:
//                        the pinned relay when not empty, else the node's relay ("relay K").
//                        For 34 `detail` is "resume-v1:" plus 64 hex digits whose first 16 are
//                        the pairing number of the resumed session (the session number with its
//                        top bit flipped), which the grant's token is made for. Without a relay
//                        the grant is refused "无可用中继".
//
// Standard output, one event a line ("#C" is a connection number, unique in the process; "t="
// monotonic milliseconds since the start of the program):
//   node K port P | ready | accept K #C t=MS | closed K #C | frame K #C KIND LEN
//   hello K #C ID probe=0|1 | registered K #C ID | refused K #C ID | held K #C ID
//   query K #C ID online=0|1 | connect K #C SESSION TARGET delivered=0|1
//   answer K #C SESSION accepted=0|1 | dpq K #C TEXT forwarded=0|1 | dpack K #C TEXT
//   registrations K [ID[:probe]]... | stopped K | started K port P | sent K #C KIND | ok | error TEXT
//   relay K #C KIND SESSION TARGET pinned=ADDR granted=0|1 | host-grant K #C SESSION
//   probe-report K #C SESSION [LABEL:RTT_MS]...
// Texts from clients are printed escaped, cut at 256 characters.
//
// Standard input, one command a line (K: node index from 0; TARGET: a device ID or #C; HEX: a
// body in hexadecimal, "-" for empty). Each command that changes nothing visible answers "ok".
//   hello K accept|refuse [REASON]|hold|ignore|heartbeat-first
//        how the next Hello is answered: refuse with an optional reason; hold until "release";
//        ignore never answers; heartbeat-first sends a Heartbeat and then the HelloAck.
//   release K accept|refuse [REASON]    answers every held Hello of node K
//   observed K ADDR|-                   observed_addr of the HelloAck ("-": absent)
//   query K normal|other-first|silent   other-first: a QueryAck for "000000000" goes first
//   silent K on|off                     on: no answer to anything at all
//   heartbeat K echo|quiet              echo: every Heartbeat is sent back as it came
//   dpq K forward|drop                  drop: DataPortQuery is neither forwarded nor answered
//   candidates K ADDR,ADDR...|-         the candidates of every AnswerBack (kind 0)
//   after-ack K KIND HEX | after-ack K clear   frames sent right after an accepting HelloAck
//   send K TARGET KIND HEX              any frame (kinds 1-34)
//   close K TARGET                      closes that connection
//   list K                              prints "registrations K ..."
//   stop K | start K                    closes the listener and every connection (registry
//                                       emptied) / listens again on the same port
//   relay K ADDR|-                      the relay a grant names when none is pinned
//   grant K normal|refuse|other ADDR|host-drop|host-refuse|host-delay MS|ignore-resume
//                                       refuse: not granted ("无可用中继"); other: grants ADDR
//                                       whatever was pinned; host-drop: only the requester gets
//                                       a grant; host-refuse: the host's copy says not granted;
//                                       host-delay: the host's copy goes MS later;
//                                       ignore-resume: kind 34 gets no answer
//   relaykey K KEY|-                    grants carry the token the test relay started with
//                                       --grant-key KEY admits for that pairing number
//                                       (tools/test_relay/grant_token.h); "-": "tok-S"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/peer_text.h"
#include "base/text.h"
#include "net/socket.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "../test_relay/grant_token.h"

namespace jx {
namespace {

constexpr std::string_view kPeerOffline = "对方不在线";
constexpr std::string_view kDecoyDeviceId = "000000000";
constexpr int kPollMs = 20;

const auto kStart = std::chrono::steady_clock::now();

int64_t elapsed_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kStart).count();
}

void say(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

std::string shown(std::string_view text) {
  std::string out = escape_peer_text(text);
  for (char& c : out) {
    if (c == ' ') c = '_';
  }
  return out.empty() ? "-" : out;
}

enum class HelloMode { kAccept, kRefuse, kHold, kIgnore, kHeartbeatFirst };
enum class QueryMode { kNormal, kOtherFirst, kSilent };
enum class GrantMode { kNormal, kRefuse, kOther, kHostDrop, kHostRefuse, kHostDelay, kIgnoreResume };
constexpr std::string_view kNoRelay = "无可用中继";

struct Connection {
  int id = 0;
  Socket socket;
  FrameCutter cutter;
  std::optional<Hello> hello;  // set once registered
  bool probe = false;
};

struct AfterAckFrame {
  uint8_t kind = 0;
  Bytes body;
};

struct Node {
  size_t index = 0;
  uint16_t port = 0;
  std::optional<TcpListener> listener;
  std::map<int, Connection> connections;
  std::map<std::string, int> registry;  // device ID -> connection
  HelloMode hello_mode = HelloMode::kAccept;
  std::string refuse_reason;
  std::vector<int> held;
  QueryMode query_mode = QueryMode::kNormal;
  bool silent = false;
  bool echo_heartbeats = false;
  bool drop_data_port_query = false;
  std::optional<std::string> observed = "127.0.0.1";
  std::vector<AnswerCandidate> candidates;
  std::vector<AfterAckFrame> after_ack;
  std::map<uint64_t, int> requesters;                  // session -> requesting connection
  std::string relay;                                   // relay named when none is pinned
  GrantMode grant_mode = GrantMode::kNormal;
  std::string other_relay;
  int64_t host_delay_ms = 0;
  std::optional<std::string> relay_key;                // shared with the test relay
  struct Delayed {
    int64_t due_ms = 0;
    std::string target;
    RelayGrant grant;
  };
  std::vector<Delayed> delayed_grants;                 // host copies sent later
  std::deque<std::pair<std::string, int>> askers;      // data-port query text -> asking connection
};

int g_next_connection = 1;

std::string tag(const Node& node, int connection) {
  return std::to_string(node.index) + " #" + std::to_string(connection);
}

bool send_frame(Node& node, int connection, uint8_t kind, ByteView body) {
  auto it = node.connections.find(connection);
  if (it == node.connections.end()) return false;
  return send_all(it->second.socket.fd(), build_frame(kind, body));
}

template <typename M>
bool send_body(Node& node, int connection, MessageKind kind, const M& body_bytes) {
  return send_frame(node, connection, static_cast<uint8_t>(kind), body_bytes);
}

void drop_connection(Node& node, int connection) {
  auto it = node.connections.find(connection);
  if (it == node.connections.end()) return;
  if (it->second.hello) {
    auto reg = node.registry.find(it->second.hello->device_id);
    if (reg != node.registry.end() && reg->second == connection) node.registry.erase(reg);
  }
  std::erase(node.held, connection);
  node.connections.erase(it);
  say("closed " + tag(node, connection));
}

void answer_hello(Node& node, int connection, bool accept, const std::string& reason) {
  auto it = node.connections.find(connection);
  if (it == node.connections.end() || !it->second.hello) return;
  const std::string id = it->second.hello->device_id;
  HelloAck ack;
  ack.accepted = accept;
  ack.reason = accept ? "" : reason;
  ack.ack_number = static_cast<uint64_t>(connection);
  ack.observed_addr = accept ? node.observed : std::nullopt;
  if (!accept) {
    it->second.hello.reset();
    send_body(node, connection, MessageKind::kHelloAck, hello_ack_to_bytes(ack));
    say("refused " + tag(node, connection) + " " + shown(id));
    return;
  }
  auto old = node.registry.find(id);
  if (old != node.registry.end() && old->second != connection) {
    // The newer registration of the same ID wins; the older connection stays open but unnamed.
    auto older = node.connections.find(old->second);
    if (older != node.connections.end()) older->second.hello.reset();
  }
  node.registry[id] = connection;
  send_body(node, connection, MessageKind::kHelloAck, hello_ack_to_bytes(ack));
  for (const AfterAckFrame& frame : node.after_ack) send_frame(node, connection, frame.kind, frame.body);
  say("registered " + tag(node, connection) + " " + shown(id));
}

void on_hello(Node& node, Connection& conn, ByteView body) {
  auto hello = parse_hello(body);
  if (!hello.ok()) {
    say("error hello " + shown(hello.error().text));
    return;
  }
  const size_t plain = hello_to_bytes(*hello).size();
  conn.probe = body.size() == plain + kRelayProbeMarker.size() &&
               std::string_view(reinterpret_cast<const char*>(body.data()) + plain, kRelayProbeMarker.size()) ==
                   kRelayProbeMarker;
  conn.hello = *hello;
  say("hello " + tag(node, conn.id) + " " + shown(hello->device_id) + " probe=" + (conn.probe ? "1" : "0"));
  if (node.silent) return;
  switch (node.hello_mode) {
    case HelloMode::kAccept:
      answer_hello(node, conn.id, true, "");
      break;
    case HelloMode::kRefuse:
      answer_hello(node, conn.id, false, node.refuse_reason);
      break;
    case HelloMode::kHold:
      node.held.push_back(conn.id);
      say("held " + tag(node, conn.id) + " " + shown(hello->device_id));
      break;
    case HelloMode::kIgnore:
      break;
    case HelloMode::kHeartbeatFirst:
      send_frame(node, conn.id, static_cast<uint8_t>(MessageKind::kHeartbeat), {});
      answer_hello(node, conn.id, true, "");
      break;
  }
}

void on_query(Node& node, Connection& conn, ByteView body) {
  auto query = parse_query(body);
  if (!query.ok()) return;
  const bool online = node.registry.contains(query->device_id);
  say("query " + tag(node, conn.id) + " " + shown(query->device_id) + " online=" + (online ? "1" : "0"));
  if (node.silent || node.query_mode == QueryMode::kSilent) return;
  if (node.query_mode == QueryMode::kOtherFirst) {
    send_body(node, conn.id, MessageKind::kQueryAck,
              query_ack_to_bytes(QueryAck{std::string(kDecoyDeviceId), true, "", Platform::kWindows}));
  }
  send_body(node, conn.id, MessageKind::kQueryAck,
            query_ack_to_bytes(QueryAck{query->device_id, online, "", Platform::kWindows}));
}

void on_connect(Node& node, Connection& conn, ByteView body) {
  auto request = parse_connect_req(body);
  if (!request.ok()) return;
  auto target = node.registry.find(request->target_id);
  const bool delivered = target != node.registry.end() && conn.hello.has_value();
  say("connect " + tag(node, conn.id) + " " + std::to_string(request->session_id) + " " +
      shown(request->target_id) + " delivered=" + (delivered ? "1" : "0"));
  if (node.silent) return;
  if (!delivered) {
    AnswerBack refusal;
    refusal.session_id = request->session_id;
    refusal.reason = std::string(kPeerOffline);
    refusal.platform = Platform::kUnknown;
    send_body(node, conn.id, MessageKind::kAnswerBack, answer_back_to_bytes(refusal));
    return;
  }
  node.requesters[request->session_id] = conn.id;
  Incoming incoming;
  incoming.session_id = request->session_id;
  incoming.requester_id = conn.hello->device_id;
  incoming.requester_name = request->requester_name;
  incoming.platform = request->platform;
  incoming.request_flag = request->request_flag;
  incoming.password = request->password;
  send_body(node, target->second, MessageKind::kIncoming, incoming_to_bytes(incoming));
}

void on_answer(Node& node, Connection& conn, ByteView body) {
  auto answer = parse_answer(body);
  if (!answer.ok()) return;
  say("answer " + tag(node, conn.id) + " " + std::to_string(answer->session_id) +
      " accepted=" + (answer->accepted ? "1" : "0"));
  auto requester = node.requesters.find(answer->session_id);
  if (node.silent || requester == node.requesters.end()) return;
  AnswerBack back;
  back.session_id = answer->session_id;
  back.accepted = answer->accepted;
  back.reason = answer->reason;
  back.platform = conn.hello ? conn.hello->platform : Platform::kUnknown;
  if (answer->accepted) back.candidates = node.candidates;
  send_body(node, requester->second, MessageKind::kAnswerBack, answer_back_to_bytes(back));
}

void on_data_port_query(Node& node, Connection& conn, ByteView body) {
  auto query = parse_data_port_query(body);
  if (!query.ok()) return;
  auto target = node.registry.find(query->query_text);
  const bool forward = !node.silent && !node.drop_data_port_query && target != node.registry.end();
  say("dpq " + tag(node, conn.id) + " " + shown(query->query_text) + " forwarded=" + (forward ? "1" : "0"));
  if (!forward) return;
  node.askers.emplace_back(query->query_text, conn.id);
  send_body(node, target->second, MessageKind::kDataPortQuery, data_port_query_to_bytes(*query));
}

void on_data_port_ack(Node& node, Connection& conn, ByteView body) {
  auto ack = parse_data_port_ack(body);
  if (!ack.ok()) return;
  say("dpack " + tag(node, conn.id) + " " + shown(ack->query_text));
  for (auto it = node.askers.begin(); it != node.askers.end(); ++it) {
    if (it->first != ack->query_text) continue;
    const int asker = it->second;
    node.askers.erase(it);
    if (!node.silent) send_body(node, asker, MessageKind::kDataPortAck, data_port_ack_to_bytes(*ack));
    return;
  }
}

constexpr uint64_t kResumePairingFlip = uint64_t{1} << 63;

std::string resume_token(uint64_t pairing_number) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(pairing_number));
  return "resume-v1:" + std::string(digits) + std::string(48, 'a');
}

void on_relay_request(Node& node, Connection& conn, MessageKind kind, ByteView body) {
  PinnedRelayRequest request;
  if (auto pinned = parse_pinned_relay_request(body); pinned.ok()) {
    request = *pinned;
  } else if (auto plain = parse_relay_request(body); kind == MessageKind::kRelayRequest && plain.ok()) {
    request = PinnedRelayRequest{plain->session_id, plain->target_id, ""};
  } else {
    return;
  }
  const bool ignored = node.silent || (kind == MessageKind::kResumeRelayRequest && node.grant_mode == GrantMode::kIgnoreResume);
  std::string relay = !request.relay_addr.empty() ? request.relay_addr : node.relay;
  if (node.grant_mode == GrantMode::kOther) relay = node.other_relay;
  const bool granted = !relay.empty() && node.grant_mode != GrantMode::kRefuse;
  say("relay " + tag(node, conn.id) + " " + std::to_string(static_cast<int>(kind)) + " " +
      std::to_string(request.session_id) + " " + shown(request.target_id) + " pinned=" + shown(request.relay_addr) +
      " granted=" + (granted && !ignored ? "1" : "0"));
  if (ignored) return;
  RelayGrant grant;
  grant.session_id = request.session_id;
  grant.granted = granted;
  if (granted) {
    grant.relay_addr = relay;
    uint64_t pairing = request.session_id;
    if (kind == MessageKind::kResumeRelayRequest) {
      pairing = request.session_id ^ kResumePairingFlip;
      grant.detail = resume_token(pairing);
    }
    grant.relay_token = node.relay_key ? grant_token(*node.relay_key, pairing) : "tok-" + std::to_string(pairing);
  } else {
    grant.detail = std::string(kNoRelay);
  }
  send_body(node, conn.id, MessageKind::kRelayGrant, relay_grant_to_bytes(grant));
  auto target = node.registry.find(request.target_id);
  if (target == node.registry.end() || node.grant_mode == GrantMode::kHostDrop) return;
  grant.for_host = true;
  if (node.grant_mode == GrantMode::kHostRefuse) {
    grant.granted = false;
    grant.relay_addr.clear();
    grant.relay_token.clear();
    grant.detail = std::string(kNoRelay);
  }
  if (node.grant_mode == GrantMode::kHostDelay) {
    node.delayed_grants.push_back({elapsed_ms() + node.host_delay_ms, request.target_id, grant});
    return;
  }
  send_body(node, target->second, MessageKind::kRelayGrant, relay_grant_to_bytes(grant));
  say("host-grant " + tag(node, target->second) + " " + std::to_string(request.session_id));
}

// Sends the host copies whose delay has passed (to the target's connection at that time).
void send_delayed_grants(Node& node) {
  const int64_t now = elapsed_ms();
  for (auto it = node.delayed_grants.begin(); it != node.delayed_grants.end();) {
    if (it->due_ms > now) {
      ++it;
      continue;
    }
    auto target = node.registry.find(it->target);
    if (target != node.registry.end()) {
      send_body(node, target->second, MessageKind::kRelayGrant, relay_grant_to_bytes(it->grant));
      say("host-grant " + tag(node, target->second) + " " + std::to_string(it->grant.session_id));
    }
    it = node.delayed_grants.erase(it);
  }
}

void on_frame(Node& node, Connection& conn, const Frame& frame) {
  say("frame " + tag(node, conn.id) + " " + std::to_string(static_cast<int>(frame.kind)) + " " +
      std::to_string(frame.body.size()));
  switch (frame.kind) {
    case MessageKind::kHello:
      on_hello(node, conn, frame.body);
      break;
    case MessageKind::kQuery:
      on_query(node, conn, frame.body);
      break;
    case MessageKind::kConnect:
      on_connect(node, conn, frame.body);
      break;
    case MessageKind::kAnswer:
      on_answer(node, conn, frame.body);
      break;
    case MessageKind::kDataPortQuery:
      on_data_port_query(node, conn, frame.body);
      break;
    case MessageKind::kDataPortAck:
      on_data_port_ack(node, conn, frame.body);
      break;
    case MessageKind::kRelayProbeReport:
      if (auto report = parse_relay_probe_report(frame.body); report.ok()) {
        std::string line = "probe-report " + tag(node, conn.id) + " " + std::to_string(report->probe_session);
        for (const RelayProbeResult& result : report->results) {
          line += " " + shown(result.label) + ":" + std::to_string(result.rtt_ms);
        }
        say(line);
      }
      break;
    case MessageKind::kHeartbeat:
      if (node.echo_heartbeats && !node.silent) send_frame(node, conn.id, static_cast<uint8_t>(frame.kind), frame.body);
      break;
    case MessageKind::kRelayRequest:
    case MessageKind::kPinnedRelayRequest:
    case MessageKind::kResumeRelayRequest:
      on_relay_request(node, conn, frame.kind, frame.body);
      break;
    default:
      break;
  }
}

// Reads what `connection` has; false when it closed or broke.
bool serve_connection(Node& node, int connection) {
  Connection& conn = node.connections.at(connection);
  uint8_t buffer[65536];
  const ssize_t n = ::read(conn.socket.fd(), buffer, sizeof buffer);
  if (n <= 0) return false;
  conn.cutter.feed(ByteView(buffer, static_cast<size_t>(n)));
  Frame frame;
  for (;;) {
    const FrameCutter::Step step = conn.cutter.next(frame);
    if (step == FrameCutter::Step::kClose) return false;
    if (step == FrameCutter::Step::kNeedMore) return true;
    on_frame(node, conn, frame);
    // A handler may have dropped this very connection (never today, but keep the check).
    if (!node.connections.contains(connection)) return true;
  }
}

bool listen_node(Node& node) {
  auto listener = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", node.port));
  if (!listener.ok()) {
    say("error listen " + std::to_string(node.index) + " " + shown(listener.error().text));
    return false;
  }
  node.port = listener->local_address().port();
  node.listener = std::move(listener).value();
  return true;
}

std::optional<int> find_target(Node& node, const std::string& target) {
  if (!target.empty() && target[0] == '#') {
    const int id = std::atoi(target.c_str() + 1);
    if (node.connections.contains(id)) return id;
    return std::nullopt;
  }
  auto it = node.registry.find(target);
  if (it == node.registry.end()) return std::nullopt;
  return it->second;
}

std::optional<Bytes> read_body(const std::string& hex) {
  if (hex == "-" || hex.empty()) return Bytes{};
  return from_hex(hex);
}

std::string rest_of(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  const size_t start = rest.find_first_not_of(' ');
  return start == std::string::npos ? "" : rest.substr(start);
}

void run_command(std::vector<Node>& nodes, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  size_t index = 0;
  in >> verb >> index;
  if (verb.empty()) return;
  if (!in || index >= nodes.size()) {
    say("error bad command " + shown(line));
    return;
  }
  Node& node = nodes[index];
  std::string arg;
  in >> arg;
  if (verb == "hello") {
    if (arg == "accept") {
      node.hello_mode = HelloMode::kAccept;
    } else if (arg == "refuse") {
      node.hello_mode = HelloMode::kRefuse;
      node.refuse_reason = rest_of(in);
    } else if (arg == "hold") {
      node.hello_mode = HelloMode::kHold;
    } else if (arg == "ignore") {
      node.hello_mode = HelloMode::kIgnore;
    } else if (arg == "heartbeat-first") {
      node.hello_mode = HelloMode::kHeartbeatFirst;
    } else {
      say("error bad hello mode");
      return;
    }
  } else if (verb == "release") {
    const bool accept = arg == "accept";
    const std::string reason = accept ? "" : rest_of(in);
    std::vector<int> held;
    held.swap(node.held);
    for (int connection : held) answer_hello(node, connection, accept, reason);
  } else if (verb == "observed") {
    node.observed = arg == "-" ? std::nullopt : std::optional<std::string>(arg);
  } else if (verb == "query") {
    node.query_mode = arg == "other-first" ? QueryMode::kOtherFirst
                      : arg == "silent"    ? QueryMode::kSilent
                                           : QueryMode::kNormal;
  } else if (verb == "relay") {
    node.relay = arg == "-" ? "" : arg;
  } else if (verb == "grant") {
    if (arg == "normal") {
      node.grant_mode = GrantMode::kNormal;
    } else if (arg == "refuse") {
      node.grant_mode = GrantMode::kRefuse;
    } else if (arg == "other") {
      node.grant_mode = GrantMode::kOther;
      in >> node.other_relay;
    } else if (arg == "host-drop") {
      node.grant_mode = GrantMode::kHostDrop;
    } else if (arg == "host-refuse") {
      node.grant_mode = GrantMode::kHostRefuse;
    } else if (arg == "host-delay") {
      node.grant_mode = GrantMode::kHostDelay;
      in >> node.host_delay_ms;
    } else if (arg == "ignore-resume") {
      node.grant_mode = GrantMode::kIgnoreResume;
    } else {
      say("error bad grant mode");
      return;
    }
  } else if (verb == "relaykey") {
    node.relay_key = arg == "-" ? std::nullopt : std::optional<std::string>(arg);
  } else if (verb == "silent") {
    node.silent = arg == "on";
  } else if (verb == "heartbeat") {
    if (arg != "echo" && arg != "quiet") {
      say("error bad heartbeat mode");
      return;
    }
    node.echo_heartbeats = arg == "echo";
  } else if (verb == "dpq") {
    node.drop_data_port_query = arg == "drop";
  } else if (verb == "candidates") {
    node.candidates.clear();
    if (arg != "-") {
      std::istringstream list(arg);
      std::string item;
      while (std::getline(list, item, ',')) node.candidates.push_back(AnswerCandidate{item, CandidateKind::kKind0});
    }
  } else if (verb == "after-ack") {
    if (arg == "clear") {
      node.after_ack.clear();
    } else {
      std::string hex;
      in >> hex;
      auto body = read_body(hex);
      if (!body) {
        say("error bad hex");
        return;
      }
      node.after_ack.push_back(AfterAckFrame{static_cast<uint8_t>(std::atoi(arg.c_str())), *body});
    }
  } else if (verb == "send") {
    std::string kind_text;
    std::string hex;
    in >> kind_text >> hex;
    auto target = find_target(node, arg);
    auto body = read_body(hex);
    const int kind = std::atoi(kind_text.c_str());
    if (!target || !body || !is_valid_kind(static_cast<uint8_t>(kind))) {
      say("error cannot send");
      return;
    }
    send_frame(node, *target, static_cast<uint8_t>(kind), *body);
    say("sent " + tag(node, *target) + " " + std::to_string(kind));
    return;
  } else if (verb == "close") {
    auto target = find_target(node, arg);
    if (!target) {
      say("error no such connection");
      return;
    }
    shutdown_socket(node.connections.at(*target).socket.fd());
    drop_connection(node, *target);
    return;
  } else if (verb == "list") {
    std::string out = "registrations " + std::to_string(node.index);
    for (const auto& [id, connection] : node.registry) {
      out += " " + shown(id);
      if (node.connections.at(connection).probe) out += ":probe";
    }
    say(out);
    return;
  } else if (verb == "stop") {
    node.listener.reset();
    std::vector<int> all;
    for (const auto& [id, conn] : node.connections) all.push_back(id);
    for (int id : all) drop_connection(node, id);
    node.registry.clear();
    node.requesters.clear();
    node.askers.clear();
    say("stopped " + std::to_string(node.index));
    return;
  } else if (verb == "start") {
    if (!node.listener && listen_node(node)) {
      say("started " + std::to_string(node.index) + " port " + std::to_string(node.port));
    } else {
      say("error cannot start");
    }
    return;
  } else {
    say("error unknown command " + shown(verb));
    return;
  }
  say("ok");
}

// Hand-written bodies, so that a fault in the shared codec cannot pass both ends of a test.
bool codec_matches() {
  auto text = [](std::string_view s) {
    Bytes out(8, 0);
    out[0] = static_cast<uint8_t>(s.size());
    out.insert(out.end(), s.begin(), s.end());
    return out;
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes u64_one = {1, 0, 0, 0, 0, 0, 0, 0};
  const Bytes u32_zero = {0, 0, 0, 0};
  bool ok = true;
  auto check = [&](bool holds, const char* what) {
    if (!holds) {
      say(std::string("codec-mismatch ") + what);
      ok = false;
    }
  };
  // HelloAck: observed_addr absent ends with the tag 0; present, with 1, the length and the text.
  const Bytes ack_absent = join({{1}, text(""), u64_one, {0}});
  check(hello_ack_to_bytes(HelloAck{true, "", 1, std::nullopt}) == ack_absent, "hello-ack-absent");
  const Bytes ack_present = join({{0}, text("no"), u64_one, {1}, text("127.0.0.1")});
  check(hello_ack_to_bytes(HelloAck{false, "no", 1, "127.0.0.1"}) == ack_present, "hello-ack-present");
  // Connect: 9-character target, 2-character name, empty password: 48 bytes.
  const Bytes connect = join({u64_one, text("123456789"), text("ab"), u32_zero, {1}, text("")});
  auto parsed_connect = parse_connect_req(connect);
  check(connect.size() == 48 && parsed_connect.ok() && parsed_connect->target_id == "123456789" &&
            parsed_connect->requester_name == "ab" && parsed_connect->password.empty(),
        "connect");
  // AnswerBack with no candidates ends with eight zero bytes.
  const Bytes back = join({u64_one, {0}, text("x"), text(""), u32_zero, Bytes(8, 0)});
  check(answer_back_to_bytes(AnswerBack{1, false, "x", "", Platform::kWindows, {}}) == back, "answer-back");
  // A candidate kind of 2 does not decode.
  Bytes bad_kind = join({u64_one, {1}, text(""), text(""), u32_zero, u64_one, text("1.2.3.4:5"), {2, 0, 0, 0}});
  check(!parse_answer_back(bad_kind).ok(), "candidate-kind");
  // Hello with the marker decodes to the same fields; Incoming with peer_note absent.
  Bytes hello = join({text("111222333"), text("pc"), u32_zero, text("1.0.1-beta.15")});
  Bytes marked = hello;
  marked.insert(marked.end(), kRelayProbeMarker.begin(), kRelayProbeMarker.end());
  auto plain_hello = parse_hello(hello);
  auto marked_hello = parse_hello(marked);
  check(plain_hello.ok() && marked_hello.ok() && *plain_hello == *marked_hello &&
            plain_hello->device_id == "111222333" && marked.size() == hello.size() + 20,
        "hello-marker");
  Incoming incoming{7, "111222333", "pc", Platform::kLinux, true, std::nullopt, "pw"};
  const Bytes incoming_bytes = join({{7, 0, 0, 0, 0, 0, 0, 0}, text("111222333"), text("pc"), {2, 0, 0, 0}, {1}, {0},
                                     text("pw")});
  check(incoming_to_bytes(incoming) == incoming_bytes, "incoming");
  return ok;
}

std::vector<uint16_t> parse_ports(const std::string& list) {
  std::vector<uint16_t> out;
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(static_cast<uint16_t>(std::atoi(item.c_str())));
  return out;
}

int run(int argc, char** argv) {
  size_t count = 1;
  std::vector<uint16_t> ports;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--nodes") count = static_cast<size_t>(std::atoi(argv[i + 1]));
    if (option == "--ports") ports = parse_ports(argv[i + 1]);
  }
  if (!codec_matches()) return 3;
  std::vector<Node> nodes(count);
  for (size_t k = 0; k < count; ++k) {
    nodes[k].index = k;
    nodes[k].port = k < ports.size() ? ports[k] : 0;
    if (!listen_node(nodes[k])) return 2;
    say("node " + std::to_string(k) + " port " + std::to_string(nodes[k].port));
  }
  say("ready");

  std::string input;
  bool input_open = true;
  while (input_open) {
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, int>> owners;  // node, connection (-1: listener); stdin first
    fds.push_back({STDIN_FILENO, POLLIN, 0});
    owners.emplace_back(0, -2);
    for (Node& node : nodes) {
      if (node.listener) {
        fds.push_back({node.listener->fd(), POLLIN, 0});
        owners.emplace_back(node.index, -1);
      }
      for (auto& [id, conn] : node.connections) {
        fds.push_back({conn.socket.fd(), POLLIN, 0});
        owners.emplace_back(node.index, id);
      }
    }
    if (::poll(fds.data(), fds.size(), kPollMs) < 0) continue;
    for (Node& node : nodes) send_delayed_grants(node);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const auto [k, id] = owners[i];
      if (id == -2) {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
          input_open = false;
          continue;
        }
        input.append(buffer, static_cast<size_t>(n));
        for (size_t newline; (newline = input.find('\n')) != std::string::npos;) {
          std::string line = input.substr(0, newline);
          input.erase(0, newline + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          run_command(nodes, line);
        }
        continue;
      }
      Node& node = nodes[k];
      if (id == -1) {
        if (!node.listener) continue;
        auto accepted = node.listener->accept(0);
        if (!accepted.ok()) continue;
        const int connection = g_next_connection++;
        Connection conn;
        conn.id = connection;
        conn.socket = std::move(accepted).value();
        node.connections.emplace(connection, std::move(conn));
        say("accept " + tag(node, connection) + " t=" + std::to_string(elapsed_ms()));
        continue;
      }
      if (!node.connections.contains(id)) continue;
      if (!serve_connection(node, id)) drop_connection(node, id);
    }
  }
  return 0;
}

}  // namespace
}  // namespace jx

int main(int argc, char** argv) { return jx::run(argc, argv); }
