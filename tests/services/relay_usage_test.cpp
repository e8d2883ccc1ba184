// The relay usage query against a scripted HTTP server on 127.0.0.1: the reply cases, the
// reply cap, the per-wait and overall bounds (on a fake clock), the request it sends, and the
// queries as jobs that report on one channel.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "net/socket.h"
#include "services/relay_usage.h"
#include "support/eventually.h"
#include "support/fake_clock.h"

namespace jx::relay_usage_test {
namespace {

using testing::eventually;
using testing::ReadCountingClock;

// One connection's script: what the server writes and whether it closes afterwards. `trickle`
// writes one more byte each time the fake clock passed another second, until the query gives
// up.
struct Script {
  std::string reply;
  bool close = true;
  bool trickle = false;
};

// Serves exactly one connection on a free port of 127.0.0.1 by `script`, keeping the request.
class ScriptedServer {
 public:
  ScriptedServer(Script script, FakeClock& clock) : script_(std::move(script)), clock_(clock) {
    Result<TcpListener> bound = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0));
    EXPECT_TRUE(bound.ok());
    listener_ = std::move(bound).value();
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    done_ = true;
    thread_.join();
  }
  uint16_t port() const { return listener_.local_address().port(); }
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }
  // True while the server has bytes due that it has not written yet (its reply, or the next byte
  // of a trickle): the fake clock must wait for it, or a loaded machine would let the query's
  // wait run out before a byte the script promises.
  bool owes_bytes() const {
    if (replied_at_ < 0) return !request_empty_;
    return script_.trickle && !done_ && clock_.monotonic_ms() - replied_at_ >= 1000;
  }

 private:
  void run() {
    Result<Socket> accepted = listener_.accept(20'000);
    if (!accepted.ok()) return;
    Socket connection = std::move(accepted).value();
    set_receive_timeout(connection.fd(), 100);
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !done_) {
      const ssize_t n = ::recv(connection.fd(), buffer, sizeof buffer, 0);
      if (n == 0) return;
      if (n > 0) head.append(buffer, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      request_ = head;
    }
    request_empty_ = false;
    (void)send_all(connection.fd(), as_bytes(script_.reply));
    replied_at_ = clock_.monotonic_ms();
    if (script_.trickle) {
      while (!done_) {
        if (clock_.monotonic_ms() - replied_at_ >= 1000) {
          if (!send_all(connection.fd(), as_bytes(" "))) return;
          replied_at_ = replied_at_ + 1000;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (script_.close) return;
    while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  Script script_;
  FakeClock& clock_;
  TcpListener listener_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<bool> request_empty_{true};
  std::atomic<int64_t> replied_at_{-1};  // fake time of the reply, then of the last trickled byte
  std::mutex mutex_;
  std::string request_;
};

struct QueryOutcome {
  std::optional<RelayUsageReport> report;
  int64_t fake_ms_advanced = 0;  // fake time moved on while the query ran
};

// Runs one query against `script`, moving the fake clock on in 100-ms steps while it waits.
QueryOutcome run_against(const Script& script, std::string* request = nullptr, std::string device_id = "123456789") {
  FakeClock clock(1'000'000);
  ScriptedServer server(script, clock);
  RelayUsageLimits limits;
  limits.port = server.port();
  StopFlag stop = make_stop_flag();
  ReadCountingClock query_clock(clock);
  auto query = std::async(std::launch::async, [&] {
    return query_relay_usage("127.0.0.1:21116", device_id, stop, query_clock, limits);
  });
  QueryOutcome outcome;
  int64_t reads_seen = -1;
  const bool finished = eventually([&] {
    if (query.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
    // Time moves only once the server has the request, so that connect and send are not cut,
    // and only after the query has read the clock since the last step.
    if (!server.request().empty() && !server.owes_bytes() && query_clock.reads() != reads_seen) {
      reads_seen = query_clock.reads();
      clock.advance_ms(100);
      outcome.fake_ms_advanced += 100;
    }
    return false;
  });
  EXPECT_TRUE(finished);
  outcome.report = query.get();
  if (request != nullptr) *request = server.request();
  return outcome;
}

std::string ok_reply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(RelayUsageQuery, ReplyCases) {
  const std::string over_cap(65'536 - 19 + 1, 'x');  // with its 19-byte head: one byte over the cap
  const std::string at_cap(65'536 - 19 - 16, 'x');
  struct Case {
    const char* name;
    Script script;
    std::optional<RelayUsageReport> expected;
    int64_t min_ms = 0;  // fake time that must pass before the query gives up
  };
  const Case cases[] = {
      {"blank after colon, over", {ok_reply("{\"trial_used\": 1234,\"over\":true}")},
       RelayUsageReport{0, 1234, 0, 0, 0, true, true}},
      {"every counter", {ok_reply("{\"trial_total\":5,\"trial_used\":4,\"trial_left\":3,\"paid_left\":2,\"total_left\":1}")},
       RelayUsageReport{5, 4, 3, 2, 1, false, true}},
      {"over with a blank is not over", {ok_reply("{\"over\": true}")}, RelayUsageReport{0, 0, 0, 0, 0, false, true}},
      {"quoted, signed and too large numbers",
       {ok_reply("{\"trial_total\":\"5\",\"trial_used\":+7,\"trial_left\":18446744073709551616,"
                 "\"paid_left\":18446744073709551615}")},
       RelayUsageReport{0, 0, 0, 18446744073709551615ull, 0, false, true}},
      {"status 500 with a body", {"HTTP/1.1 500 Internal Server Error\r\n\r\n{\"trial_used\":9}"},
       RelayUsageReport{0, 9, 0, 0, 0, false, true}},
      {"no blank line after the head", {"HTTP/1.1 200 OK\r\n{\"trial_used\":9}"}, std::nullopt},
      {"not UTF-8", {ok_reply("{\"trial_used\":9}\xff")}, std::nullopt},
      {"reply at the cap", {"HTTP/1.1 200 OK\r\n\r\n{\"trial_used\":7}" + at_cap},
       RelayUsageReport{0, 7, 0, 0, 0, false, true}},
      {"reply over the cap", {"HTTP/1.1 200 OK\r\n\r\n" + over_cap}, std::nullopt},
      {"server keeps the connection open", {ok_reply("{\"trial_used\":9}"), false}, std::nullopt, 1500},
      {"server never answers", {"", false}, std::nullopt, 1500},
      {"trickle past the overall deadline", {"HTTP/1.1 200 OK\r\n", false, true}, std::nullopt, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryOutcome outcome = run_against(c.script);
    EXPECT_EQ(outcome.report, c.expected);
    EXPECT_GE(outcome.fake_ms_advanced, c.min_ms);
    if (c.min_ms == 1500) {
      EXPECT_LT(outcome.fake_ms_advanced, 5000) << "one wait, not the overall deadline";
    }
  }
}

TEST(RelayUsageQuery, RequestGoesToPort8080OfTheNodeHostWithTheIdEncoded) {
  std::string request;
  run_against({ok_reply("{}")}, &request);
  // The scripted server stands on a free port instead of 8080.
  EXPECT_TRUE(request.starts_with("GET /api/client/usage?id=123456789 HTTP/1.1\r\nHost: 127.0.0.1:"));
  EXPECT_TRUE(request.ends_with("\r\nConnection: close\r\n\r\n"));

  run_against({ok_reply("{}")}, &request, "12 3\r\nX-Evil: 1&a=%");
  EXPECT_TRUE(request.starts_with("GET /api/client/usage?id=12%203%0D%0AX-Evil%3A%201%26a%3D%25 HTTP/1.1\r\n"))
      << request;
  EXPECT_EQ(request.find("\r\nX-Evil"), std::string::npos);

  EXPECT_EQ(relay_usage_request("node.example:8080", "123456789"),
            "GET /api/client/usage?id=123456789 HTTP/1.1\r\nHost: node.example:8080\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(percent_encode_id("aZ09_-~.é"), "aZ09_-%7E%2E%C3%A9");
}

TEST(RelayUsageQuery, AddressesThatCannotBeQueriedGiveNothing) {
  FakeClock clock;
  StopFlag stop = make_stop_flag();
  RelayUsageLimits limits;
  limits.port = 1;  // nothing listens there
  for (const char* address : {"", "host:0", "[::1", "127.0.0.1:21116"}) {
    EXPECT_FALSE(query_relay_usage(address, "1", stop, clock, limits)) << address;
  }
}

TEST(RelayUsageQuery, SplitAtTheFirstBlankLine) {
  auto parts = split_response_body("HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody\r\n\r\nmore");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->first, "HTTP/1.1 200 OK\r\nA: b");
  EXPECT_EQ(parts->second, "body\r\n\r\nmore");
  EXPECT_FALSE(split_response_body("HTTP/1.1 200 OK\r\n\n\nbody"));
}

}  // namespace
}  // namespace jx::relay_usage_test
