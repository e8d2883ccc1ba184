// Attacks from this machine and its network: another user's connections to a port forward, and
// spoofed LAN adverts from many sources.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "attack_support.h"
#include "connect/lan_discovery.h"
#include "session/port_forward.h"
#include "support/other_user.h"
#include "support/fake_clock.h"
#include "support/connect_fixture.h"
#include "support/connection_manager_access.h"
#include "model/ui_state.h"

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

// The real discovery receive loop on a port of its own, handing records to `records`; stops
// and joins when it goes.
struct LanReceiver {
  SocketAddress address = *SocketAddress::from_ip("127.0.0.1", 0);
  StopFlag stop = make_stop_flag();
  JoinHandle thread;

  explicit LanReceiver(Sender<LanDevice> records) {
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address.storage), address.length), 0);
    address.length = sizeof address.storage;
    ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address.storage), &address.length);
    set_receive_timeout(socket.fd(), kLanSocketTimeoutMs);
    thread = spawn_thread("jx-lan-recv", [records, stop = stop, shared = std::make_shared<Socket>(std::move(socket))] {
      lan_receive_loop(records, "999999999", stop, std::move(*shared), machine_clock());
    }).value();
  }
  ~LanReceiver() {
    stop->store(true);
    thread.join();
  }
};

TEST(AttackLocal, SpoofedAdvertsFromManySourcesKeepTheLanListAtItsCap) {
  auto [records, receiver] = make_channel<LanDevice>(kLanRecordQueue);
  LanReceiver lan(records);
  SocketAddress& address = lan.address;
  testing::ConnectFixture f(machine_clock());
  ConnectionManager& connection = f.connection;
  NetTask& net = f.net;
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
    ConnectionManagerAccess::refresh_lan_devices(connection);
    most_listed = std::max(most_listed, net.lan.devices.size());
  }
  // Every source got through its burst: far more devices than the list holds.
  EXPECT_TRUE(testing::eventually([&] {
    ConnectionManagerAccess::refresh_lan_devices(connection);
    most_listed = std::max(most_listed, net.lan.devices.size());
    return net.lan.devices.size() == kMaxLanDevices;
  }));
  EXPECT_LE(most_listed, kMaxLanDevices);
  f.apply_notices();
  ASSERT_EQ(f.ui.lan_groups.size(), 1u);
  EXPECT_EQ(f.ui.lan_groups[0].rows.size(), kMaxLanDevices);
  for (const DeviceRow& row : f.ui.lan_groups[0].rows) EXPECT_EQ(row.name.find('\n'), std::string::npos);
}

// 2,000 spoofed source addresses, 30 made-up devices each, while three real devices are listed
// and keep advertising, and a device the user connected to before turns up in the middle. The
// real receive loop and the poll's list; the test counts what reaches the poll. Once listed, no
// device the user has seen or connected to may be pushed out by the rest of the flood.
TEST(AttackLocal, SpoofedAdvertsFromTwoThousandSourcesPushOutNoKnownDevice) {
  // Large enough that the test's forwarding, not the channel, decides what is counted.
  auto [records, received] = make_channel<LanDevice>(1u << 20);
  LanReceiver lan(records);
  SocketAddress& address = lan.address;
  testing::ConnectFixture f(machine_clock());
  ConnectionManager& connection = f.connection;
  NetTask& net = f.net;
  auto [to_poll, poll_events] = make_channel<LanDevice>(kLanRecordQueue);
  net.lan.events = std::move(poll_events);
  size_t reached = 0;
  auto take = [&, &received = received, &to_poll = to_poll] {
    for (Received<LanDevice> got = received.try_recv(); got.ok(); got = received.try_recv()) {
      ++reached;
      (void)to_poll.try_send(std::move(*got.value));
      if (to_poll.queued() == kLanRecordQueue) ConnectionManagerAccess::refresh_lan_devices(connection);
    }
    ConnectionManagerAccess::refresh_lan_devices(connection);
  };
  auto send_advert = [&](const Socket& from, const std::string& id, const std::string& name) {
    const Bytes datagram = encode_lan_datagram(Advert{id, name, Platform::kWindows, std::string(kAdvertVersion), 21118});
    ::sendto(from.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address.storage),
             address.length);
  };
  auto bound_from = [](const std::string& ip) {
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    SocketAddress from = *SocketAddress::from_ip(ip, 0);
    EXPECT_EQ(::bind(socket.fd(), reinterpret_cast<sockaddr*>(&from.storage), from.length), 0) << ip;
    return socket;
  };
  auto listed = [&](const std::string& id) {
    return std::any_of(net.lan.devices.begin(), net.lan.devices.end(),
                       [&](const LanDevice& d) { return d.device_id == id; });
  };

  const auto flood_started = std::chrono::steady_clock::now();
  std::vector<Socket> real;
  const std::vector<std::string> real_ids = {"111000111", "222000222", "333000333"};
  for (size_t i = 0; i < real_ids.size(); ++i) real.push_back(bound_from("127.0.0." + std::to_string(11 + i)));
  auto real_adverts = [&] {
    for (size_t i = 0; i < real.size(); ++i) send_advert(real[i], real_ids[i], "真实设备");
  };
  real_adverts();
  ASSERT_TRUE(testing::eventually([&] {
    take();
    return listed(real_ids[0]) && listed(real_ids[1]) && listed(real_ids[2]);
  }));
  connection.set_recent_connections({RecentConnection{"444000444", "书房", "", "局域网", 0, false}});
  Socket returning = bound_from("127.0.0.14");

  constexpr int kSources = 2000;
  constexpr int kDevicesPerSource = 30;
  size_t most_listed = 0;
  for (int source = 0; source < kSources; ++source) {
    Socket sender = bound_from("127.0." + std::to_string(20 + source / 250) + "." + std::to_string(1 + source % 250));
    for (int device = 0; device < kDevicesPerSource; ++device) {
      send_advert(sender, std::to_string(500'000'000 + source * 100 + device), "假冒设备");
    }
    if (source % 100 == 0) real_adverts();  // the real devices go on advertising
    if (source == kSources / 2) {
      // It advertises again until one of its adverts gets through (a loaded machine's socket
      // buffer may lose a datagram, as a network may), then the flood goes on.
      ASSERT_TRUE(testing::eventually([&] {
        send_advert(returning, "444000444", "书房");
        take();
        return listed("444000444");
      }));
    }
    take();
    most_listed = std::max(most_listed, net.lan.devices.size());
  }
  // Everything sent has been read once a real device's newest advert is listed.
  ASSERT_TRUE(testing::eventually([&] {
    send_advert(real[0], real_ids[0], "最后一次");
    take();
    return std::any_of(net.lan.devices.begin(), net.lan.devices.end(),
                       [&](const LanDevice& d) { return d.device_name == "最后一次"; });
  }));
  const int64_t flood_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - flood_started).count();
  std::printf("spoofed adverts: %d sent from %d sources in %lld ms, %zu reached the poll; %zu devices listed at most\n",
              kSources * kDevicesPerSource, kSources, static_cast<long long>(flood_ms), reached, most_listed);
  EXPECT_LE(most_listed, kMaxLanDevices);
  for (const std::string& id : real_ids) EXPECT_TRUE(listed(id)) << id;
  EXPECT_TRUE(listed("444000444"));
  // Past its table's size the rate still holds: the sources beyond share one rate. A source's
  // bucket that has filled up again is forgotten, and its place goes to a new source with a full
  // burst: each burst's worth of refill time the flood lasts (a slow run's flood can), the table
  // may hand out its bursts once more; the shared rate refills as well.
  const int64_t table_rounds = 1 + flood_ms / (int64_t{kLanAdvertBurst} * kLanAdvertRefillMs);
  EXPECT_LE(static_cast<int64_t>(reached),
            static_cast<int64_t>(kLanRateSources * kLanAdvertBurst) * table_rounds + flood_ms / kLanAdvertRefillMs + 200);
}

}  // namespace
}  // namespace jx::attack::attack_local_test
