/*
 * Keeps the list of recent routes and its file, and reads resume tokens. New records and records
 * read from disk both pass through `make_route_record`, so labels and addresses follow the same
 * rules either way. Devices are stored as digests under the salt in `RouteDiagnostics`; a lookup
 * digests the wanted ID again and compares, which works only while the salt stays with its
 * history. `load_route_history` comes first, as it supplies the salt and the file path that adding
 * and saving use.
 */
#include "connect/route_history.h"

#include <array>
#include <system_error>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"
#include "crypto/derive.h"
#include "proto/endpoint.h"

namespace jx {

namespace {

// These texts are also what the file stores: changing one makes the saved records with the old
// text fail the check on loading, and they are dropped. The dash is a valid label too.
constexpr std::array<std::string_view, 5> kRouteLabels = {"局域网", "P2P", "Tailscale", "中继", "—"};

bool is_route_label(std::string_view text) {
  for (std::string_view label : kRouteLabels) {
    if (label == text) return true;
  }
  return false;
}

// -1 marks a character that is no hex digit; `is_hex_id` relies on it being negative.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex_id(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

// Packs the first 8 of the 32 random bytes, the first one highest.
uint64_t fresh_salt() {
  const Key32 bytes = random_32_bytes();
  uint64_t salt = 0;
  for (int i = 0; i < 8; ++i) salt = (salt << 8) | bytes[static_cast<size_t>(i)];
  return salt;
}

nlohmann::json record_json(const RouteRecord& record) {
  nlohmann::json object = nlohmann::json::object();
  object["path"] = record.path;
  object["signal"] = record.signal;
  object["relay"] = record.relay;
  // A missing device is written as null, which is not a string, so `record_from_json` reads it
  // back as no device.
  object["device"] = record.device ? nlohmann::json(*record.device) : nlohmann::json(nullptr);
  return object;
}

// One stored entry as a record, or none when it is not a valid record.
std::optional<RouteRecord> record_from_json(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  // Gives null for a missing member or one that is not a string, so the `get_ref` calls below
  // cannot throw on a wrong type.
  const auto text_member = [&](const char* key) -> const nlohmann::json* {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? &*it : nullptr;
  };
  const nlohmann::json* path = text_member("path");
  const nlohmann::json* signal = text_member("signal");
  const nlohmann::json* relay = text_member("relay");
  if (!path || !signal || !relay) return std::nullopt;
  // Addresses are formatted anew here: one that does not parse becomes empty, while an unknown
  // path label rejects the whole entry.
  std::optional<RouteRecord> record = make_route_record(path->get_ref<const std::string&>(),
                                                        signal->get_ref<const std::string&>(),
                                                        relay->get_ref<const std::string&>());
  if (!record) return std::nullopt;
  // A bad device ID costs only the device; the record stays in the history but no lookup finds it.
  if (const nlohmann::json* device = text_member("device"); device && is_hex_id(device->get_ref<const std::string&>())) {
    record->device = device->get<std::string>();
  }
  return record;
}

}  // namespace

std::string route_address_text(std::string_view address) {
  std::optional<Endpoint> endpoint = parse_endpoint(address, std::nullopt);
  if (!endpoint) return {};
  return endpoint->host + ":" + std::to_string(endpoint->port);
}

std::optional<RouteRecord> make_route_record(std::string_view path, std::string_view signal, std::string_view relay) {
  if (!is_route_label(path)) return std::nullopt;
  return RouteRecord{std::string(path), route_address_text(signal), route_address_text(relay), std::nullopt};
}

std::string anonymized_device_id(uint64_t salt, std::string_view device_id) {
  const Key32 digest = derive_auth_digest(device_id, salt);
  return to_hex(ByteView(digest.data(), digest.size()));
}

std::optional<std::pair<std::string, std::string>> find_last_route_for_device(const RouteDiagnostics& route,
                                                                               std::string_view device_id) {
  const std::string id = anonymized_device_id(route.salt, device_id);
  // The history runs newest first, so the first match is the latest route.
  for (const RouteRecord& record : route.history) {
    if (record.device && *record.device == id) return std::make_pair(record.signal, record.relay);
  }
  return std::nullopt;
}

void snapshot_route_diagnostics(RouteDiagnostics& route) {
  route.last_failure = RouteFailure{route_address_text(route.relay), route_address_text(route.signal), route.stage};
}

// The record is built before the history is touched, so a rejected label changes nothing. Earlier
// records of the same device stay, and with 16 already held the insertion makes 17 and the resize
// drops the oldest.
bool add_route_record(RouteDiagnostics& route, std::string_view path, std::string_view signal,
                      std::string_view relay, std::string_view device_id) {
  std::optional<RouteRecord> record = make_route_record(path, signal, relay);
  if (!record) return false;
  record->device = anonymized_device_id(route.salt, device_id);
  route.history.insert(route.history.begin(), std::move(*record));
  if (route.history.size() > kMaxRouteRecords) route.history.resize(kMaxRouteRecords);
  if (!route.file_path.empty()) save_route_history(route);
  return true;
}

std::string route_history_json(const RouteDiagnostics& route) {
  nlohmann::json history = nlohmann::json::array();
  for (const RouteRecord& record : route.history) history.push_back(record_json(record));
  nlohmann::json document = nlohmann::json::object();
  document["history"] = std::move(history);
  // The salt must travel with the records: under another one the same device ID gives a different
  // digest and its stored route is no longer found.
  document["salt"] = route.salt;
  return document.dump();
}

void save_route_history(const RouteDiagnostics& route) {
  if (route.file_path.empty()) return;
  // Private like every file of the data folder (0600), and never seen half-written; a failed
  // save leaves the old file and no temporary one.
  (void)write_file_atomic(route.file_path, route_history_json(route));
}

// The digits are checked before use, so `hex_value` cannot return -1 in the loop.
std::optional<ResumeCredentials> parse_resume_token(std::string_view password, std::string_view token) {
  if (!token.starts_with(kResumeTokenPrefix)) return std::nullopt;
  const std::string_view digits = token.substr(kResumeTokenPrefix.size());
  if (!is_hex_id(digits)) return std::nullopt;
  ResumeCredentials credentials;
  // Each digit shifts in 4 bits, and 16 of them fill the 64-bit number exactly: fourteen zeros
  // followed by "ff" give 255.
  for (char c : digits.substr(0, 16)) credentials.pairing_number = (credentials.pairing_number << 4) | static_cast<uint64_t>(hex_value(c));
  credentials.keyed_text.reserve(kResumeKeyLabel.size() + digits.size() + 1 + password.size());
  credentials.keyed_text.append(kResumeKeyLabel).append(digits).append(":").append(password_form(password));
  return credentials;
}

RouteDiagnostics load_route_history(const std::filesystem::path& dir) {
  RouteDiagnostics route;
  route.file_path = dir / kRouteHistoryFile;
  // Path and salt are set before the file is looked at, so each early return below still gives a
  // usable result that can be saved later.
  route.salt = fresh_salt();

  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(route.file_path, error);
  // The size is tested before reading, so an oversized file is not loaded into memory; a missing
  // file shows up as `error`.
  if (error || size > kMaxRouteHistoryBytes) return route;
  Result<std::string> text = read_file(route.file_path);
  if (!text.ok()) return route;
  nlohmann::json document = nlohmann::json::parse(text.value(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return route;

  // Two layouts are accepted: an object with "history" and "salt", or a bare array of entries. The
  // array has no salt, so the fresh one stays, as it does when the stored salt is negative,
  // fractional or not a number.
  const nlohmann::json* entries = nullptr;
  if (document.is_object()) {
    if (auto salt = document.find("salt"); salt != document.end() && salt->is_number_unsigned()) {
      route.salt = salt->get<uint64_t>();
    }
    if (auto history = document.find("history"); history != document.end() && history->is_array()) {
      entries = &*history;
    }
  } else if (document.is_array()) {
    entries = &document;
  }
  if (!entries) return route;
  size_t looked_at = 0;
  for (const nlohmann::json& entry : *entries) {
    // Counts the entries looked at, not those accepted: of 20 entries with 3 invalid among the
    // first 16, 13 are kept. The file's order is preserved, which keeps the newest first.
    if (looked_at++ == kMaxRouteRecords) break;
    if (std::optional<RouteRecord> record = record_from_json(entry)) route.history.push_back(std::move(*record));
  }
  return route;
}

// Builds its own objects instead of using `record_json`, which would write the device as well.
nlohmann::json route_history_public_view(const RouteDiagnostics& route) {
  nlohmann::json view = nlohmann::json::array();
  for (const RouteRecord& record : route.history) {
    nlohmann::json object = nlohmann::json::object();
    object["path"] = record.path;
    object["relay"] = record.relay;
    object["signal"] = record.signal;
    view.push_back(std::move(object));
  }
  return view;
}

}  // namespace jx
