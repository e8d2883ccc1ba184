// The LAN device list and the per-source advert rate under arbitrary adverts and time steps:
// the list never holds more than its cap or one device twice, a device heard last is always
// listed, and no source gets more adverts through than its burst and the time passed allow.

#include <fuzzer/FuzzedDataProvider.h>

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>

#include "base/clock.h"
#include "connect/connection_manager.h"
#include "connect/lan_discovery.h"
#include "support/connection_manager_access.h"
#include "support/fake_clock.h"

namespace {

jx::SocketAddress source_address(uint16_t n) {
  return *jx::SocketAddress::from_ip("10.0." + std::to_string(n >> 8) + "." + std::to_string(n & 0xFF), 21119);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  jx::FakeClock clock(1'000'000);
  jx::LanAdvertRate rate(clock);
  jx::ConnectionManager connection{clock};
  jx::NetTask& net = jx::ConnectionManagerAccess::state(connection);
  auto [records, receiver] = jx::make_channel<jx::LanDevice>(jx::kLanRecordQueue);
  net.lan.events = std::move(receiver);
  // Per source: adverts let through, and when its counting began.
  std::map<uint16_t, std::pair<uint64_t, int64_t>> admitted;
  while (input.remaining_bytes() > 0) {
    clock.advance_ms(input.ConsumeIntegralInRange<int64_t>(0, 3000));
    // Fewer sources than the rate tracks, so that none is forgotten and started afresh.
    const uint16_t source = input.ConsumeIntegralInRange<uint16_t>(0, 1000);
    if (rate.admit(source_address(source))) {
      auto& [count, since] = admitted.try_emplace(source, 0, clock.monotonic_ms()).first->second;
      ++count;
      const uint64_t allowed =
          jx::kLanAdvertBurst + static_cast<uint64_t>((clock.monotonic_ms() - since) / jx::kLanAdvertRefillMs) + 1;
      if (count > allowed) std::abort();
      jx::LanDevice device;
      device.device_id = std::to_string(input.ConsumeIntegralInRange<uint32_t>(0, 600));
      device.device_name = input.ConsumeRandomLengthString(16);
      device.data_port = input.ConsumeIntegral<uint16_t>();
      device.sender = source_address(source);
      device.last_seen_ms = clock.monotonic_ms();
      const std::string id = device.device_id;
      const bool listed = device.data_port != 0;
      (void)records.try_send(std::move(device));
      jx::ConnectionManagerAccess::refresh_lan_devices(connection);
      if (listed) {
        bool found = false;
        for (const jx::LanDevice& d : net.lan.devices) found |= d.device_id == id;
        if (!found) std::abort();
      }
    }
    if (rate.tracked_sources() > jx::kLanRateSources) std::abort();
    if (net.lan.devices.size() > jx::kMaxLanDevices) std::abort();
    std::set<std::string> ids;
    for (const jx::LanDevice& d : net.lan.devices) {
      if (!ids.insert(d.device_id).second) std::abort();
    }
  }
  return 0;
}
