/*
 * Lets instances on one local network find each other by UDP broadcast and keeps the list of
 * devices shown to the user. Two background threads share one socket: lan_advert_loop repeats this
 * host's advert, and lan_receive_loop turns other hosts' datagrams into LanDevice records. The
 * records reach the connection manager through a bounded channel, and refresh_lan_devices merges
 * them there, so neither thread touches the device list. Discovery starts after the data listener
 * exists, because the advert carries its port.
 */
#include "connect/lan_discovery.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "base/peer_text.h"
#include "base/thread.h"

namespace jx {
namespace {

// Guards g_advert_address, which is copied out under the lock. start_discovery reads it once, so
// an address set later does not change a discovery already running.
std::mutex g_target_mutex;
std::string g_advert_address{kDefaultAdvertAddress};

std::string advert_address() {
  std::lock_guard lock(g_target_mutex);
  return g_advert_address;
}

std::string errno_message() { return std::strerror(errno); }

void set_send_timeout(int fd, int timeout_ms) {
  // Splits milliseconds into whole seconds and microseconds: 1,500 becomes 1 s and 500,000 µs.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The UDP socket both threads use: bound to 0.0.0.0:21119, broadcast allowed, address reuse
// on so that several instances of one machine can listen side by side.
Result<Socket> open_discovery_socket() {
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!socket.valid()) return Error(errno_message(), ErrorKind::kIo);
  const int one = 1;
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return Error(errno_message(), ErrorKind::kIo);
  }
  const SocketAddress any = *SocketAddress::from_ip("0.0.0.0", kLanDiscoveryPort);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any.storage), any.length) != 0) {
    return Error(errno_message(), ErrorKind::kIo);
  }
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    return Error(errno_message(), ErrorKind::kIo);
  }
  // Without a time-out, recvfrom could block for good on a quiet network; the receive thread would
  // then miss the stop flag and the join in the destructor would hang.
  set_receive_timeout(socket.fd(), kLanSocketTimeoutMs);
  set_send_timeout(socket.fd(), kLanSocketTimeoutMs);
  return socket;
}

// Owns the discovery threads; stops and joins them when the connection manager goes away.
struct LanDiscovery {
  StopFlag stop = make_stop_flag();
  JoinHandle advert_thread;
  JoinHandle receive_thread;

  ~LanDiscovery() {
    // The flag is set before either join, because both loops end only when they see it.
    stop->store(true);
    advert_thread.join();
    receive_thread.join();
  }
};

Result<std::shared_ptr<LanDiscovery>> start_discovery(const Advert& advert, const std::string& own_id,
                                                      Sender<LanDevice> records, Clock& clock) {
  const std::string target_ip = advert_address();
  const auto target = SocketAddress::from_ip(target_ip, kLanDiscoveryPort);
  if (!target) return Error("无效的广播地址 " + target_ip, ErrorKind::kInvalidInput);
  JX_ASSIGN_OR_RETURN(Socket socket, open_discovery_socket());
  // A second descriptor for the same socket lets each thread own and close its own, while the port
  // and the time-outs stay shared.
  Socket second(::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0));
  if (!second.valid()) return Error(errno_message(), ErrorKind::kIo);

  auto discovery = std::make_shared<LanDiscovery>();
  // On a failed start the discovery's destructor stops the thread already started.
  auto advert_socket = std::make_shared<Socket>(std::move(socket));
  JX_ASSIGN_OR_RETURN(discovery->advert_thread,
                      spawn_thread("jx-lan-advert",
                                   [datagram = encode_lan_datagram(advert), address = *target, stop = discovery->stop,
                                    advert_socket]() { lan_advert_loop(datagram, address, stop, std::move(*advert_socket)); }));
  auto receive_socket = std::make_shared<Socket>(std::move(second));
  // The receive thread holds the clock by reference, so the clock must outlive the discovery.
  JX_ASSIGN_OR_RETURN(discovery->receive_thread,
                      spawn_thread("jx-lan-recv", [records, own_id, stop = discovery->stop, receive_socket, &clock]() {
                        lan_receive_loop(records, own_id, stop, std::move(*receive_socket), clock);
                      }));
  return discovery;
}

void sleep_unless_stopped(const StopFlag& stop, int total_ms) {
  // Sleeping in slices lets a stop be noticed after about 50 ms at the latest. A total of 120 ms
  // is slept as 50, 50 and 20.
  constexpr int kSliceMs = 50;
  for (int waited = 0; waited < total_ms && !stop->load(); waited += kSliceMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kSliceMs, total_ms - waited)));
  }
}

// Whether the user connected to `device` before: its ID or its address is among the recent
// connections.
bool connected_before(const std::vector<RecentConnection>& recent_connections, const LanDevice& device) {
  const std::string address = lan_device_address_text(device);
  return std::any_of(recent_connections.begin(), recent_connections.end(), [&](const RecentConnection& recent) {
    return recent.device_id == device.device_id || recent.device_id == address;
  });
}

DeviceRow lan_row(const LanDevice& device) {
  DeviceRow row;
  row.text = lan_device_address_text(device);
  row.name = device.device_name;
  row.platform_label = std::string(platform_display_name(device.platform));
  row.route_label = std::string(kLanRouteLabel);
  // A listed device counts as online; one that falls silent loses its row instead of having this
  // set to 0.
  row.online = 1;
  row.is_self = 0;
  return row;
}

}  // namespace

Bytes encode_lan_datagram(const Advert& advert) {
  Bytes datagram(kLanMagic.begin(), kLanMagic.end());
  const Bytes body = encode_wire(advert);
  datagram.insert(datagram.end(), body.begin(), body.end());
  return datagram;
}

std::optional<Advert> decode_lan_datagram(ByteView datagram) {
  // The length test comes first, so a datagram shorter than the prefix is refused before first()
  // looks at it. Other programs' traffic on the port ends here too.
  if (datagram.size() < kLanMagic.size() || as_text(datagram.first(kLanMagic.size())) != kLanMagic) {
    return std::nullopt;
  }
  auto advert = decode_wire<Advert>(datagram.subspan(kLanMagic.size()));
  if (!advert.ok()) return std::nullopt;
  return std::move(advert).value();
}

void set_lan_advert_address(std::string_view ipv4) {
  std::lock_guard lock(g_target_mutex);
  g_advert_address = std::string(ipv4);
}

// The limit is keyed on the raw address bytes without the port, so a sender gains no new allowance
// by changing its source port.
bool LanAdvertRate::admit(const SocketAddress& source) {
  std::string key;
  if (source.family() == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(source.storage).sin_addr;
    key.assign(reinterpret_cast<const char*>(&v4), sizeof v4);
  } else if (source.family() == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(source.storage).sin6_addr;
    key.assign(reinterpret_cast<const char*>(&v6), sizeof v6);
  }
  return rate_.admit(key, clock_.monotonic_ms());
}

std::string lan_device_address_text(const LanDevice& device) {
  // Works on a copy of the sender's address. Its port is the one the advert was sent from, so the
  // advertised data port replaces it, in network byte order, to give the address to connect to.
  SocketAddress address = device.sender;
  if (address.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(device.data_port);
  } else if (address.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(device.data_port);
  }
  return address.to_string();
}

void lan_advert_loop(Bytes datagram, const SocketAddress& target, const StopFlag& stop, Socket socket) {
  while (!stop->load()) {
    ::sendto(socket.fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&target.storage), target.length);
    sleep_unless_stopped(stop, kAdvertIntervalMs);
  }
}

void lan_receive_loop(Sender<LanDevice> out, std::string own_id, const StopFlag& stop, Socket socket,
                      Clock& clock) {
  uint8_t buffer[kLanReceiveBuffer];
  LanAdvertRate rate(clock);
  while (!stop->load()) {
    LanDevice record;
    record.sender.length = sizeof record.sender.storage;
    // MSG_TRUNC makes the call report the datagram's real length, so an oversized one is seen.
    const ssize_t got = ::recvfrom(socket.fd(), buffer, sizeof buffer, MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&record.sender.storage), &record.sender.length);
    // A time-out or receive error gives a negative count and leads back to the stop check. A
    // datagram of exactly the buffer's size is still used; one byte more and it is dropped, since
    // its tail is lost.
    if (got < 0 || static_cast<size_t>(got) > sizeof buffer) continue;
    auto advert = decode_lan_datagram(ByteView(buffer, static_cast<size_t>(got)));
    // A broadcast can also come back to its sender, so the host's own ID is filtered out. This
    // happens before the rate limit, so own and unreadable datagrams use up no allowance.
    if (!advert || advert->device_id == own_id) continue;
    if (!rate.admit(record.sender)) continue;
    // Anyone on the network can send an advert: what it says is shown and logged escaped.
    record.device_id = escape_peer_text(advert->device_id);
    record.device_name = escape_peer_text(advert->device_name);
    record.platform = advert->platform;
    record.version = escape_peer_text(advert->version);
    record.data_port = advert->data_port;
    record.last_seen_ms = clock.monotonic_ms();
    out.try_send(std::move(record));  // a full or closed channel drops the record
  }
}

void ConnectionManager::start_lan_discovery_if_due() {
  if (net_.lan.discovery_started || !net_.lan.data_listener) return;
  Advert advert{own_id_, own_name_, Platform::kWindows, std::string(kAdvertVersion), net_.lan.data_port};
  auto [sender, receiver] = make_channel<LanDevice>(kLanRecordQueue);
  auto discovery = start_discovery(advert, own_id_, std::move(sender), *net_.clock);
  // discovery_started stays false on a failure, so a later call tries again.
  if (!discovery.ok()) {
    log_line(format_text(kLanStartFailedLog, {discovery.error().text}));
    return;
  }
  net_.lan.discovery = std::move(discovery).value();
  net_.lan.events = std::move(receiver);
  net_.lan.discovery_started = true;
  log_line(kLanStartedLog);
}

void ConnectionManager::refresh_lan_devices() {
  bool changed = false;
  if (net_.lan.events) {
    while (true) {
      auto received = net_.lan.events->try_recv();
      if (!received.ok()) break;
      LanDevice& record = *received.value;
      // A device that advertises no data port cannot be connected to, so it is not listed.
      if (record.data_port == 0) continue;
      auto same = std::find_if(net_.lan.devices.begin(), net_.lan.devices.end(),
                               [&](const LanDevice& d) { return d.device_id == record.device_id; });
      if (same != net_.lan.devices.end()) {
        // The new record replaces the old one in place, so a changed address, name or port shows,
        // while first_seen_ms keeps the device's age for the choice made when the list is full.
        record.first_seen_ms = same->first_seen_ms;
        *same = std::move(record);
      } else {
        record.first_seen_ms = record.last_seen_ms;
        if (net_.lan.devices.size() >= kMaxLanDevices) {
          // Adverts are not authenticated: a newcomer never pushes out a device already listed,
          // unless the user connected to it before; then the device listed last that the user
          // never connected to makes room.
          if (!connected_before(recent_, record)) continue;
          auto newest = net_.lan.devices.end();
          for (auto it = net_.lan.devices.begin(); it != net_.lan.devices.end(); ++it) {
            if (connected_before(recent_, *it)) continue;
            // With >= the later of two equal times wins: for first_seen_ms of 100, 300 and 300
            // among devices never connected to, the third makes room.
            if (newest == net_.lan.devices.end() || it->first_seen_ms >= newest->first_seen_ms) newest = it;
          }
          // The whole list consists of devices the user connected to before, so the newcomer is
          // dropped instead.
          if (newest == net_.lan.devices.end()) continue;
          net_.lan.devices.erase(newest);
        }
        net_.lan.devices.push_back(std::move(record));
      }
      changed = true;
    }
  }
  // Runs even when no record came in, since a device that fell silent sends nothing that could
  // trigger its removal.
  const int64_t now_ms = net_.clock->monotonic_ms();
  changed |= std::erase_if(net_.lan.devices, [&](const LanDevice& d) {
               return (now_ms - d.last_seen_ms) / 1000 >= kLanDeviceLifetimeSeconds;
             }) > 0;
  if (!changed) return;

  status_.lan_devices.clear();
  for (const LanDevice& device : net_.lan.devices) status_.lan_devices.push_back(lan_row(device));
  notify(ConnectionNotice::kLanDevicesChanged);
}

}  // namespace jx
