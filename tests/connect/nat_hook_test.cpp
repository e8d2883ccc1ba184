// The connection manager's side of the NAT probe: started once with the first data port, and
// its events logged and kept by the poll.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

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
  ConnectionSetup setup;
  setup.nat_settings.stun_servers = {stun.address()};
  f.connection.configure(std::move(setup));
  NetTask& net = f.net;

  // Without a node profile the registration fails at once; the data port opens all the same.
  f.connection.start_signal_and_data_port();
  ASSERT_TRUE(net.lan.data_listener && net.signal.nat_started && net.signal.nat_results);
  // The listener goes away (as when the listeners are stopped); the next opening must not probe
  // again.
  f.connection.stop_listeners();
  ASSERT_FALSE(net.lan.data_listener);
  f.connection.start_signal_and_data_port();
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
  f.connection.stop_listeners();
}

TEST(NatHook, PollLogsAndKeepsTheCandidates) {
  testing::ConnectFixture f(machine_clock());
  NetTask& net = f.net;
  // The probe's reports come from the test: the stand-in keeps the probe's end of the channel.
  std::optional<Sender<NatEvent>> probe;
  ConnectionSetup setup;
  setup.nat_probe = [&probe](Sender<NatEvent> sender, uint16_t, NatProbeSettings, StopFlag, Clock&) -> Result<bool> {
    probe = std::move(sender);
    return true;
  };
  f.connection.configure(std::move(setup));
  f.connection.start_signal_and_data_port();
  ASSERT_TRUE(probe) << "the probe starts with the data port";
  Sender<NatEvent> sender = std::move(*probe);
  probe.reset();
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
  f.connection.stop_listeners();
}

}  // namespace
}  // namespace jx::nat_hook_test
