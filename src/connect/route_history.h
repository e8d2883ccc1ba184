#pragma once
// The route history ("route-history.json"): per remote device, the signal node and relay of the
// last session that showed a picture, under an anonymised device ID; and the snapshot of the
// last failed attempt. Runs under the application lock; saving writes the small file at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace jx {

// One entry of the route history.
struct RouteRecord {
  std::string path;    // route label, one of the five labels of `RouteTag`
  std::string signal;  // signal node address, "host:port" or empty
  std::string relay;   // relay address, same form; empty for a direct route
  std::optional<std::string> device;  // anonymised device ID (64 hex digits); none when unreadable

  bool operator==(const RouteRecord&) const = default;
};

// The snapshot of the last failed attempt.
struct RouteFailure {
  std::string relay;
  std::string signal;
  std::string stage;

  bool operator==(const RouteFailure&) const = default;
};

inline constexpr size_t kMaxRouteRecords = 16;

// Route diagnostics of the current attempt and the stored route history.
struct RouteDiagnostics {
  std::string signal;  // signal node that knows the peer
  std::string relay;   // relay used or requested
  std::string stage;   // last stage label reached
  std::vector<RouteRecord> history;  // newest first, at most kMaxRouteRecords
  std::optional<RouteFailure> last_failure;
  uint64_t salt = 0;                // salt of the anonymised device IDs
  std::filesystem::path file_path;  // "route-history.json"; empty: nothing is written
};

inline constexpr std::string_view kRouteHistoryFile = "route-history.json";
inline constexpr uintmax_t kMaxRouteHistoryBytes = 32768;

// "host:port" of an address text with an explicit port (IP hosts re-formatted), else "".
std::string route_address_text(std::string_view address);

// A record for one of the five route labels (addresses through `route_address_text`), without
// a device; none for any other label.
std::optional<RouteRecord> make_route_record(std::string_view path, std::string_view signal, std::string_view relay);

// 64 lower-case hex digits: the keyed digest of the trimmed device ID under `salt`.
std::string anonymized_device_id(uint64_t salt, std::string_view device_id);

// The (signal, relay) of the newest record of `device_id`, if any.
std::optional<std::pair<std::string, std::string>> find_last_route_for_device(const RouteDiagnostics& route,
                                                                               std::string_view device_id);

// Replaces the failure snapshot with the current signal, relay and stage.
void snapshot_route_diagnostics(RouteDiagnostics& route);

// Puts a record for `device_id` first (at most 16 kept) and saves when a file path is known.
// False, with nothing changed, when `path` is not a route label.
bool add_route_record(RouteDiagnostics& route, std::string_view path, std::string_view signal,
                      std::string_view relay, std::string_view device_id);

// The file text: compact JSON {"history": [...], "salt": n}.
std::string route_history_json(const RouteDiagnostics& route);
// Replaces the file in one step (write_file_atomic); a failure leaves the old file, silently.
void save_route_history(const RouteDiagnostics& route);
// History, salt and file path read from `dir`; a missing, oversized or malformed file gives an
// empty history with a fresh random salt. Never fails.
RouteDiagnostics load_route_history(const std::filesystem::path& dir);

// What a session resume token gives both sides: the pairing number for the relay and the keyed
// text that stands in for the password in the resumed handshake.
struct ResumeCredentials {
  uint64_t pairing_number = 0;
  std::string keyed_text;

  friend bool operator==(const ResumeCredentials&, const ResumeCredentials&) = default;
};
inline constexpr std::string_view kResumeTokenPrefix = "resume-v1:";
// Built into every installation: resumed sessions work only between programs that share it.
inline constexpr std::string_view kResumeKeyLabel = "jx-resume-key";
static_assert(kResumeKeyLabel.size() == 13);

// Reads "resume-v1:" plus exactly 64 hex digits (either case). The pairing number is the first
// 16 digits; the keyed text is the label, the 64 digits as received, ":" and the trimmed
// password. None for any other text.
std::optional<ResumeCredentials> parse_resume_token(std::string_view password, std::string_view token);

// The records without their device IDs, newest first, for the diagnostics panel.
nlohmann::json route_history_public_view(const RouteDiagnostics& route);

}  // namespace jx
