// Attacks through signal nodes: a flood of wrong-password requests relayed by an honest node,
// a hostile node that floods its link with requests and with frames nobody can read, and a
// connect answer with 300,000 candidates. The host and the viewer are the real connection
// manager, signal pool, link and parsers.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "attack_support.h"
#include "base/files.h"
#include "base/log_limit.h"
#include "connect/poll.h"
#include "connect/shell_actions.h"
#include "connect/signal_state.h"
#include "connect/teardown.h"
#include "connect/viewer_flow.h"
#include "proto/frame.h"
#include "session/direct_dial.h"
#include "signal/link.h"
#include "signal/pool.h"
#include "store/node_profiles.h"
#include "support/signal_node.h"
#include "support/fake_clock.h"
#include "support/connect_fixture.h"
#include "support/connection_manager_access.h"
#include "model/ui_state.h"

namespace jx::attack::attack_node_test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = 1u << 20;
constexpr std::string_view kHostId = "555555555";


Hello hello_of(std::string_view device_id) {
  return Hello{std::string(device_id), "pc-" + std::string(device_id), Platform::kWindows, "1.0.1-beta.15"};
}

Result<SignalConnection> register_at(const SocketAddress& node, const std::string& node_text, std::string_view id) {
  JX_ASSIGN_OR_RETURN(Socket socket, connect_tcp(node, 5000));
  return register_with_signal_node(node_text, std::move(socket), hello_of(id), std::make_shared<NullRepaintHandle>(),
                                   make_stop_flag(), std::nullopt, false, machine_clock());
}

// The processor time this thread has used, in seconds: the work a stretch of code did on it,
// however long a loaded machine kept the thread waiting for a core meanwhile.
double thread_cpu_s() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::unique_ptr<SignalPool> pool_around(SignalConnection link) {
  SignalPoolSetup setup;
  setup.selection.addresses = {link.node_address};
  setup.hello = hello_of(kHostId);
  setup.clock = &machine_clock();
  setup.repaint = std::make_shared<NullRepaintHandle>();
  return std::make_unique<SignalPool>(std::move(link), std::move(setup));
}

// A host connection manager registered at a node, polled as the session tick would. Its
// registration hands over `link`, registered at the node `node_address` beforehand.
struct HostOnNode {
  testing::ScopedLocalAppData app_data;
  ConnectionManager connection{machine_clock()};
  UiState ui;
  NullRepaintHandle repaint;

  HostOnNode(SignalConnection link, std::string node_address) {
    connection.set_identity(std::string(kHostId), "");
    connection.regenerate_temp_codes();
    NodeProfile profile;
    profile.name = "节点";
    profile.signals = {std::move(node_address)};
    saved = save_node_profile(profile).ok();
    auto held = std::make_shared<std::optional<SignalConnection>>(std::move(link));
    ConnectionManagerAccess::use_registration(
        connection, [held](const SignalRegistrationInputs&, const StopFlag&) -> RegistrationOutcome {
          if (!held->has_value()) return Error("节点只注册一次");
          SignalConnection taken = std::move(**held);
          held->reset();
          return pool_around(std::move(taken));
        });
    connection.start_signal_and_data_port();
  }
  ~HostOnNode() {
    connection.disconnect_session();
    connection.stop_listeners();
  }
  // Passes until the registration is in; false when it never came.
  bool registered() {
    return saved && testing::eventually([&] {
      pass();
      return connection.status().signal.online;
    });
  }
  void pass() { connection.poll(repaint, false); }
  // Whether the request shown to the host's user is `session_id`.
  bool shows(uint64_t session_id) {
    const std::optional<PendingRequest>& pending = connection.status().pending_request;
    return pending && pending->session_id == session_id;
  }

  bool saved = false;
};

// Waits for the AnswerBack of `session_id` on `link`, dropping everything else.
std::optional<AnswerBack> answer_for(SignalConnection& link, uint64_t session_id, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    Received<SignalEvent> got = link.events.recv_for(10ms);
    if (!got.ok()) continue;
    if (auto* answer = std::get_if<AnswerBack>(&*got.value); answer && answer->session_id == session_id) {
      return *answer;
    }
  }
  return std::nullopt;
}

TEST(AttackNode, ARouteFloodThroughAnHonestNodeNeverKeepsOutACorrectRequest) {
  std::unique_ptr<testing::SignalNodeProcess> nodes = testing::require(testing::SignalNodeProcess::start(1), "node");
  const SocketAddress node = *SocketAddress::from_ip("127.0.0.1", nodes->port(0));
  HostOnNode host(testing::require(register_at(node, nodes->address(0), kHostId), "host link"), nodes->address(0));
  ASSERT_TRUE(host.registered());
  SignalConnection viewer = testing::require(register_at(node, nodes->address(0), "777777777"), "viewer");

  // 100 attackers registered under IDs of their own, each asking 8 times with a wrong password:
  // more requests than the host's route table holds, within seconds.
  constexpr int kAttackers = 100;
  constexpr uint64_t kRequestsEach = 8;
  std::vector<Socket> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    Socket socket = testing::require(connect_tcp(node, 5000), "attacker connection");
    const Hello hello = hello_of(std::to_string(600'000'000 + i));
    ASSERT_TRUE(send_all(socket.fd(), build_frame(MessageKind::kHello, hello_to_bytes(hello))));
    attackers.push_back(std::move(socket));
  }
  ASSERT_TRUE(testing::eventually([&] { return nodes->registrations(0).size() == kAttackers + 2; }));
  const size_t answers_before = nodes->events(testing::starts_with("answer 0 ")).size();
  auto answered = [&] { return nodes->events(testing::starts_with("answer 0 ")).size() - answers_before; };
  // Round by round, so that the host's link queue takes each round whole: every request gets
  // its route (or would, without the bound) and its answer.
  for (uint64_t round = 0; round < kRequestsEach; ++round) {
    for (int i = 0; i < kAttackers; ++i) {
      const ConnectReq request{static_cast<uint64_t>(i) * 100 + round + 1, std::string(kHostId), "攻击者",
                               Platform::kWindows, true, "错的"};
      ASSERT_TRUE(send_all(attackers[static_cast<size_t>(i)].fd(),
                           build_frame(MessageKind::kConnect, connect_req_to_bytes(request))));
    }
    ASSERT_TRUE(testing::eventually([&] {
      host.pass();
      return answered() >= (round + 1) * kAttackers;
    })) << answered();
  }
  // More requests were answered than the route table holds.
  ASSERT_GE(answered(), kMaxSessionRoutes + 100);

  // The real viewer asks with the one-time password while the flood's routes fill the table.
  constexpr uint64_t kRealSession = 424'242;
  const auto started = std::chrono::steady_clock::now();
  send_to_node_link(viewer, ConnectReq{kRealSession, std::string(kHostId), "真实访客", Platform::kWindows, true,
                                       host.connection.status().one_time_password});
  const bool shown = testing::eventually([&] {
    host.pass();
    return host.shows(kRealSession);
  });
  std::optional<AnswerBack> answer;
  if (shown) {
    host.connection.answer_incoming(true);
    std::atomic<bool> done{false};
    std::thread pump([&] {
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (!done.load() && std::chrono::steady_clock::now() < until) {
        host.pass();
        std::this_thread::sleep_for(2ms);  // the session tick's pace
      }
    });
    answer = answer_for(viewer, kRealSession, testing::kGenerousWaitMs);
    done = true;
    pump.join();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("route flood: %zu wrong requests answered; the real request was %s after %.3f s (load %s)\n",
              answered(), answer ? "answered" : "NOT answered", seconds, load_average().c_str());
  ASSERT_TRUE(shown);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->accepted);
  stop_node_link(viewer);
}

// 200 requesters keep sending wrong passwords through the node while the host's user looks at
// the real request's dialog and after the click on 接受: the real viewer gets its acceptance
// within 3 s of the click, and the audit log keeps within its limits on refused requests.
TEST(AttackNode, WrongPasswordsFromManyRequestersNeitherLoseAnAcceptedRequestNorFloodTheAudit) {
  std::unique_ptr<testing::SignalNodeProcess> nodes = testing::require(testing::SignalNodeProcess::start(1), "node");
  const SocketAddress node = *SocketAddress::from_ip("127.0.0.1", nodes->port(0));
  HostOnNode host(testing::require(register_at(node, nodes->address(0), kHostId), "host link"), nodes->address(0));
  ASSERT_TRUE(host.registered());
  SignalConnection viewer = testing::require(register_at(node, nodes->address(0), "777777777"), "viewer");
  const std::filesystem::path audit = data_dir() / "audit.log";
  auto audit_lines = [&](std::string_view piece) {
    const std::string text = testing::read_text(audit);
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
  };

  constexpr int kAttackers = 200;
  std::vector<Socket> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    Socket socket = testing::require(connect_tcp(node, 5000), "attacker connection");
    const Hello hello = hello_of(std::to_string(600'000'000 + i));
    ASSERT_TRUE(send_all(socket.fd(), build_frame(MessageKind::kHello, hello_to_bytes(hello))));
    attackers.push_back(std::move(socket));
  }
  ASSERT_TRUE(testing::eventually([&] { return nodes->registrations(0).size() == kAttackers + 2; }));
  const size_t answers_before = nodes->events(testing::starts_with("answer 0 ")).size();
  auto answered = [&] { return nodes->events(testing::starts_with("answer 0 ")).size() - answers_before; };
  auto send_round = [&](uint64_t round) {
    for (int i = 0; i < kAttackers; ++i) {
      const ConnectReq request{static_cast<uint64_t>(i) * 100 + round + 1, std::string(kHostId), "攻击者",
                               Platform::kWindows, true, "错的"};
      if (!send_all(attackers[static_cast<size_t>(i)].fd(), build_frame(MessageKind::kConnect, connect_req_to_bytes(request)))) {
        return false;
      }
    }
    return true;
  };

  constexpr uint64_t kRealSession = 434'343;
  const auto flood_started = std::chrono::steady_clock::now();
  send_to_node_link(viewer, ConnectReq{kRealSession, std::string(kHostId), "真实访客", Platform::kWindows, true,
                                       host.connection.status().one_time_password});
  ASSERT_TRUE(testing::eventually([&] {
    host.pass();
    return host.shows(kRealSession);
  }));
  // While the dialog shows, more requests than the host's route table holds, round by round so
  // that each round is answered whole.
  constexpr uint64_t kRoundsWhileShown = 3;
  for (uint64_t round = 0; round < kRoundsWhileShown; ++round) {
    ASSERT_TRUE(send_round(round));
    ASSERT_TRUE(testing::eventually([&] {
      host.pass();
      return answered() >= (round + 1) * kAttackers;
    })) << answered();
  }
  ASSERT_GE(answered(), kMaxSessionRoutes);

  // The click, with the next round on its way at the same moment.
  host.connection.answer_incoming(true);
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_round(kRoundsWhileShown));
  std::atomic<bool> done{false};
  std::thread pump([&] {
    const auto until = std::chrono::steady_clock::now() + 40s;
    while (!done.load() && std::chrono::steady_clock::now() < until) {
      host.pass();
      std::this_thread::sleep_for(2ms);  // the session tick's pace
    }
  });
  std::optional<AnswerBack> answer = answer_for(viewer, kRealSession, testing::kGenerousWaitMs);
  const double after_click_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count();
  (void)testing::eventually([&] { return answered() >= (kRoundsWhileShown + 1) * kAttackers; });
  done = true;
  pump.join();
  const double flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_started).count();
  const uint64_t audit_bytes = std::filesystem::exists(audit) ? std::filesystem::file_size(audit) : 0;
  const size_t refused_lines = audit_lines("收到连接请求  攻击者");
  std::printf("wrong passwords from %d requesters: %zu requests answered in %.1f s (the real one among them); the "
              "real request was %s %.3f s after 接受; audit log %llu bytes, %zu lines for refused requests (load %s)\n",
              kAttackers, answered(), flood_s, answer ? "answered" : "NOT answered", after_click_s,
              static_cast<unsigned long long>(audit_bytes), refused_lines, load_average().c_str());
  // Answered at all is what the flood took away; how soon is the printed figure.
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->accepted);
  // The real request and its acceptance are on record; the refusals within the overall rate.
  EXPECT_EQ(audit_lines("收到连接请求  真实访客 (777777777)"), 1u);
  EXPECT_EQ(audit_lines("接受连接请求  真实访客 (777777777)"), 1u);
  const KeyedLogLimits limits;
  EXPECT_LE(refused_lines, limits.overall_burst + static_cast<size_t>(flood_s * 1000) / limits.overall_refill_ms + 1);
  stop_node_link(viewer);
}

// A node of the test's own that registers anyone and then sends whatever `frames` holds, again
// and again, for `flood_ms`, then `last` once.
class HostileNode {
 public:
  HostileNode(Bytes frames, int64_t flood_ms, Bytes last)
      : listener_(testing::require(TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0)), "listener")) {
    thread_ = std::thread([this, frames = std::move(frames), flood_ms, last = std::move(last)] {
      Result<Socket> accepted = listener_.accept(30'000);
      if (!accepted.ok()) return;
      Socket socket = std::move(accepted).value();
      uint8_t header[kFrameHeaderSize];
      if (::recv(socket.fd(), header, sizeof header, MSG_WAITALL) != static_cast<ssize_t>(sizeof header)) return;
      Bytes hello(get_u32_be(header) - 1);
      if (!hello.empty() && ::recv(socket.fd(), hello.data(), hello.size(), MSG_WAITALL) < 0) return;
      HelloAck ack;
      ack.accepted = true;
      ack.observed_addr = "127.0.0.1";
      if (!send_all(socket.fd(), build_frame(MessageKind::kHelloAck, hello_ack_to_bytes(ack)))) return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(flood_ms);
      while (!stop_.load() && std::chrono::steady_clock::now() < until) {
        if (!send_all(socket.fd(), frames)) return;
        batches_ += 1;
      }
      flood_over_at_ = std::chrono::steady_clock::now();
      flood_over_ = true;
      (void)send_all(socket.fd(), last);
      // The link stays open until the test is done with it.
      std::unique_lock lock(stop_mutex_);
      stopped_.wait(lock, [this] { return stop_.load(); });
    });
  }
  ~HostileNode() {
    {
      std::lock_guard lock(stop_mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }
  SocketAddress address() const { return listener_.local_address(); }
  bool flood_over() const { return flood_over_.load(); }
  std::chrono::steady_clock::time_point flood_over_at() const { return flood_over_at_; }
  uint64_t batches() const { return batches_.load(); }

 private:
  TcpListener listener_;
  std::atomic<bool> stop_{false};
  std::mutex stop_mutex_;
  std::condition_variable stopped_;
  std::atomic<bool> flood_over_{false};
  std::atomic<uint64_t> batches_{0};
  std::chrono::steady_clock::time_point flood_over_at_;
  std::thread thread_;
};

Bytes incoming_frame(uint64_t session, std::string name, std::string requester = "123456789") {
  Incoming incoming;
  incoming.session_id = session;
  incoming.requester_id = std::move(requester);
  incoming.requester_name = std::move(name);
  incoming.password = "x";
  return build_frame(MessageKind::kIncoming, incoming_to_bytes(incoming));
}

TEST(AttackNode, AHostileNodesFloodKeepsMemoryFlatAndTheNextRequestPrompt) {
  testing::ScopedLocalAppData app_data;
  // 1,000 requests of 1 KB each per batch, each from a requester of its own, for 10 s; then the
  // real one.
  Bytes batch;
  for (uint64_t session = 1; session <= 1000; ++session) {
    const Bytes frame = incoming_frame(session, std::string(1000, 'n'), std::to_string(100'000'000 + session));
    batch.insert(batch.end(), frame.begin(), frame.end());
  }
  constexpr uint64_t kRealSession = 777'777;
  HostileNode node(batch, 10'000, incoming_frame(kRealSession, "真实请求", "987654321"));
  const SocketAddress address = node.address();
  std::unique_ptr<SignalPool> pool = pool_around(testing::require(register_at(address, address.to_string(), kHostId), "link"));

  const size_t baseline = memory_in_use();
  size_t peak = baseline;
  uint64_t events = 0;
  std::optional<std::chrono::steady_clock::time_point> real_seen;
  // The pool is polled at the waiting helper's pace (every few milliseconds, about a window's
  // frame) until the real request comes.
  testing::eventually([&] {
    for (SignalEvent& event : pool->poll()) {
      ++events;
      if (auto* incoming = std::get_if<Incoming>(&event); incoming && incoming->session_id == kRealSession) {
        real_seen = std::chrono::steady_clock::now();
      }
    }
    peak = std::max(peak, memory_in_use());
    return real_seen.has_value();
  }, 60'000);
  ASSERT_TRUE(node.flood_over());
  const double late_s = real_seen ? std::chrono::duration<double>(*real_seen - node.flood_over_at()).count() : -1;
  std::printf("hostile node: %llu KB of requests in 10 s, %llu events handed on; %s %zu MiB before, %zu MiB at "
              "most; the next real request %s %.3f s after the flood (load %s)\n",
              static_cast<unsigned long long>(node.batches() * batch.size() / 1024),
              static_cast<unsigned long long>(events), memory_in_use_kind(), baseline / kMiB, peak / kMiB,
              real_seen ? "handed on" : "NOT handed on", late_s, load_average().c_str());
  ASSERT_TRUE(real_seen.has_value());
  EXPECT_LT(late_s, 10.0);  // generous: the queue holds at most 256 events
  EXPECT_LT(peak - baseline, 64 * kMiB);
}

TEST(AttackNode, UnreadableNodeFramesWriteOneLogLineOfEachKindASecond) {
  testing::ScopedLocalAppData app_data;
  // Frames of three kinds whose bodies do not parse, for 5 s.
  Bytes batch;
  for (int i = 0; i < 1000; ++i) {
    for (MessageKind kind : {MessageKind::kIncoming, MessageKind::kAnswerBack, MessageKind::kRelayGrant}) {
      const Bytes frame = build_frame(kind, Bytes{0x01});
      batch.insert(batch.end(), frame.begin(), frame.end());
    }
  }
  HostileNode node(batch, 5'000, incoming_frame(1, "结束"));
  const SocketAddress address = node.address();
  const uint64_t before = startup_log_bytes();
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<SignalPool> pool = pool_around(testing::require(register_at(address, address.to_string(), kHostId), "link"));
  bool last_seen = false;
  ASSERT_TRUE(testing::eventually([&] {
    for (SignalEvent& event : pool->poll()) last_seen |= std::holds_alternative<Incoming>(event);
    return last_seen;
  }, 60'000)) << "flood over: " << node.flood_over();
  const double taken_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const uint64_t grown = startup_log_bytes() - before;
  const std::string written = testing::read_text(startup_log_dir() / "启动日志.txt").substr(before);
  size_t lines = 0;
  for (size_t at = written.find("消息解析失败"); at != std::string::npos; at = written.find("消息解析失败", at + 1)) ++lines;
  const uint64_t frames = node.batches() * 3000;
  std::printf("unreadable frames: %llu in 5 s, read in %.1f s; the start-up log grew %llu bytes in %zu lines (load %s)\n",
              static_cast<unsigned long long>(frames), taken_s, static_cast<unsigned long long>(grown), lines,
              load_average().c_str());
  EXPECT_GT(frames, 30'000u);
  // Three kinds, one line of each a second while the frames are read, however many frames: a
  // starved reader takes longer over them and may write a line more each second it takes.
  EXPECT_LE(lines, 3 * (static_cast<size_t>(taken_s) + 2));
  EXPECT_LT(grown, lines * 256 + 1024);
  EXPECT_NE(written.find("同类记录未写入"), std::string::npos);
}

TEST(AttackNode, AnAnswerWithThreeHundredThousandCandidatesLeavesTheWindowThreadFree) {
  testing::ScopedLocalAppData app_data;
  // The viewer, registered at a (fake) node, asks 对方 (987654321) for a session.
  testing::FakeNode node;
  ConnectionManager connection{machine_clock()};
  testing::RecordingRepaint repaint;
  ASSERT_TRUE(node.bring_online(connection, repaint, "节点"));
  connection.dispatch_connect_request(ConnectRequest{"987654321", "对方", std::string("密码")});
  std::optional<uint64_t> session_id;
  ASSERT_TRUE(testing::eventually([&] {
    connection.poll(repaint, false);
    for (WireMessage& message : node.sent()) {
      if (auto* request = std::get_if<ConnectReq>(&message.value)) session_id = request->session_id;
    }
    return session_id.has_value();
  }));
  ASSERT_TRUE(connection.status().connect_stage.active());

  // The node's answer to that request.
  AnswerBack crafted;
  crafted.session_id = *session_id;
  crafted.accepted = true;
  for (uint32_t i = 0; i < 300'000; ++i) {
    // Loopback addresses only: the race that follows dials some of them.
    crafted.candidates.push_back({"127.1." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ":" +
                                      std::to_string(1 + i / 65536),
                                  CandidateKind::kKind0});
  }
  const Bytes body = answer_back_to_bytes(crafted);
  // What the link's receive thread does with the node's frame.
  auto started = std::chrono::steady_clock::now();
  Result<AnswerBack> parsed = parse_answer_back(body);
  const double parse_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(parsed.ok());

  // The window thread's part: the answer's reaction and, once the host's data-port reply (none)
  // is in, the race's start, by the processor time it takes on this thread.
  ASSERT_TRUE(node.delivers(SignalEvent(std::move(parsed).value())));
  double window_started_s = thread_cpu_s();
  connection.poll(repaint, false);  // the answer: the host's data port is asked for
  double window_s = thread_cpu_s() - window_started_s;
  ASSERT_EQ(connection.status().connect_stage.text, kStageP2p);
  std::optional<DataPortQuery> query;
  for (WireMessage& message : node.sent()) {
    if (auto* asked = std::get_if<DataPortQuery>(&message.value)) query = *asked;
  }
  ASSERT_TRUE(query.has_value());
  ASSERT_TRUE(node.delivers(DataPortAck{query->query_text, ""}));
  window_started_s = thread_cpu_s();
  connection.poll(repaint, false);  // the reply is in: the race starts
  window_s += thread_cpu_s() - window_started_s;
  started = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::eventually([&] {
    connection.poll(repaint, false);
    return connection.status().connect_stage.text != kStageP2p;
  }));
  const double dial_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("300,000 candidates (%zu KB): parsed in %.3f s on the link's thread, %.6f s of processor time on the window thread, the "
              "race (cut to %zu addresses) ended after %.3f s (load %s)\n",
              body.size() / 1024, parse_s, window_s, kMaxDirectCandidates, dial_s, load_average().c_str());
  EXPECT_LT(window_s, 1.0);  // generous: it no longer depends on the list's length
  // Nobody listens on those loopback ports: the race fails and the attempt turns to a relay.
  EXPECT_EQ(connection.status().connect_stage.text, "直连不通，切换到中继");
}

}  // namespace
}  // namespace jx::attack::attack_node_test
