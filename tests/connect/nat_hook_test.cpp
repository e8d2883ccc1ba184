// The connection manager's side of the NAT probe: started once with the first data port, and
// its events logged and kept by the poll.

#include <gtest/gtest.h>

#include <chrono>

#include "connect/data_port.h"
#include "connect/poll.h"
#include "connect_test_util.h"
#include "support/eventually.h"
#include "support/nat_fakes.h"
#include "support/test_env.h"
#include "support/fake_clock.h"

namespace jx::nat_hook_test {
namespace {

TEST(NatHook, TwoDataPortOpeningsStartOneProbeWithTheBoundPort) {
  testing::ConnectFixture f(machine_clock());
  testing::FakeStunServer stun(testing::FakeStunServer::Mode::kAnswer);
  NetTask& net = f.net;
  net.signal.nat_settings.stun_servers = {stun.address()};

  open_data_port_and_probe_nat(net);
  ASSERT_TRUE(net.lan.data_listener && net.signal.nat_started && net.signal.nat_results);
  // The listener goes away (as after a failed frame); the next opening must not probe again.
  net.lan.data_listener->stop->store(true);
  net.lan.data_listener.reset();
  open_data_port_and_probe_nat(net);
  ASSERT_TRUE(net.lan.data_listener);

  std::vector<NatEvent> events;
  for (;;) {
    Received<NatEvent> got = net.signal.nat_results->recv_for(std::chrono::milliseconds(testing::kGenerousWaitMs));
    if (got.status == RecvStatus::kDisconnected) break;
    ASSERT_TRUE(got.ok()) << "the probe did not end";
    events.push_back(std::move(*got.value));
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<StunMapping>(events[0]));
  EXPECT_EQ(stun.requests(), 1);
  net.lan.data_listener->stop->store(true);
}

TEST(NatHook, PollLogsAndKeepsTheCandidates) {
  testing::ConnectFixture f(machine_clock());
  NetTask& net = f.net;
  auto [sender, receiver] = make_channel<NatEvent>();
  net.signal.nat_results = std::move(receiver);
  sender.try_send(Ipv6Candidate{"[2001:db8:77::2]:21118"});
  sender.try_send(UpnpMapping{"203.0.113.9:21118"});
  sender.try_send(StunMapping{});
  f.pass();
  EXPECT_EQ(net.signal.ipv6_candidate, "[2001:db8:77::2]:21118");
  EXPECT_EQ(net.signal.upnp_candidate, "203.0.113.9:21118");
  ASSERT_TRUE(net.signal.nat_results) << "the probe may still report";

  sender.try_send(StunMapping{"203.0.113.9:40000"});
  { Sender<NatEvent> gone = std::move(sender); }
  f.pass();
  EXPECT_FALSE(net.signal.nat_results);

  const std::string log = testing::startup_log_text();
  EXPECT_NE(log.find("IPv6 直连候选 [2001:db8:77::2]:21118\n"), std::string::npos) << log;
  EXPECT_NE(log.find("UPnP 映射候选 203.0.113.9:21118\n"), std::string::npos) << log;
  EXPECT_NE(log.find("STUN 观察地址 203.0.113.9:40000（UDP）\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("STUN 观察地址"), log.rfind("STUN 观察地址")) << "an empty mapping logs nothing: " << log;
}

}  // namespace
}  // namespace jx::nat_hook_test
