#pragma once
// LAN discovery: every instance whose data port is open broadcasts an advert every 2 s on UDP
// 21119 and listens there for the adverts of others. Two threads share one UDP socket:
// "jx-lan-advert" sends, "jx-lan-recv" decodes and hands records to the network poll through a
// bounded channel (256 records), never waiting on it. The poll keeps the devices heard within
// the last 8 s in `NetTask::lan_devices` and publishes them as the status's `lan_devices` rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/keyed_rate.h"
#include "connect/connection_manager.h"
#include "connect/net_task.h"
#include "proto/messages.h"
#include "proto/wire.h"

namespace jx {

inline constexpr std::string_view kLanMagic = "JXLD";
inline constexpr uint16_t kLanDiscoveryPort = 21119;
inline constexpr std::string_view kAdvertVersion = "1.0.1-beta.15";
inline constexpr std::string_view kDefaultAdvertAddress = "255.255.255.255";
inline constexpr int kAdvertIntervalMs = 2000;
inline constexpr int kLanSocketTimeoutMs = 200;
inline constexpr size_t kLanReceiveBuffer = 1024;
inline constexpr size_t kLanRecordQueue = 256;
// A device is listed while fewer than this many whole seconds passed since its last advert.
inline constexpr int64_t kLanDeviceLifetimeSeconds = 8;
// Adverts are not authenticated: at most this many devices are listed. A new device beyond is
// not listed (spoofed adverts cannot push out the devices already there), unless the user
// connected to it before: it then takes the place of the device listed last that the user never
// connected to.
inline constexpr size_t kMaxLanDevices = 256;
// Adverts taken from one source address: a burst of kLanAdvertBurst, then one for every
// kLanAdvertRefillMs (a device sends one every 2 s; a few instances may share an address).
inline constexpr uint32_t kLanAdvertBurst = 8;
inline constexpr int64_t kLanAdvertRefillMs = 250;
// Source addresses whose rate is tracked at once; sources beyond share one rate (KeyedRate).
inline constexpr size_t kLanRateSources = 1024;

inline constexpr std::string_view kLanRouteLabel = "局域网";

inline constexpr std::string_view kLanStartedLog = "局域网自动发现已启动（UDP 21119）";
inline constexpr std::string_view kLanStartFailedLog = "局域网发现启动失败：{}";

// The presence record that follows the magic in a discovery datagram.
struct Advert {
  std::string device_id;
  std::string device_name;
  Platform platform = Platform::kWindows;
  std::string version;
  uint16_t data_port = 0;

  bool operator==(const Advert&) const = default;
};

template <typename IO, Is<Advert> M>
void wire_fields(IO& io, M& m) {
  io(m.device_id, m.device_name, m.platform, m.version, m.data_port);
}

// The magic followed by the encoded advert.
Bytes encode_lan_datagram(const Advert& advert);
// The advert of a datagram: empty unless it starts with the magic and all five fields decode.
// Bytes after the fifth field are not examined.
std::optional<Advert> decode_lan_datagram(ByteView datagram);

// The per-source rate of adverts, owned by "jx-lan-recv". Time comes from `clock`.
class LanAdvertRate {
 public:
  explicit LanAdvertRate(Clock& clock) : clock_(clock) {}
  // True when an advert from `source` (its address; the port does not count) is within the
  // rate; a refused one uses up nothing.
  bool admit(const SocketAddress& source);
  size_t tracked_sources() const { return rate_.tracked_keys(); }

 private:
  Clock& clock_;
  KeyedRate rate_{kLanAdvertBurst, kLanAdvertRefillMs, kLanRateSources};
};

// Where adverts are sent (an IPv4 literal, port 21119). Process-wide; "255.255.255.255" unless
// changed. Tests point it at 127.255.255.255. Read when discovery starts.
void set_lan_advert_address(std::string_view ipv4);

// "ip:port" (or "[ip]:port") of the device's sender address with its advertised data port.
std::string lan_device_address_text(const LanDevice& device);

// Body of "jx-lan-advert": sends `datagram` to `target` every 2 s until `stop` is set; send
// errors are ignored. Owns `socket`.
void lan_advert_loop(Bytes datagram, const SocketAddress& target, const StopFlag& stop, Socket socket);

// Body of "jx-lan-recv": receives datagrams (waiting at most 200 ms each, so `stop` is noticed
// promptly), drops foreign, oversized, malformed and own ones and those past their source's
// rate (LanAdvertRate), and offers each record to `out` without waiting. The record's device ID
// and name are passed through escape_peer_text; its `last_seen_ms` is its reception time on
// `clock`. Owns `socket`.
void lan_receive_loop(Sender<LanDevice> out, std::string own_id, const StopFlag& stop, Socket socket,
                      Clock& clock);

}  // namespace jx
