#pragma once
// Plain records that the store, the session engine, the connection manager and the views all
// pass around. No behaviour lives here.

#include <cstddef>
#include <cstdint>
#include <string>

namespace jx {

// One line of "recent.txt": a device this program connected to.
struct RecentConnection {
  std::string device_id;
  std::string name;
  std::string connected_at;  // HH:MM at UTC+8
  std::string route_label;
  uint32_t latency_ms = 0;
  bool flag = false;

  bool operator==(const RecentConnection&) const = default;
};

// One port forward of the viewer as the session tools list it.
struct ForwardRow {
  std::string target;
  size_t open_connections = 0;
  uint32_t tunnel_id_base = 0;
  uint16_t local_port = 0;
  bool operator==(const ForwardRow&) const = default;
};

}  // namespace jx
