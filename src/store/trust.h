#pragma once
// Trusted devices ("whitelist.txt"): per device ID the rights granted to its sessions and an
// optional 32-byte device key bound to it. One line per device in ascending ID order: the ID, a
// tab, and compact JSON [permissions object, null or 32 byte values]. Every change rewrites the
// file whole with write_file_atomic. Callers hold the application lock.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "proto/messages.h"

namespace jx {

struct TrustRecord {
  HostPermissions permissions;
  std::optional<Key32> device_key;

  bool operator==(const TrustRecord&) const = default;
};

// Ordered by device ID, byte by byte.
using TrustedDevices = std::map<std::string, TrustRecord>;

std::filesystem::path whitelist_path();

// 1 to 128 bytes of ASCII letters, digits, '_' and '-'.
bool is_valid_device_id(std::string_view id);

// One device from one line, or nothing for a line to skip. A line without a tab is a bare ID
// with every right off and no key.
std::optional<std::pair<std::string, TrustRecord>> parse_trust_line(std::string_view line);

// The line (without its line feed) for one device.
std::string format_trust_line(std::string_view id, const TrustRecord& record);

// The stored list; empty when the file is missing or unreadable. A later line for the same ID
// wins.
TrustedDevices load_trusted_devices();

// The key bound to `id`, or nothing (also when `id` is not trusted).
std::optional<Key32> find_trusted_device(std::string_view id);
// The rights of `id`, or nothing when it is not trusted.
std::optional<HostPermissions> trusted_device_permissions(std::string_view id);

// Adds or replaces (`record` given) or removes (nothing) the entry of `id` and rewrites the
// file. An invalid `id` is an kInvalidInput error and writes nothing.
Status save_trusted_device(std::string_view id, const std::optional<TrustRecord>& record);
// Stores `permissions` for `id`, keeping a key already bound; nothing removes the entry.
Status set_trusted_device_permissions(std::string_view id,
                                      const std::optional<HostPermissions>& permissions);
// Binds `key` to a trusted `id`, keeping its rights; a kNotFound error when `id` is not trusted.
Status bind_trusted_device_key(std::string_view id, const Key32& key);

}  // namespace jx
