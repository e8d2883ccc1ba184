/*
 * Tests LAN discovery from the wire format up to two complete connection managers that find each
 * other. Adverts travel as UDP datagrams into a receive loop, which filters them, limits them by
 * source and passes records through a channel; a refresh then turns the records into the device
 * list, and applied notices copy that list into the UI state. The lower tests use a fake clock, so
 * allowances and expiry depend on exact milliseconds, while the sockets and channel waits still
 * run in real time. The last two tests use the machine clock and the real discovery port, and need
 * a data port open before discovery can start.
 */
#include "connect/lan_discovery.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "support/connect_fixture.h"
#include "support/connection_manager_access.h"

namespace jx::lan_discovery_test {
namespace {

using namespace std::chrono_literals;

Advert sample_advert(std::string id = "123456789", std::string name = "书房电脑") {
  return Advert{std::move(id), std::move(name), Platform::kLinux, std::string(kAdvertVersion), 21118};
}

TEST(LanDatagram, EncodesMagicAndAdvertAndDecodesBack) {
  const Advert advert = sample_advert();
  const Bytes datagram = encode_lan_datagram(advert);
  // The fixed parts are the magic (4), the 8 bytes ahead of each of the three strings, the
  // platform (4), the 13-byte version and the port (2). With a 9-byte id and a name of four
  // characters at three UTF-8 bytes each, that makes 68 bytes.
  EXPECT_EQ(datagram.size(), 4 + 8 + advert.device_id.size() + 8 + advert.device_name.size() + 4 + 8 + 13 + 2);
  EXPECT_EQ(as_text(ByteView(datagram).first(4)), "JXLD");
  EXPECT_EQ(decode_lan_datagram(datagram), advert);

  // Extra bytes after the port are ignored, so a longer datagram still decodes to the same advert.
  Bytes trailing = datagram;
  trailing.push_back(0xEE);
  EXPECT_EQ(decode_lan_datagram(trailing), advert);
}

TEST(LanDatagram, RejectsForeignAndIncompleteDatagrams) {
  const Bytes good = encode_lan_datagram(sample_advert());
  Bytes wrong_magic = good;
  wrong_magic[3] = 'X';
  // The port is the last field, two bytes long, so this datagram is complete except for it.
  Bytes no_port(good.begin(), good.end() - 2);
  Bytes bad_platform = good;
  // The index skips the magic, the id and the name with the 8 bytes ahead of each: 4 + 8 + 9 + 8 +
  // 12 = 41, the first byte of the platform. It must change with the wire layout or with the
  // default id in sample_advert.
  bad_platform[4 + 8 + 9 + 8 + std::string("书房电脑").size()] = 7;
  // The first three cases end before, inside and right after the magic, so the decoder has to
  // check the length before each read.
  const Bytes cases[] = {Bytes{}, Bytes{'J', 'X', 'L'}, Bytes{'J', 'X', 'L', 'D'}, wrong_magic, no_port, bad_platform};
  for (const Bytes& datagram : cases) EXPECT_FALSE(decode_lan_datagram(datagram).has_value()) << datagram.size();
}

// A receive loop on an ephemeral UDP port of 127.0.0.1, fed by a plain sender socket.
struct ReceiverRig {
  // The loop's thread uses this clock until the destructor joins it, so a clock passed in must
  // outlive the rig. Tests declare theirs before the rig for that reason.
  Clock* clock = &machine_clock();
  Socket receive_socket;
  SocketAddress address;
  Socket send_socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  StopFlag stop = make_stop_flag();
  Receiver<LanDevice> records;
  JoinHandle thread;

  explicit ReceiverRig(Clock* with_clock = nullptr) {
    if (with_clock) clock = with_clock;
    receive_socket = Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel pick a free port, so the rig never collides with a running program or
    // another test.
    address = *SocketAddress::from_ip("127.0.0.1", 0);
    EXPECT_EQ(::bind(receive_socket.fd(), reinterpret_cast<sockaddr*>(&address.storage), address.length), 0);
    // getsockname reads the length as the room available and writes back the real size. Afterwards
    // address holds the port the kernel chose, which both send methods aim at.
    address.length = sizeof address.storage;
    ::getsockname(receive_socket.fd(), reinterpret_cast<sockaddr*>(&address.storage), &address.length);
    // Without a timeout, a receive on a quiet socket would block for good, the stop flag would go
    // unseen and the join in the destructor would hang.
    set_receive_timeout(receive_socket.fd(), kLanSocketTimeoutMs);
    auto [sender, receiver] = make_channel<LanDevice>(kLanRecordQueue);
    records = std::move(receiver);
    // The lambda is not mutable, so a Socket captured by value would be const inside it and could
    // not be moved into the loop. What a shared pointer points to can still be moved from.
    auto socket = std::make_shared<Socket>(std::move(receive_socket));
    thread = spawn_thread("jx-lan-recv", [sender = sender, stop = stop, socket = socket, clock = clock]() {
      // The id given here is the receiver's own; an advert carrying it counts as the machine
      // hearing itself.
      lan_receive_loop(sender, "999999999", stop, std::move(*socket), *clock);
    }).value();
  }
  // The flag has to be set before the join, as the loop ends only through it. Joining here, before
  // any member is destroyed, keeps the clock pointer and the channel valid for the thread.
  ~ReceiverRig() {
    stop->store(true);
    thread.join();
  }
  // Sends from its own socket on `ip`: another source, with its own allowance.
  void send_from(const char* ip, const Bytes& datagram) {
    Socket from(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    SocketAddress own = *SocketAddress::from_ip(ip, 0);
    // A failed assertion returns from this helper only; the calling test goes on and then fails
    // waiting for the record.
    ASSERT_EQ(::bind(from.fd(), reinterpret_cast<sockaddr*>(&own.storage), own.length), 0);
    ::sendto(from.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address.storage),
             address.length);
  }
  void send(const Bytes& datagram) {
    ::sendto(send_socket.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address.storage),
             address.length);
  }
};

TEST(LanReceive, DropsOwnOversizedAndForeignDatagramsAndKeepsListening) {
  ReceiverRig rig;
  rig.send(encode_lan_datagram(sample_advert("999999999", "我自己")));
  // The long name brings this datagram to 1156 bytes: 56 for everything else and 1100 for the
  // name.
  rig.send(encode_lan_datagram(sample_advert("111111111", std::string(1100, 'n'))));
  rig.send(to_bytes("hello"));
  rig.send(encode_lan_datagram(sample_advert("222222222", "客厅")));

  // Datagrams are read in order, so when the fourth arrives first, the three before it have been
  // dropped. The silence checked at the end shows that nothing came late either.
  auto received = rig.records.recv_for(2s);
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(received.value->device_id, "222222222");
  EXPECT_EQ(received.value->device_name, "客厅");
  EXPECT_EQ(received.value->platform, Platform::kLinux);
  EXPECT_EQ(received.value->data_port, 21118);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // sender's port is picked by the kernel and is left out.
  EXPECT_EQ(received.value->sender.to_string().rfind("127.0.0.1:", 0), 0u);
  EXPECT_FALSE(rig.records.recv_for(300ms).ok());
}

// Each advert claims a different device id, so only a limit by source address can hold the burst
// back. The fake clock stands still meanwhile, so no allowance returns while the datagrams are
// read.
TEST(LanReceive, OneSourceIsHeardAtItsRateAndWhatItSaysIsEscaped) {
  FakeClock clock(50'000);
  ReceiverRig rig(&clock);
  for (int i = 0; i < 100; ++i) {
    // The three escaped bytes are the UTF-8 form of U+202E, which reverses the direction of the
    // text after it. Together with the line break it could disturb a log or a list row.
    rig.send(encode_lan_datagram(sample_advert(std::to_string(100'000'000 + i), "假设备\r\n\xE2\x80\xAE")));
  }
  std::vector<LanDevice> got;
  while (got.size() < kLanAdvertBurst) {
    auto received = rig.records.recv_for(2s);
    ASSERT_TRUE(received.ok()) << got.size();
    got.push_back(std::move(*received.value));
  }
  EXPECT_FALSE(rig.records.recv_for(300ms).ok()) << "the rest of the burst is ignored";
  // An advert from another address, sent after the burst, is read after all of it: once it is
  // heard, no advert of the burst is left to take the allowance the clock is about to refill.
  rig.send_from("127.0.0.2", encode_lan_datagram(sample_advert("300000000", "标记")));
  auto marker = rig.records.recv_for(2s);
  ASSERT_TRUE(marker.ok());
  EXPECT_EQ(marker.value->device_id, "300000000") << "the rest of the burst is ignored";
  EXPECT_EQ(got[0].device_id, "100000000");
  // Each control character comes out as a literal backslash, a u and four hex digits, while the
  // Chinese characters stay as they are.
  EXPECT_EQ(got[0].device_name, "假设备\\u000d\\u000a\\u202e");
  // Time refills the source's allowance one advert at a time.
  clock.advance_ms(kLanAdvertRefillMs);
  // One refill interval has passed since the allowance ran out, so the first of these two adverts
  // spends the single unit gained and the second is refused.
  rig.send(encode_lan_datagram(sample_advert("200000000", "甲")));
  rig.send(encode_lan_datagram(sample_advert("200000001", "乙")));
  auto next = rig.records.recv_for(2s);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value->device_id, "200000000");
  EXPECT_FALSE(rig.records.recv_for(300ms).ok());
}

TEST(LanAdvertRate, BurstThenRefillPerAddressWithBoundedBookkeeping) {
  FakeClock clock(0);
  LanAdvertRate rate(clock);
  const SocketAddress a = *SocketAddress::from_ip("192.168.1.20", 21119);
  // Same address as the one above but another port: a sender must not gain a fresh allowance by
  // changing its source port.
  const SocketAddress a_other_port = *SocketAddress::from_ip("192.168.1.20", 5555);
  const SocketAddress b = *SocketAddress::from_ip("fe80::1", 21119);
  // The two ports take turns and together use up exactly one burst.
  for (uint32_t i = 0; i < kLanAdvertBurst; ++i) EXPECT_TRUE(rate.admit(i % 2 ? a : a_other_port)) << i;
  EXPECT_FALSE(rate.admit(a));
  EXPECT_TRUE(rate.admit(b));
  // One millisecond short of the interval still gives nothing. The refused call does not restart
  // the wait either, since the next millisecond brings the unit.
  clock.advance_ms(kLanAdvertRefillMs - 1);
  EXPECT_FALSE(rate.admit(a));
  clock.advance_ms(1);
  EXPECT_TRUE(rate.admit(a));
  EXPECT_FALSE(rate.admit(a));
  // A long silence refills to the burst, not beyond.
  clock.advance_ms(60'000);
  for (uint32_t i = 0; i < kLanAdvertBurst; ++i) EXPECT_TRUE(rate.admit(a)) << i;
  EXPECT_FALSE(rate.admit(a));
  // A device advertising every 2 s is always heard.
  for (int i = 0; i < 100; ++i) {
    clock.advance_ms(2000);
    EXPECT_TRUE(rate.admit(b));
  }
  // Many sources: the table stays bounded, and the sources beyond it share one rate instead of
  // each starting afresh.
  size_t admitted = 0;
  for (uint32_t i = 0; i < 5000; ++i) {
    const std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                           std::to_string(i % 256);
    admitted += rate.admit(*SocketAddress::from_ip(ip, 21119)) ? 1 : 0;
    EXPECT_LE(rate.tracked_sources(), kLanRateSources);
  }
  // A tracked source can have its one advert admitted, and all the sources beyond the table share
  // a single burst between them, hence the sum.
  EXPECT_LE(admitted, kLanRateSources + kLanAdvertBurst);
}

// Builds a record as the receive loop would deliver it. Every record has the same sender address,
// so devices in the list tests differ by id, and their rows by data port at most.
LanDevice heard(std::string id, std::string name, uint16_t data_port, int64_t at_ms) {
  LanDevice device;
  device.device_id = std::move(id);
  device.device_name = std::move(name);
  device.platform = Platform::kWindows;
  device.version = std::string(kAdvertVersion);
  device.data_port = data_port;
  device.sender = *SocketAddress::from_ip("192.168.1.20", 21119);
  device.last_seen_ms = at_ms;
  return device;
}

TEST(LanList, ReplacesInPlaceDropsPortZeroAndExpiresAtEightSeconds) {
  testing::ConnectFixture f(100'000);
  testing::LastingFakeClock& clock = f.clock;
  ConnectionManager& connection = f.connection;
  NetTask& net = f.net;
  UiState& ui = f.ui;
  // A group that is already there must survive the refresh, so the LAN group is expected after it,
  // at index 1.
  DeviceGroup other;
  other.key = "account";
  ui.lan_groups.push_back(other);
  auto [sender, receiver] = make_channel<LanDevice>(kLanRecordQueue);
  // The test's own channel takes the place of the one discovery would fill, so no socket or thread
  // is involved.
  net.lan.events = std::move(receiver);

  sender.try_send(heard("111111111", "甲", 21118, 100'000));
  sender.try_send(heard("222222222", "乙", 0, 100'000));
  sender.try_send(heard("333333333", "丙", 40000, 100'000));
  // The refresh drains the channel into the device list, and only applying the notices brings the
  // result into ui. Each later step repeats both calls in this order.
  ConnectionManagerAccess::refresh_lan_devices(connection);
  testing::apply_notices(connection, ui);
  ASSERT_EQ(ui.lan_groups.size(), 2u);
  DeviceGroup& lan = ui.lan_groups[1];
  EXPECT_EQ(lan.key, "lan");
  EXPECT_EQ(lan.label, "局域网设备");
  EXPECT_EQ(lan.icon, 2);
  EXPECT_EQ(lan.collapsed, 0);
  ASSERT_EQ(lan.rows.size(), 2u);
  // The row's address joins the sender's IP with the advertised data port, not with port 21119 the
  // advert came from.
  EXPECT_EQ(lan.rows[0], (DeviceRow{"192.168.1.20:21118", "甲", "Windows", std::nullopt, "局域网", 1, 0}));
  EXPECT_EQ(lan.rows[1].text, "192.168.1.20:40000");

  // A renamed device keeps its place; the user's collapse of the group survives the rebuild.
  lan.collapsed = 1;
  clock->advance_ms(3'000);
  sender.try_send(heard("111111111", "甲（新名）", 21118, 103'000));
  ConnectionManagerAccess::refresh_lan_devices(connection);
  testing::apply_notices(connection, ui);
  ASSERT_EQ(ui.lan_groups[1].rows.size(), 2u);
  EXPECT_EQ(ui.lan_groups[1].rows[0].name, "甲（新名）");
  EXPECT_EQ(ui.lan_groups[1].collapsed, 1);

  // The clock now stands at 107,999. The renamed device was heard again at 103,000, so it is under
  // 5 s old and outlasts the other.
  clock->advance_ms(4'999);  // "丙" heard 7.999 s ago
  ConnectionManagerAccess::refresh_lan_devices(connection);
  testing::apply_notices(connection, ui);
  EXPECT_EQ(ui.lan_groups[1].rows.size(), 2u);
  // An age of exactly 8,000 ms already counts as expired.
  clock->advance_ms(1);  // 8 s
  ConnectionManagerAccess::refresh_lan_devices(connection);
  testing::apply_notices(connection, ui);
  ASSERT_EQ(ui.lan_groups[1].rows.size(), 1u);
  EXPECT_EQ(ui.lan_groups[1].rows[0].name, "甲（新名）");
  ASSERT_EQ(net.lan.devices.size(), 1u);
}

// The clock stays at 100,000 throughout, so no device ages out and the cap alone decides what is
// listed.
TEST(LanList, HoldsAtMostItsCapKeepsWhatItListsAndMakesRoomOnlyForDevicesUsedBefore) {
  testing::ConnectFixture f(100'000);
  ConnectionManager& connection = f.connection;
  NetTask& net = f.net;
  UiState& ui = f.ui;
  auto [sender, receiver] = make_channel<LanDevice>(kLanRecordQueue);
  net.lan.events = std::move(receiver);
  const size_t total = kMaxLanDevices + 100;
  for (size_t i = 0; i < total; ++i) {
    ASSERT_EQ(sender.try_send(heard(std::to_string(100'000'000 + i), "设备", 21118, 100'000 + static_cast<int64_t>(i))),
              SendStatus::kOk);
    // A full queue would make the next try_send fail, so it is drained here. That also leaves room
    // for the one record sent after the loop.
    if (sender.queued() == kLanRecordQueue) {
      ConnectionManagerAccess::refresh_lan_devices(connection);
      testing::apply_notices(connection, ui);
    }
    EXPECT_LE(net.lan.devices.size(), kMaxLanDevices);
  }
  // One already listed comes again: it is refreshed in place, nothing else goes.
  ASSERT_EQ(sender.try_send(heard(std::to_string(100'000'000 + kMaxLanDevices - 1), "改名", 21118, 100'500)),
            SendStatus::kOk);
  ConnectionManagerAccess::refresh_lan_devices(connection);
  testing::apply_notices(connection, ui);
  ASSERT_EQ(net.lan.devices.size(), kMaxLanDevices);
  ASSERT_EQ(ui.lan_groups.at(0).rows.size(), kMaxLanDevices);
  // The first ones heard stay; the ones beyond the cap were never listed.
  EXPECT_EQ(net.lan.devices.front().device_id, "100000000");
  EXPECT_EQ(net.lan.devices.back().device_name, "改名");

  // A device the user connected to before gets in: the device listed last that the user never
  // connected to makes room, never one the user did connect to.
  connection.set_recent_connections({RecentConnection{"100000255", "改名", "", "局域网", 0, false},
                                     RecentConnection{"999999999", "书房", "", "局域网", 0, false}});
  // Room is sought from the end of the list: 100000255 is among the recent connections and stays,
  // so 100000254 before it is removed and the newcomer goes to the back.
  ASSERT_EQ(sender.try_send(heard("999999999", "书房", 21118, 100'600)), SendStatus::kOk);
  ConnectionManagerAccess::refresh_lan_devices(connection);
  testing::apply_notices(connection, ui);
  ASSERT_EQ(net.lan.devices.size(), kMaxLanDevices);
  EXPECT_EQ(net.lan.devices.back().device_id, "999999999");
  auto listed = [&](const std::string& id) {
    return std::any_of(net.lan.devices.begin(), net.lan.devices.end(),
                       [&](const LanDevice& d) { return d.device_id == id; });
  };
  // The ids written out here fit a cap of 256, where the last device listed is 100,000,000 + 255.
  // Another cap needs other ids.
  EXPECT_TRUE(listed("100000255"));
  EXPECT_FALSE(listed("100000254"));
}

// Returns an empty string when the log does not exist yet, because an unopened stream yields no
// characters. The last test relies on this to show that nothing was logged.
std::string read_start_log(const testing::ScopedLocalAppData& app_data) {
  std::ifstream in(app_data.root() / "澄岚远程" / "启动日志.txt");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One program on this machine: its data port opens on a free port at `open_data_port`.
struct Instance {
  StopFlag program_stop = make_stop_flag();
  // Must stay declared before net, which is a reference into this object's state.
  ConnectionManager connection{machine_clock()};
  // Read for the discovery's start and the devices heard.
  NetTask& net = ConnectionManagerAccess::state(connection);
  UiState ui;
  Instance(std::string id, std::string name) {
    ConnectionSetup setup;
    // The manager shares this flag, so setting it in the destructor reaches work the manager
    // started.
    setup.program_stop = program_stop;
    setup.data_port = 0;  // the program's own may be held by another test
    setup.nat_probe = {};  // no NAT probe: its outside servers are not what these tests look at
    connection.configure(std::move(setup));
    connection.set_identity(std::move(id), std::move(name));
  }
  ~Instance() { program_stop->store(true); }  // the NAT probe of the start ends early
  // The data port opens as at the program's start (no node profile is saved: no node is asked).
  void open_data_port() {
    connection.start_signal_and_data_port();
    EXPECT_NE(ConnectionManagerAccess::data_port(connection), 0);
  }
  // Null until a refresh has produced the group. The pointer leads into ui.lan_groups, so fetch it
  // again after applying notices.
  const DeviceGroup* lan_group() const {
    for (const DeviceGroup& g : ui.lan_groups) {
      if (g.key == "lan") return &g;
    }
    return nullptr;
  }
};

TEST(LanDiscovery, TwoInstancesHearEachOtherButNotThemselves) {
  testing::ScopedLocalAppData app_data;
  // This is the broadcast address of the loopback network: the adverts stay on this machine and
  // reach both instances, which listen on the same UDP port.
  set_lan_advert_address("127.255.255.255");
  Instance first("111111111", "一号机");
  Instance second("222222222", "二号机");
  first.open_data_port();
  second.open_data_port();
  ConnectionManagerAccess::start_lan_discovery_if_due(first.connection);
  ConnectionManagerAccess::start_lan_discovery_if_due(second.connection);
  ASSERT_TRUE(first.net.lan.discovery_started);
  ASSERT_TRUE(second.net.lan.discovery_started);
  EXPECT_NE(read_start_log(app_data).find("局域网自动发现已启动（UDP 21119）\n"), std::string::npos);

  // Polls for at most 60 × 50 ms = 3 s and stops as soon as both sides have heard a device.
  for (int i = 0; i < 60 && (first.net.lan.devices.empty() || second.net.lan.devices.empty()); ++i) {
    std::this_thread::sleep_for(50ms);
    ConnectionManagerAccess::refresh_lan_devices(first.connection);
    testing::apply_notices(first.connection, first.ui);
    ConnectionManagerAccess::refresh_lan_devices(second.connection);
    testing::apply_notices(second.connection, second.ui);
  }
  // A broadcast also returns to its sender, so a count of exactly one shows that each instance
  // leaves itself out.
  ASSERT_EQ(first.net.lan.devices.size(), 1u);
  ASSERT_EQ(second.net.lan.devices.size(), 1u);
  EXPECT_EQ(first.net.lan.devices[0].device_id, "222222222");
  EXPECT_EQ(second.net.lan.devices[0].device_id, "111111111");
  ASSERT_NE(first.lan_group(), nullptr);
  EXPECT_EQ(first.lan_group()->rows.at(0).text, "127.0.0.1:" + std::to_string(ConnectionManagerAccess::data_port(second.connection)));
  EXPECT_EQ(first.lan_group()->rows.at(0).name, "二号机");
  EXPECT_EQ(lan_device_address_text(second.net.lan.devices[0]), "127.0.0.1:" + std::to_string(ConnectionManagerAccess::data_port(first.connection)));
  set_lan_advert_address(kDefaultAdvertAddress);
}

TEST(LanDiscovery, StartWaitsForTheDataPortAndRetriesWhileThePortIsHeld) {
  testing::ScopedLocalAppData app_data;
  Instance instance("111111111", "一号机");
  // Without a data port there is nothing to advertise, so the call returns without trying the
  // socket or writing to the log.
  ConnectionManagerAccess::start_lan_discovery_if_due(instance.connection);  // no data port yet
  EXPECT_FALSE(instance.net.lan.discovery_started);
  EXPECT_EQ(read_start_log(app_data), "");

  // Another program holds UDP 21119 without address reuse.
  Socket holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  SocketAddress any = *SocketAddress::from_ip("0.0.0.0", kLanDiscoveryPort);
  // On Linux two UDP sockets can share a port only if both allow address reuse, so this plain bind
  // shuts discovery out even if its own socket asks for it.
  ASSERT_EQ(::bind(holder.fd(), reinterpret_cast<sockaddr*>(&any.storage), any.length), 0);
  instance.open_data_port();
  ConnectionManagerAccess::start_lan_discovery_if_due(instance.connection);
  // A failed start leaves discovery due, so the second call tries again at once and logs a second
  // line, which the search past the first match finds.
  ConnectionManagerAccess::start_lan_discovery_if_due(instance.connection);
  EXPECT_FALSE(instance.net.lan.discovery_started);
  const std::string log = read_start_log(app_data);
  const std::string line = "局域网发现启动失败：Address already in use\n";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(log.find(line, log.find(line) + 1), std::string::npos) << log;

  // Assigning an empty Socket closes the held descriptor and frees the port; the next call then
  // succeeds on the same instance.
  holder = Socket();
  ConnectionManagerAccess::start_lan_discovery_if_due(instance.connection);
  EXPECT_TRUE(instance.net.lan.discovery_started);
}

}  // namespace
}  // namespace jx::lan_discovery_test
