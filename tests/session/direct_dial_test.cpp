/*
 * Exercises the direct dial race against real loopback listeners, which answer with the right
 * password, the wrong one, or not at all. The parsing and seen-set tests call their functions
 * directly, while the others hand a list of address texts to the race and then check both ends:
 * the returned transport, and what each host recorded on its own thread. A host's records are
 * shared with the test thread under a mutex. Adding the label to a list switches the race from
 * sequential to parallel, so several tests run the same body in both modes.
 */
#include "session/direct_dial.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/thread.h"
#include "session/handshake.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace jx::direct_dial_test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A host on a loopback port that serves connections one at a time: it answers the handshake
// with its password, or, when silent, accepts and never answers.
class FakeHost {
 public:
  // Binding to port 0 lets the system pick a free port, so the address is read back from the
  // listener. The thread starts last because serve() uses the listener straight away.
  explicit FakeHost(std::string password, bool silent = false, const char* ip = "127.0.0.1")
      : password_(std::move(password)), silent_(silent) {
    auto listener = TcpListener::bind(*SocketAddress::from_ip(ip, 0));
    EXPECT_TRUE(listener.ok());
    listener_ = std::move(listener).value();
    address_ = listener_.local_address().to_string();
    thread_ = spawn_thread("fake-host", [this] { serve(); }).value();
  }
  // The thread works on this object's members, so it has to be joined before they are destroyed.
  ~FakeHost() {
    stop_ = true;
    thread_.join();
  }

  const std::string& address() const { return address_; }
  int accepted() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(accept_times_.size());
  }
  std::vector<SteadyClock::time_point> accept_times() const {
    std::lock_guard lock(mutex_);
    return accept_times_;
  }
  // The outcome texts of finished handshakes: "ok" or the host's error text.
  std::vector<std::string> outcomes() const {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

 private:
  void serve() {
    std::vector<Transport> held;
    while (!stop_) {
      auto stream = listener_.accept(20);
      // A failed accept, including one that ran out of time, leads back to the loop condition.
      // That is how the thread notices stop_ when nobody connects.
      if (!stream.ok()) continue;
      {
        // The accept is recorded before any handshake, so silent hosts and failed handshakes count
        // too. The lock ends here because the handshake may block while the test thread reads the
        // records.
        std::lock_guard lock(mutex_);
        accept_times_.push_back(SteadyClock::now());
      }
      auto transport = open_transport(std::move(stream).value(), RouteTag::kLocal, machine_clock());
      if (!transport.ok()) continue;
      if (silent_) {
        held.push_back(std::move(transport).value());
        continue;
      }
      auto result = host_handshake(*transport, false, 0, password_, 640, 480, kHostDataPortWaitSeconds, machine_clock());
      // Kept open until the host goes, so that the answer is not cut off.
      held.push_back(std::move(transport).value());
      std::lock_guard lock(mutex_);
      outcomes_.push_back(result.ok() ? "ok" : result.error().text);
    }
  }

  std::string password_;
  bool silent_;
  TcpListener listener_;
  std::string address_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<SteadyClock::time_point> accept_times_;
  std::vector<std::string> outcomes_;
  JoinHandle thread_;
};

std::vector<std::string> log_lines(const testing::ScopedLocalAppData& app_data) {
  std::ifstream in(app_data.root() / "澄岚远程" / "启动日志.txt");
  std::vector<std::string> lines;
  // A log file that could not be opened fails the first read, so the result is then an empty list.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Surrounding blanks are trimmed, including the ideographic space U+3000. Leading zeros are
// accepted in a port (00080 becomes 80) but not in an IPv4 part (01). Port 0 parses here, though
// no race below expects a connection from it.
TEST(DirectDial, CandidateTexts) {
  struct Case {
    const char* text;
    const char* parsed;  // nullptr: not an address
  };
  const Case cases[] = {
      {"127.0.0.1:21118", "127.0.0.1:21118"},
      {" \t127.0.0.1:80\u3000", "127.0.0.1:80"},
      {"[::1]:443", "[::1]:443"},
      {"[fe80::1%3]:80", "[fe80::1]:80"},
      {"100.64.0.7:00080", "100.64.0.7:80"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"::1:80", nullptr},
      {"[127.0.0.1]:80", nullptr},
      {"[::1]80", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {"localhost:80", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.01:80", nullptr},
      {"", nullptr},
      {"jx-direct-race-v1", nullptr},
  };
  for (const Case& c : cases) {
    auto address = parse_candidate_address(c.text);
    if (c.parsed == nullptr) {
      EXPECT_FALSE(address.has_value()) << c.text;
    } else {
      ASSERT_TRUE(address.has_value()) << c.text;
      EXPECT_EQ(address->to_string(), c.parsed);
    }
  }
  // The printed text leaves out the scope, as [fe80::1%3]:80 shows in the table, so the scope id
  // has to be read from the socket address itself.
  auto scoped = parse_candidate_address("[fe80::1%3]:80");
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6&>(scoped->storage).sin6_scope_id, 3u);
}

TEST(DirectDial, SeenAddressesCompareFamilyIpPortAndScope) {
  SeenAddressSet seen;
  // The insert returns true when the address was already in the set. The parse result is
  // dereferenced unchecked, so only valid address texts may be passed.
  auto add = [&](const char* text) { return insert_seen_address(seen, *parse_candidate_address(text)); };
  EXPECT_FALSE(add("127.0.0.1:80"));
  EXPECT_TRUE(add("127.0.0.1:80"));
  EXPECT_FALSE(add("127.0.0.1:81"));
  EXPECT_FALSE(add("127.0.0.2:80"));
  EXPECT_FALSE(add("[::ffff:127.0.0.1]:80"));
  EXPECT_FALSE(add("[fe80::1%1]:80"));
  EXPECT_FALSE(add("[fe80::1%2]:80"));
  EXPECT_TRUE(add("[fe80::1%2]:80"));
}

TEST(DirectDial, ReturnsTheFirstCandidateThatPassesTheHandshake) {
  testing::ScopedLocalAppData app_data;
  FakeHost wrong("other-password");
  FakeHost v4("pw");
  FakeHost v6("pw", false, "::1");
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "sequential");
    for (const FakeHost* winner : {&v4, &v6}) {
      // The first two entries cannot lead to a connection and the third refuses the password, so a
      // result proves that the race moves on past each kind of failure.
      std::vector<std::string> list = {"not an address", "127.0.0.1:0", wrong.address(), winner->address()};
      if (parallel) list.emplace_back(kDirectRaceLabel);
      auto result = direct_dial_race(list, 42, "pw", "viewer", machine_clock());
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->transport.peer_addr(), winner->address());
      EXPECT_EQ(result->transport.route_tag(), RouteTag::kLocal);
      EXPECT_EQ(result->screen_width, 640u);
      EXPECT_EQ(result->screen_height, 480u);
      EXPECT_EQ(result->codec, kCodecH264);
      EXPECT_FALSE(result->transport.closed());
    }
  }
  // Sequentially the wrong host is always tried first and its refusal is logged.
  const std::string refused = wrong.address() + " 握手未通过（密码不正确），丢弃这条候选";
  int refusals_logged = 0;
  for (const std::string& line : log_lines(app_data)) refusals_logged += line == refused ? 1 : 0;
  // The two sequential runs, one per winner, each log one refusal. Parallel runs may add more,
  // depending on whether the refusal arrives before the winner, hence a lower bound.
  EXPECT_GE(refusals_logged, 2);
}

// Nothing passes; a host that answered with a refusal leaves its reason, one that never
// answered leaves none.
TEST(DirectDial, NothingWhenNoCandidateIsUsableOrPasses) {
  FakeHost wrong("other-password");
  FakeHost silent("pw", true);
  struct Case {
    std::vector<std::string> list;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{std::string(kDirectRaceLabel)}, ""},
      {{"garbage", "127.0.0.1:0", "[::1]:0", std::string(kDirectRaceLabel)}, ""},
      {{wrong.address()}, "密码不正确"},
      {{wrong.address(), std::string(kDirectRaceLabel)}, "密码不正确"},
      {{silent.address()}, ""},
  };
  for (const Case& c : cases) {
    // A fresh string for each case keeps a reason left by an earlier race from satisfying a later
    // check.
    std::string refusal;
    EXPECT_FALSE(direct_dial_race(c.list, 1, "pw", "v", machine_clock(), &refusal).has_value()) << c.list.size();
    EXPECT_EQ(refusal, c.refusal) << c.list.size();
  }
}

TEST(DirectDial, DialsEachDistinctAddressOnceAndAtMostEight) {
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "sequential");
    std::vector<std::unique_ptr<FakeHost>> hosts;
    // Every host refuses, so no success can end the race before the limit of eight is reached.
    for (int i = 0; i < 12; ++i) hosts.push_back(std::make_unique<FakeHost>("other-password"));
    std::vector<std::string> list;
    for (int i = 0; i < 12; ++i) {
      list.push_back(hosts[i]->address());
      // The first address appears three times, once with blanks around it. If repeats used up
      // places, the first eight entries would reach only hosts 0 to 5 instead of 0 to 7.
      if (i == 0) {
        list.push_back(" " + hosts[0]->address() + " ");
        list.push_back(hosts[0]->address());
      }
    }
    // The label counts wherever it stands, also after the eighth address.
    if (parallel) list.emplace_back(kDirectRaceLabel);
    EXPECT_FALSE(direct_dial_race(list, 1, "pw", "v", machine_clock()).has_value());
    for (int i = 0; i < 12; ++i) {
      // A host records its accept before it answers, so a refusal that has reached the race is
      // already counted here.
      EXPECT_EQ(hosts[i]->accepted(), i < 8 ? 1 : 0) << "host " << i;
    }
  }
}

TEST(DirectDial, ParallelModeConnectsEveryCandidateAtOnce) {
  // A host that accepts but never answers holds a sequential race for the whole handshake wait
  // (1.5 s) before the next candidate is dialled; in parallel mode every candidate is dialled
  // at the start.
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "sequential");
    FakeHost silent("pw", true);
    FakeHost good("pw");
    std::vector<std::string> list = {silent.address(), good.address()};
    std::vector<std::unique_ptr<FakeHost>> others;
    if (parallel) {
      // The label switches the mode also when it stands after more than eight addresses.
      for (int i = 0; i < 7; ++i) {
        others.push_back(std::make_unique<FakeHost>("other-password"));
        list.push_back(others.back()->address());
      }
      list.emplace_back(kDirectRaceLabel);
    }
    const auto start = SteadyClock::now();
    auto result = direct_dial_race(list, 9, "pw", "v", machine_clock());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->transport.peer_addr(), good.address());
    ASSERT_EQ(good.accepted(), 1);
    // Measured when the good host accepts, on the same steady clock as the start. The limits of
    // 1000 ms and 1500 ms leave a gap between the modes, so a slow parallel run cannot pass for a
    // sequential one.
    const auto good_dialled_after = good.accept_times()[0] - start;
    if (parallel) {
      EXPECT_LT(good_dialled_after, 1000ms);
    } else {
      EXPECT_GE(good_dialled_after, 1500ms);
    }
  }
}

TEST(DirectDial, LaterConnectionsAreClosedWithoutAHandshake) {
  FakeHost first("pw");
  FakeHost second("pw");
  auto result = direct_dial_race({first.address(), second.address(), std::string(kDirectRaceLabel)}, 3, "pw", "v", machine_clock());
  ASSERT_TRUE(result.has_value());
  // Both hosts were dialled; the one that did not win saw its connection end before any Auth.
  auto finished = [&] { return first.outcomes().size() + second.outcomes().size() == 2; };
  // The race can return while the hosts are still finishing on their own threads, so their
  // outcomes are polled for up to 400 x 10 ms, or 4 s.
  for (int i = 0; i < 400 && !finished(); ++i) std::this_thread::sleep_for(10ms);
  std::vector<std::string> all = first.outcomes();
  for (const auto& o : second.outcomes()) all.push_back(o);
  ASSERT_EQ(all.size(), 2u);
  // Either host may win, so the outcomes are counted over both rather than expected from a
  // particular one.
  EXPECT_EQ(std::count(all.begin(), all.end(), "ok"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), std::string(kConnectionLostInHandshake)), 1);
}

}  // namespace
}  // namespace jx::direct_dial_test
