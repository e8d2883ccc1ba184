#pragma once
// The services list of the services page: signal servers next to the built-in outside
// services, built from "service_list.json", the active profile and the legacy server files.
// Never fails; every problem yields fewer stored entries.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/outside_services.h"

namespace jx {

std::filesystem::path service_list_path();

std::vector<ServiceListEntry> load_service_list();

// The editor's state from `load_service_list`: no typed address, no drag, no reload pending,
// the dialling choice of the active signal selection.
ServiceListState load_service_list_state();

// Writes `entries` compactly as a JSON array of {"enabled","key","open"} objects in list order,
// through a temporary file so that a crash never leaves a torn list.
Status save_service_list(const std::vector<ServiceListEntry>& entries);

}  // namespace jx
