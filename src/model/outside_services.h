#pragma once
// Records of the services list and the Tailscale rows that the store, the outside-service
// workers and the views share: the list's entries, its editor state and the tailnet peers.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rect.h"
#include "proto/endpoint.h"

namespace jx {

// The built-in outside services, in their default order.
inline constexpr std::array<std::string_view, 4> kBuiltinServices = {"Tailscale", "RustDesk", "Osmium", "CrossDesk"};

// True exactly for a built-in service name, byte for byte (no case folding, no trimming);
// every other key is a signal node address.
inline bool is_builtin_service_name(std::string_view name) {
  for (std::string_view builtin : kBuiltinServices) {
    if (builtin == name) return true;
  }
  return false;
}

// One row of the services list.
struct ServiceListEntry {
  std::string key;  // a built-in service name or a signal node address "host:port" in lower case
  bool enabled = false;
  bool open = false;

  bool operator==(const ServiceListEntry&) const = default;
};

// The row being dragged: the rectangles are those of the frame in which the drag started.
struct ServiceDrag {
  std::string key;
  std::vector<Rect<float>> row_rects;  // in GUI points
  size_t from_index = 0;
  float press_y = 0;
};

// The services list as the editor shows and edits it.
struct ServiceListState {
  std::vector<ServiceListEntry> entries;
  std::string new_address;  // the field "server-addr-input"
  std::optional<ServiceDrag> drag;
  bool parallel = false;  // false "按顺序", true "并行"
  // Set by a save that changed the signal selection; the frame update reloads and clears it.
  bool profiles_reload_requested = false;
};

// An online tailnet peer: its display name and first tailnet address.
struct TailscalePeer {
  std::string name;
  IpAddress address;

  bool operator==(const TailscalePeer&) const = default;
};

}  // namespace jx
