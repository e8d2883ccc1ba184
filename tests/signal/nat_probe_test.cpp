// The NAT probe over loopback: the STUN step against fake servers, the probe's stop, and the
// gateway exchange's bounds against endless, oversized, dripping and silent fakes.

#include "signal/nat_probe.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "support/nat_fakes.h"
#include "signal/nat_probe_run.h"
#include "support/eventually.h"
#include "support/fake_clock.h"

namespace jx::nat_probe_test {
namespace {

using testing::FakeHttpGateway;
using testing::FakeHttpReply;
using testing::FakeStunServer;
using testing::SynDroppingListener;

// Every event of one probe run, until it drops its sender.
TEST(NatProbe, StunServersAreAskedInOrderUntilOneAnswers) {
  FakeStunServer wrong_id(FakeStunServer::Mode::kWrongId);
  FakeStunServer ipv6_only(FakeStunServer::Mode::kIpv6Only);
  FakeStunServer oversized(FakeStunServer::Mode::kOversized);
  FakeStunServer silent(FakeStunServer::Mode::kSilent);
  FakeStunServer answering(FakeStunServer::Mode::kAnswer);
  FakeStunServer never_asked(FakeStunServer::Mode::kAnswer);
  NatProbeSettings settings;
  settings.stun_servers = {wrong_id.address(), ipv6_only.address(), oversized.address(),
                           silent.address(),   answering.address(), never_asked.address()};

  // Loopback only: no global IPv6 address, and the SSDP search cannot be sent.
  const std::vector<NatEvent> events = testing::run_nat_probe(settings, 21118);
  ASSERT_EQ(events.size(), 1u);
  const auto* stun = std::get_if<StunMapping>(&events[0]);
  ASSERT_TRUE(stun && stun->address);
  EXPECT_TRUE(stun->address->starts_with("127.0.0.1:")) << *stun->address;
  // A wrong answer or none uses up an attempt; IPv6-only and truncated answers give nothing.
  EXPECT_EQ(wrong_id.requests(), 3);
  EXPECT_EQ(ipv6_only.requests(), 3);
  EXPECT_EQ(oversized.requests(), 3);
  EXPECT_EQ(silent.requests(), 3);
  EXPECT_EQ(answering.requests(), 1);
  EXPECT_EQ(never_asked.requests(), 0);
}

TEST(NatProbe, WithoutAnswerTheLastEventIsAnEmptyStunMapping) {
  FakeStunServer silent(FakeStunServer::Mode::kSilent);
  NatProbeSettings settings;
  settings.stun_servers = {silent.address()};
  EXPECT_EQ(testing::run_nat_probe(settings, 21118), std::vector<NatEvent>{StunMapping{}});
  settings.stun_servers = {};
  EXPECT_EQ(testing::run_nat_probe(settings, 21118), std::vector<NatEvent>{StunMapping{}});
}

TEST(NatProbe, StopOrAGoneReceiverEndsTheProbeWithoutFurtherEvents) {
  // Twenty silent servers would hold the probe for 36 s, beyond the generous wait.
  FakeStunServer silent(FakeStunServer::Mode::kSilent);
  NatProbeSettings settings;
  settings.stun_servers = std::vector<std::string>(20, silent.address());

  const size_t threads_before = background_thread_count();
  auto [sender, receiver] = make_channel<NatEvent>();
  StopFlag stop = make_stop_flag();
  ASSERT_TRUE(start_nat_probe(std::move(sender), 21118, settings, stop, machine_clock()).ok());
  ASSERT_TRUE(testing::eventually([&] { return silent.requests() > 0; }));
  stop->store(true);
  Received<NatEvent> got = receiver.recv_for(std::chrono::milliseconds(testing::kGenerousWaitMs));
  EXPECT_EQ(got.status, RecvStatus::kDisconnected);

  auto [sender2, receiver2] = make_channel<NatEvent>();
  ASSERT_TRUE(start_nat_probe(std::move(sender2), 21118, settings, make_stop_flag(), machine_clock()).ok());
  const int asked = silent.requests();
  ASSERT_TRUE(testing::eventually([&] { return silent.requests() > asked; }));
  { Receiver<NatEvent> dropped = std::move(receiver2); }
  // Both probes end long before their servers would have been asked through.
  EXPECT_TRUE(testing::eventually([&] { return background_thread_count() == threads_before; }));
}

const std::string kOkHead = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n";

TEST(NatProbe, SoapCallReturnsTheWholeAnswerWithinItsBounds) {
  struct Case {
    const char* what;
    FakeHttpReply reply;
    bool answered;
  };
  const std::string exactly_cap = kOkHead + std::string(kSoapAnswerMaxBytes - kOkHead.size(), 'x');
  const Case cases[] = {
      {"plain answer", {FakeHttpReply::Mode::kWhole, kOkHead + "<ok/>"}, true},
      {"answer of exactly the cap", {FakeHttpReply::Mode::kWhole, exactly_cap}, true},
      {"one byte beyond the cap", {FakeHttpReply::Mode::kWhole, exactly_cap + "x"}, false},
      {"endless answer", {FakeHttpReply::Mode::kEndless, std::string(4096, 'x')}, false},
      {"dripping answer", {FakeHttpReply::Mode::kDrip, kOkHead}, false},
      {"closed without answer", {FakeHttpReply::Mode::kSilentClose, ""}, true},
  };
  for (const Case& c : cases) {
    FakeHttpGateway gateway("127.0.0.1", {c.reply});
    const std::optional<std::string> answer =
        upnp_soap_call(gateway.authority(), "/ctl", "urn:x#Act", "<b/>", make_stop_flag(), machine_clock());
    EXPECT_EQ(answer.has_value(), c.answered) << c.what;
    if (answer && c.reply.mode == FakeHttpReply::Mode::kWhole) {
      EXPECT_EQ(*answer, c.reply.bytes) << c.what;
    }
    ASSERT_EQ(gateway.requests().size(), 1u) << c.what;
    EXPECT_EQ(gateway.requests()[0], soap_request_text(gateway.authority(), "/ctl", "urn:x#Act", "<b/>")) << c.what;
  }

  SynDroppingListener dropping("127.0.0.1");
  EXPECT_EQ(upnp_soap_call("127.0.0.1:" + std::to_string(dropping.port()), "/", "urn:x#Act", "", make_stop_flag(), machine_clock()),
            std::nullopt);
}

TEST(NatProbe, StopEndsAGatewayExchangeThatNothingElseWouldEnd) {
  // With the clock frozen neither the read time-out nor the exchange deadline ever passes, and
  // the dripping answer never reaches the cap in the test's time: only the stop ends the call.
  testing::LastingFakeClock frozen;
  FakeHttpGateway dripping("127.0.0.1", {{FakeHttpReply::Mode::kDrip, kOkHead}});
  StopFlag stop = make_stop_flag();
  std::optional<std::string> answer = "not yet";
  std::thread call([&] { answer = upnp_soap_call(dripping.authority(), "/ctl", "urn:x#Act", "<b/>", stop, *frozen); });
  ASSERT_TRUE(testing::eventually([&] { return dripping.requests().size() == 1; }));
  stop->store(true);
  call.join();
  EXPECT_EQ(answer, std::nullopt);
}

TEST(NatProbe, AuthorityWithoutPortMeansPort80) {
  // This test's namespace is its own, so port 80 is free.
  auto listener = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 80));
  ASSERT_TRUE(listener.ok()) << listener.error().text;
  std::thread server([&] {
    auto accepted = listener->accept(testing::kGenerousWaitMs);
    ASSERT_TRUE(accepted.ok());
    char buffer[1024];
    std::string request;
    while (request.find("<b/>") == std::string::npos) {
      const ssize_t got = ::recv(accepted->fd(), buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << request;
    send_all(accepted->fd(), as_bytes(kOkHead));
  });
  EXPECT_EQ(upnp_soap_call("127.0.0.1", "/ctl", "urn:x#Act", "<b/>", make_stop_flag(), machine_clock()), kOkHead);
  server.join();
}

}  // namespace
}  // namespace jx::nat_probe_test
