// Attacks from this machine and its network: another user's connections to a port forward, and
// spoofed LAN adverts from many sources.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "attack_support.h"
#include "connect/lan_discovery.h"
#include "session/port_forward.h"
#include "support/other_user.h"

namespace jx::attack::attack_local_test {
namespace {

TEST(AttackLocal, AnotherUsersConnectionsToAForwardAreRefused) {
  testing::LoopbackTransports link = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  HostPermissions rights;
  rights.port_forward = true;
  TunnelIdBases bases;
  std::vector<std::unique_ptr<PortForward>> forwards;
  ASSERT_TRUE(add_port_forward(&link.viewer.sender(), rights, "127.0.0.1:9", "", bases, forwards).ok);
  PortForward& forward = *forwards.back();
  for (int attempt = 0; attempt < 20; ++attempt) {
    const testing::OtherUserConnect seen = testing::connect_as_other_user(forward.local_port);
    if (seen == testing::OtherUserConnect::kNotRoot) GTEST_SKIP() << "needs root to act as another user";
    EXPECT_EQ(seen, testing::OtherUserConnect::kClosedByServer) << attempt;
  }
  // Nothing reached the host, and the forward's sixteen connections are all still there.
  EXPECT_FALSE(host_testing::next_of_kind(link.host, MessageKind::kTunnel, 300).has_value());
  EXPECT_EQ(forward.accepted_count->load(), 0u);
  Result<Socket> own = connect_tcp(*SocketAddress::from_ip("127.0.0.1", forward.local_port), 1000);
  ASSERT_TRUE(own.ok());
  std::optional<Frame> open = host_testing::next_of_kind(link.host, MessageKind::kTunnel);
  ASSERT_TRUE(open.has_value());
  Result<TunnelMsg> message = parse_tunnel_msg(open->body);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->value, (TunnelMsg::Value{TunnelMsg::Open{forward.tunnel_id_base, "127.0.0.1", 9}}));
}

TEST(AttackLocal, SpoofedAdvertsFromManySourcesKeepTheLanListAtItsCap) {
  // The discovery receiver on a port of its own.
  Socket receive_socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  SocketAddress address = *SocketAddress::from_ip("127.0.0.1", 0);
  ASSERT_EQ(::bind(receive_socket.fd(), reinterpret_cast<sockaddr*>(&address.storage), address.length), 0);
  address.length = sizeof address.storage;
  ::getsockname(receive_socket.fd(), reinterpret_cast<sockaddr*>(&address.storage), &address.length);
  set_receive_timeout(receive_socket.fd(), kLanSocketTimeoutMs);
  auto [records, receiver] = make_channel<LanDevice>(kLanRecordQueue);
  StopFlag stop = make_stop_flag();
  JoinHandle listening = spawn_thread("jx-lan-recv", [records, stop, socket = std::make_shared<Socket>(
                                                                          std::move(receive_socket))] {
    lan_receive_loop(records, "999999999", stop, std::move(*socket));
  });
  NetTask net;
  UiState ui;
  net.lan.events = std::move(receiver);

  // 200 source addresses of the loopback network, 30 made-up devices each.
  constexpr int kSources = 200;
  constexpr int kDevicesPerSource = 30;
  size_t most_listed = 0;
  for (int source = 0; source < kSources; ++source) {
    Socket sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    SocketAddress from = *SocketAddress::from_ip("127.0.1." + std::to_string(source + 1), 0);
    ASSERT_EQ(::bind(sender.fd(), reinterpret_cast<sockaddr*>(&from.storage), from.length), 0) << source;
    for (int device = 0; device < kDevicesPerSource; ++device) {
      const Advert advert{std::to_string(100'000'000 + source * 1000 + device), "假冒设备\r\n" + std::to_string(device),
                          Platform::kWindows, std::string(kAdvertVersion), 21118};
      const Bytes datagram = encode_lan_datagram(advert);
      ::sendto(sender.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address.storage),
               address.length);
    }
    // The poll takes records as window frames would.
    refresh_lan_devices(net, ui);
    most_listed = std::max(most_listed, net.lan.devices.size());
  }
  // Every source got through its burst: far more devices than the list holds.
  EXPECT_TRUE(testing::eventually([&] {
    refresh_lan_devices(net, ui);
    most_listed = std::max(most_listed, net.lan.devices.size());
    return net.lan.devices.size() == kMaxLanDevices;
  }));
  EXPECT_LE(most_listed, kMaxLanDevices);
  ASSERT_EQ(ui.lan_groups.size(), 1u);
  EXPECT_EQ(ui.lan_groups[0].rows.size(), kMaxLanDevices);
  for (const DeviceRow& row : ui.lan_groups[0].rows) EXPECT_EQ(row.name.find('\n'), std::string::npos);
  stop->store(true);
}

}  // namespace
}  // namespace jx::attack::attack_local_test
