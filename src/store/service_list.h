#pragma once
// The services list of the services page: signal servers next to the built-in outside
// services, built from "service_list.json", the active profile and the legacy server files.
// Never fails; every problem yields fewer stored entries.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace jx {

struct ServiceListEntry {
  std::string key;  // a built-in service name or a server address "host:port"
  bool enabled = false;
  bool open = false;

  bool operator==(const ServiceListEntry&) const = default;
};

// True exactly for "Tailscale", "RustDesk", "Osmium" and "CrossDesk", byte for byte.
bool is_builtin_service_name(std::string_view name);

std::filesystem::path service_list_path();

std::vector<ServiceListEntry> load_service_list();

// Writes `entries` as a JSON array of {"key","enabled","open"} objects in list order.
Status save_service_list(const std::vector<ServiceListEntry>& entries);

}  // namespace jx
