/*
 * Builds the list of services from several sources and writes it back. load_service_list takes the
 * stored entries first, keeping their order, then appends what they lack: the active profile's
 * addresses, the custom address and the built-in services. Whether an address is enabled comes
 * from the active profile, while a built-in service keeps its own stored switch. Keys are compared
 * as normalised text throughout, so each appears once.
 */
#include "store/service_list.h"

#include <array>
#include <optional>

#include "base/files.h"
#include "proto/node_json.h"
#include "store/node_profiles.h"
#include "store/store_text.h"

namespace jx {
namespace {

std::string retired_server_address() {
  return std::string(kRetiredServerHost) + ":" + std::to_string(kRetiredServerPort);
}

bool contains(const std::vector<std::string>& list, std::string_view key) {
  return list_contains_str(key, list);
}

bool has_key(const std::vector<ServiceListEntry>& list, std::string_view key) {
  for (const auto& e : list) {
    if (e.key == key) return true;
  }
  return false;
}

// A missing file, broken JSON or a value that is not an array all give an empty array, and the
// list is then made from the other sources alone. With exceptions off, a parse error yields a
// discarded value, which is_array rejects.
nlohmann::json read_stored_entries() {
  auto text = read_file(service_list_path());
  if (!text.ok()) return nlohmann::json::array();
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return nlohmann::json::array();
  return parsed;
}

// An address in server_addr.txt wins unless it is the retired one; in that case, or without that
// file, custom_server_addr.txt is tried.
std::optional<std::string> custom_server_address() {
  auto legacy = load_legacy_server_addr();
  if (legacy && *legacy != retired_server_address()) return legacy;
  auto text = store_detail::read_text_file(data_dir() / "custom_server_addr.txt");
  if (!text) return std::nullopt;
  const std::string_view trimmed = store_detail::trim_white(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::filesystem::path service_list_path() { return data_dir() / "service_list.json"; }

std::vector<ServiceListEntry> load_service_list() {
  std::vector<std::string> signals;
  for (const auto& address : active_signal_selection().addresses) {
    // Normalised here because the stored keys below are normalised before being looked up in this
    // list.
    if (auto normalised = normalize_server_addr(address)) signals.push_back(*normalised);
  }
  const std::optional<std::string> custom = custom_server_address();
  const std::string retired = retired_server_address();

  std::vector<ServiceListEntry> list;
  for (const auto& element : read_stored_entries()) {
    if (!element.is_object()) continue;
    auto key_it = element.find("key");
    if (key_it == element.end() || !key_it->is_string()) continue;
    const std::string key = key_it->get<std::string>();
    // A missing member or one of another type counts as false, so "enabled":1 reads as off.
    auto is_true = [&element](const char* name) {
      auto it = element.find(name);
      return it != element.end() && it->is_boolean() && it->get<bool>();
    };
    ServiceListEntry entry;
    if (is_builtin_service_name(key)) {
      entry.key = key;
      entry.enabled = is_true("enabled");
    } else {
      auto normalised = normalize_server_addr(key);
      if (!normalised) continue;
      // The retired address is dropped only when nothing uses it: it stays if its stored entry is
      // enabled or the active profile lists it.
      if (*normalised == retired && !is_true("enabled") && !contains(signals, *normalised)) continue;
      entry.key = *normalised;
      // The stored "enabled" of an address is not used here; membership in the active profile
      // decides.
      entry.enabled = contains(signals, entry.key);
    }
    entry.open = is_true("open");
    // Two spellings can normalise to one key; the first entry wins and keeps its place and open
    // state.
    if (!has_key(list, entry.key)) list.push_back(std::move(entry));
  }

  // Adds a missing key, closed. Built-in services start enabled, and a custom address starts
  // enabled only if the active profile also lists it.
  auto append = [&](const std::string& key) {
    if (has_key(list, key)) return;
    list.push_back(ServiceListEntry{key, contains(signals, key) || is_builtin_service_name(key), false});
  };
  for (const auto& address : signals) append(address);
  if (custom) {
    if (auto normalised = normalize_server_addr(*custom)) append(*normalised);
  }
  for (auto builtin : kBuiltinServices) append(std::string(builtin));
  return list;
}

ServiceListState load_service_list_state() {
  ServiceListState state;
  state.entries = load_service_list();
  state.parallel = active_signal_selection().parallel;
  return state;
}

Status save_service_list(const std::vector<ServiceListEntry>& entries) {
  std::string text = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ',';
    // Every entry is written with the same three members, and the key goes through
    // append_json_string because it may hold characters that JSON must escape.
    text += entries[i].enabled ? "{\"enabled\":true,\"key\":" : "{\"enabled\":false,\"key\":";
    append_json_string(text, entries[i].key);
    text += entries[i].open ? ",\"open\":true}" : ",\"open\":false}";
  }
  text += ']';
  return write_file_atomic(service_list_path(), text);
}

}  // namespace jx
