/*
 * Turns the trust list into text lines and back, and edits it by reading the whole file, changing
 * one entry and writing everything again. Reading is strict per line: a line with one bad part is
 * skipped as a whole, so no device gets half-read rights. All changes pass through
 * `save_trusted_device`, which checks the ID. As nothing is held in memory between calls, the
 * caller's lock has to span a whole read and write.
 */
#include "store/trust.h"

#include <array>

#include "base/files.h"
#include "proto/node_json.h"
#include "store/store_text.h"

namespace jx {
namespace {

using Json = nlohmann::json;

// The order must match `permission_fields`: index i names the field at pointer i, for reading and
// for writing. The array form of the rights depends on the same order by position.
constexpr std::array<std::string_view, 6> kPermissionKeys = {
    "input", "clipboard", "files", "terminal", "sunshine_stream", "port_forward"};

// The pointers lead into `p`, so they may be used only while that object lives.
std::array<bool*, 6> permission_fields(HostPermissions& p) {
  return {&p.input, &p.clipboard, &p.files, &p.terminal, &p.sunshine_stream, &p.port_forward};
}

std::optional<HostPermissions> permissions_from_json(const Json& value) {
  HostPermissions out;
  auto fields = permission_fields(out);
  if (value.is_array()) {
    // A shorter array is accepted and leaves the remaining rights at their defaults: [true,false]
    // sets `input` and `clipboard` only. A longer one is refused.
    if (value.size() > fields.size()) return std::nullopt;
    for (size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_boolean()) return std::nullopt;
      *fields[i] = value[i].get<bool>();
    }
    return out;
  }
  if (!value.is_object()) return std::nullopt;
  // Duplicate keys were refused by the strict reader.
  for (const auto& [key, item] : value.items()) {
    size_t index = 0;
    while (index < kPermissionKeys.size() && kPermissionKeys[index] != key) ++index;
    // An unknown name or a value that is not a boolean refuses the whole object; an absent name
    // keeps its default.
    if (index == kPermissionKeys.size() || !item.is_boolean()) return std::nullopt;
    *fields[index] = item.get<bool>();
  }
  return out;
}

// Null gives an empty key; an array of exactly 32 integers 0-255 gives the key.
std::optional<std::optional<Key32>> key_from_json(const Json& value) {
  // Two levels of optional keep two cases apart: the outer one is empty for a malformed value, the
  // inner one for a valid entry without a key.
  if (value.is_null()) return std::optional<Key32>{};
  if (!value.is_array() || value.size() != 32) return std::nullopt;
  Key32 key{};
  for (size_t i = 0; i < 32; ++i) {
    // Refuses negative numbers and fractions such as 1.0 before the conversion, so the range check
    // sees the number as written.
    if (!value[i].is_number_unsigned()) return std::nullopt;
    const uint64_t byte = value[i].get<uint64_t>();
    if (byte > 255) return std::nullopt;
    key[i] = static_cast<uint8_t>(byte);
  }
  return std::optional<Key32>{key};
}

Status write_trusted_devices(const TrustedDevices& list) {
  std::string text;
  for (const auto& [id, record] : list) {
    text += format_trust_line(id, record);
    text += '\n';
  }
  return write_file_atomic(whitelist_path(), text);
}

}  // namespace

std::filesystem::path whitelist_path() { return data_dir() / "whitelist.txt"; }

bool is_valid_device_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::pair<std::string, TrustRecord>> parse_trust_line(std::string_view line) {
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos) {
    // Only a bare ID is trimmed. With a tab, the text before it must be a valid ID as it stands,
    // so a leading space makes the line one to skip.
    const std::string_view id = store_detail::trim_white(line);
    if (!is_valid_device_id(id)) return std::nullopt;
    return std::make_pair(std::string(id), TrustRecord{});
  }
  const std::string_view id = line.substr(0, tab);
  if (!is_valid_device_id(id)) return std::nullopt;
  auto parsed = parse_json_strict(line.substr(tab + 1));
  if (!parsed.ok() || !parsed->is_array() || parsed->size() != 2) return std::nullopt;
  auto permissions = permissions_from_json((*parsed)[0]);
  auto key = key_from_json((*parsed)[1]);
  if (!permissions || !key) return std::nullopt;
  return std::make_pair(std::string(id), TrustRecord{*permissions, *key});
}

std::string format_trust_line(std::string_view id, const TrustRecord& record) {
  std::string line(id);
  line += "\t[{";
  // `permission_fields` hands out mutable pointers, so a const record has to be copied first.
  HostPermissions copy = record.permissions;
  const auto fields = permission_fields(copy);
  // All six rights are written, also those that are off, so a stored line does not depend on the
  // defaults. A device without a key ends in `},null]`.
  for (size_t i = 0; i < kPermissionKeys.size(); ++i) {
    if (i > 0) line += ',';
    line += '"';
    line += kPermissionKeys[i];
    line += "\":";
    line += *fields[i] ? "true" : "false";
  }
  line += "},";
  if (record.device_key) {
    line += '[';
    for (size_t i = 0; i < record.device_key->size(); ++i) {
      if (i > 0) line += ',';
      line += std::to_string((*record.device_key)[i]);
    }
    line += ']';
  } else {
    line += "null";
  }
  line += ']';
  return line;
}

TrustedDevices load_trusted_devices() {
  TrustedDevices out;
  auto text = read_file(whitelist_path());
  if (!text.ok()) return out;
  for (std::string_view line : store_detail::split_lines(*text)) {
    if (auto entry = parse_trust_line(line)) out.insert_or_assign(entry->first, entry->second);
  }
  return out;
}

std::optional<Key32> find_trusted_device(std::string_view id) {
  const TrustedDevices list = load_trusted_devices();
  auto it = list.find(std::string(id));
  return it == list.end() ? std::nullopt : it->second.device_key;
}

std::optional<HostPermissions> trusted_device_permissions(std::string_view id) {
  const TrustedDevices list = load_trusted_devices();
  auto it = list.find(std::string(id));
  if (it == list.end()) return std::nullopt;
  return it->second.permissions;
}

Status save_trusted_device(std::string_view id, const std::optional<TrustRecord>& record) {
  // The check also protects the file format: an ID holding a tab or a line feed would break its
  // line apart.
  if (!is_valid_device_id(id)) {
    return Error("invalid input: 设备 ID 无效", ErrorKind::kInvalidInput);
  }
  TrustedDevices list = load_trusted_devices();
  if (record) {
    list.insert_or_assign(std::string(id), *record);
  } else {
    list.erase(std::string(id));
  }
  return write_trusted_devices(list);
}

Status set_trusted_device_permissions(std::string_view id,
                                      const std::optional<HostPermissions>& permissions) {
  if (!permissions) return save_trusted_device(id, std::nullopt);
  // The key is fetched before the save replaces the whole record; otherwise changing the rights
  // would drop the bound key.
  TrustRecord record{*permissions, find_trusted_device(id)};
  return save_trusted_device(id, record);
}

Status bind_trusted_device_key(std::string_view id, const Key32& key) {
  const TrustedDevices list = load_trusted_devices();
  auto it = list.find(std::string(id));
  if (it == list.end()) return Error("not found: 该设备未被信任", ErrorKind::kNotFound);
  TrustRecord record = it->second;
  // Only the key changes in the copied record, so the rights go back as they were read. A key
  // bound earlier is replaced.
  record.device_key = key;
  return save_trusted_device(id, record);
}

}  // namespace jx
