#pragma once
// Pieces of the settings page's glue that stand alone: the diagnostics snapshot and the check
// of a new security password. Pure functions; the frame update calls them under the lock.

#include <optional>
#include <string>
#include <string_view>

#include "connect/net_task.h"

namespace jx {

// The route diagnostics as compact JSON with members sorted by name: "history" (each record as
// {"path","relay","signal"}, null for a missing address; no device IDs), "last_failure" (its
// relay, signal and stage, or null) and "stage".
std::string route_diagnostics_json(const RouteDiagnostics& route);

// Why a new security password is refused, or nothing when `password` and `confirmation`,
// trimmed of surrounding white space, may be stored.
enum class PasswordRefusal : uint8_t { kTooShort, kMismatch };
std::optional<PasswordRefusal> check_new_password(std::string_view password, std::string_view confirmation);

}  // namespace jx
