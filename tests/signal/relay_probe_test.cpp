// Relay probing against echo servers on 127.0.0.1, and the address eligibility rules.

#include "signal/relay_probe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/thread.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "support/eventually.h"
#include "support/loopback.h"
#include "support/require.h"

namespace jx::relay_probe_test {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so pass only literals that parse.
IpAddress ip(std::string_view text) { return *parse_ip_address(text); }

TEST(RelayProbeEligibility, Rules) {
  struct Case {
    const char* relay;
    const char* node;
    bool eligible;
  } cases[] = {
      {"::1", "::1", true},
      {"::1", "127.0.0.5", true},
      {"::1", "192.168.1.9", false},
      {"fd7a:115c:a1e0::5", "100.64.0.1", true},
      {"fd7a:115c:a1e0::5", "8.8.8.8", false},
      {"fd00:1:2:3::5", "fd00:1:2:3::9", true},
      {"fd00:1:2:3::5", "fd00:1:2:4::9", false},
      {"fd00:1:2:3::5", "10.0.0.1", false},
      {"2400:cb00::1", "10.0.0.1", true},
      {"2002::1", "8.8.8.8", false},
      {"2001:0:1::1", "8.8.8.8", false},
      {"2001:db8::1", "8.8.8.8", false},
      {"fe80::1", "fe80::2", false},
      {"0.1.2.3", "8.8.8.8", false},
      {"224.0.0.1", "8.8.8.8", false},
      {"169.254.1.1", "169.254.1.2", false},
      {"192.0.2.1", "8.8.8.8", false},
      {"198.51.100.1", "8.8.8.8", false},
      {"203.0.113.1", "8.8.8.8", false},
      {"198.19.0.1", "8.8.8.8", false},
      {"127.0.0.1", "127.0.0.2", true},
      {"127.0.0.1", "::1", true},
      {"127.0.0.1", "8.8.8.8", false},
      {"100.100.1.1", "fd7a:115c:a1e0::1", true},
      {"100.100.1.1", "8.8.8.8", false},
      {"192.168.1.5", "192.168.1.9", true},
      {"192.168.1.5", "192.168.2.9", false},
      {"192.168.1.5", "8.8.8.8", false},
      {"10.1.2.3", "::ffff:10.1.2.200", true},
      {"::ffff:192.168.1.5", "192.168.1.9", true},
      {"8.8.4.4", "10.0.0.1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relay_address_eligible(ip(c.relay), ip(c.node)), c.eligible) << c.relay << " from " << c.node;
  }
}

// A relay on 127.0.0.1 that answers each probe connection as told and counts them.
class ProbeEchoRelay {
 public:
  // kOtherBytes returns the full 13 bytes with the last one changed; kTwelveBytes returns correct
  // bytes but stops one short.
  enum class Mode { kEcho, kOtherBytes, kTwelveBytes };
  // Port 0 lets the system choose a free port, which address() then reports. The thread captures
  // this, so the object must stay where it was built.
  explicit ProbeEchoRelay(Mode mode)
      : listener_(testing::require(TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0)), "listen")) {
    thread_ = spawn_thread("jx-test-echo", [this, mode] {
      while (!stop_->load()) {
        // The accept wait is short so that the loop gets back to the stop flag even when nobody
        // connects.
        Result<Socket> client = listener_.accept(20);
        if (!client.ok()) continue;
        // Counted before any byte is read, so a connection that sends nothing still counts.
        ++connections_;
        uint8_t frame[13];
        size_t got = 0;
        // TCP may deliver the frame in pieces, so reading goes on until 13 bytes are in or the
        // peer closes or fails.
        while (got < sizeof frame) {
          const ssize_t n = ::recv(client->fd(), frame + got, sizeof frame - got, 0);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        // Flipping all eight bits guarantees a different byte, for example 0x00 becomes 0xff.
        if (mode == Mode::kOtherBytes) frame[12] ^= 0xff;
        const size_t size = mode == Mode::kTwelveBytes ? 12 : 13;
        send_all(client->fd(), ByteView(frame, size));
        // Closing here would let the prober see the end of the stream instead of a byte that never
        // comes.
        held_.push_back(std::move(client).value());  // the short echo stays open until the end
      }
    }).value();
  }
  ~ProbeEchoRelay() { stop_->store(true); }
  std::string address() const { return listener_.local_address().to_string(); }
  int connections() const { return connections_.load(); }

 private:
  TcpListener listener_;
  std::vector<Socket> held_;
  std::atomic<int> connections_{0};
  StopFlag stop_ = make_stop_flag();
  // Declared last and so destroyed first, before the listener, sockets and counter that its loop
  // uses.
  JoinHandle thread_;
};

// Runs one probe for `relays` from a device that reaches its node at 127.0.0.1; the report the
// node receives.
RelayProbeReport run_probe(std::vector<RelayProbeTarget> relays, std::shared_ptr<std::atomic<bool>> running) {
  auto link = testing::require(testing::sealed_loopback_transports(RouteTag::kSignal), "link");
  // Set here so that a false value after the call shows that the probe cleared it.
  running->store(true);
  // Called directly, not on a thread of its own, so the probe has finished when this returns. The
  // node address is on loopback, which makes the echo relays eligible.
  relay_probe_thread(RelayProbeJob{link.viewer.sender(), 99, std::move(relays),
                                   *SocketAddress::from_ip("127.0.0.1", 21116), running});
  auto frame = link.host.inbound().recv_for(std::chrono::milliseconds(testing::kGenerousWaitMs));
  EXPECT_TRUE(frame.ok());
  // ASSERT macros need a void function, so a missing frame is recorded by the EXPECT above and an
  // empty report is returned.
  if (!frame.ok()) return {};
  EXPECT_EQ(frame.value->kind, MessageKind::kRelayProbeReport);
  return parse_relay_probe_report(frame.value->body).value_or(RelayProbeReport{});
}

// Sorted so that the order of the results does not matter. Repeats are kept, so a label reported
// twice would show.
std::vector<std::string> labels(const RelayProbeReport& report) {
  std::vector<std::string> out;
  for (const RelayProbeResult& result : report.results) out.push_back(result.label);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RelayProbe, ReportsTheRelaysThatEchoExactly) {
  ProbeEchoRelay good(ProbeEchoRelay::Mode::kEcho);
  ProbeEchoRelay other(ProbeEchoRelay::Mode::kOtherBytes);
  ProbeEchoRelay short_echo(ProbeEchoRelay::Mode::kTwelveBytes);
  ProbeEchoRelay duplicate(ProbeEchoRelay::Mode::kEcho);
  auto running = std::make_shared<std::atomic<bool>>(false);
  // Only the first entry should be reported. The others fail in turn by a changed byte, a missing
  // byte, a label already used, an address without a port and an ineligible address.
  const RelayProbeReport report = run_probe({{"好", good.address()},
                                             {"异", other.address()},
                                             {"短", short_echo.address()},
                                             {"好", duplicate.address()},
                                             {"无端口", "127.0.0.1"},
                                             {"不合格", "192.0.2.1:21117"}},
                                            running);
  EXPECT_EQ(report.probe_session, 99u);
  // An ASSERT, because the next line indexes the first result.
  ASSERT_EQ(labels(report), std::vector<std::string>{"好"});
  // A loopback round trip can take less than a millisecond, yet the reported time must not be 0.
  EXPECT_GE(report.results[0].rtt_ms, 1u);
  // The second relay with the same label is never dialled; the first one listed wins. The altered
  // echo was dialled once, so its absence comes from its answer.
  EXPECT_EQ(duplicate.connections(), 0);
  EXPECT_EQ(other.connections(), 1);
  EXPECT_FALSE(running->load());
}

TEST(RelayProbe, AtMostSixteenEntriesAndAnEmptyReportWithoutEligibleRelays) {
  ProbeEchoRelay relay(ProbeEchoRelay::Mode::kEcho);
  std::vector<RelayProbeTarget> twenty;
  // All twenty share one address and differ only in label, r0 to r19, so entries are not merged by
  // address.
  for (int i = 0; i < 20; ++i) twenty.push_back({"r" + std::to_string(i), relay.address()});
  auto running = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(run_probe(twenty, running).results.size(), 16u);
  // The four entries over the limit are not even dialled, rather than just left out of the report.
  EXPECT_EQ(relay.connections(), 16);

  // With no relay to dial, the node must still receive a report, since run_probe expects a frame.
  const RelayProbeReport none = run_probe({{"文档", "203.0.113.7:21117"}, {"保留", "0.0.0.1:21117"}}, running);
  EXPECT_EQ(none.probe_session, 99u);
  EXPECT_TRUE(none.results.empty());
  EXPECT_FALSE(running->load());
}

}  // namespace
}  // namespace jx::relay_probe_test
