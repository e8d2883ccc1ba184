#pragma once
// Recent connections ("recent.txt"): newest first, at most 50 entries, one line per entry with
// six 0x1F-separated fields in the file order device_id, name, latency_ms, connected_at, flag,
// route_label. Callers hold the application lock; the file is read and written whole.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "model/records.h"

namespace jx {

inline constexpr size_t kMaxRecentConnections = 50;
inline constexpr std::string_view kUnnamedDevice = "未命名设备";


std::filesystem::path recent_file_path();

// The stored list; empty when the file is missing or unreadable. Malformed lines (not UTF-8,
// too few fields) are skipped, the others kept. A LAN requester key stored by an older version
// reads as `recent_key` gives it, one entry per address.
std::vector<RecentConnection> load_recent_connections();

// The ID a recent entry is stored under for `device_id`: for a LAN requester key ("lan:" and the
// viewer's address and source port) the address with the data port, which a click dials again;
// any other ID through escape_peer_text.
std::string recent_key(std::string_view device_id);

// Puts a fresh entry for `device_id` first (dropping older entries of the same ID and those
// beyond 50) and rewrites the file. `device_id` and `name` came from outside: the ID is stored
// as `recent_key` gives it, the name through escape_peer_text (controls made visible, at most
// 256 characters). The time comes from `clock`. The file is replaced in one step; a failure
// leaves the old list and is returned.
Status add_recent_connection(std::string_view device_id, std::string_view name, std::string_view route_label,
                             Clock& clock);

// The toast of a recent connection that could not be stored, with the error's text.
inline constexpr std::string_view kRecentNotSavedToast = "最近连接未能保存：{}";

// HH:MM at UTC+8 for a wall-clock reading (08:00 before 1970).
std::string recent_time_of_day(int64_t wall_ns);

// The file text for `entries`, in order.
std::string format_recent_connections(const std::vector<RecentConnection>& entries);
// The entries of a file text, at most 50.
std::vector<RecentConnection> parse_recent_connections(std::string_view text);

}  // namespace jx
