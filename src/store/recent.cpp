#include "store/recent.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/clock.h"
#include "base/files.h"
#include "base/peer_text.h"
#include "base/text.h"
#include "model/lan_requester.h"
#include "store/store_text.h"

namespace jx {
namespace {

constexpr char kSep = '\x1f';

// The line-file escape, plus line breaks as \u000a and \u000d so that a name taken from a peer
// can never split its line; the reader's unescape turns them back.
std::string escape_line_field(std::string_view text) {
  std::string escaped = escape_field(text);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '\n') {
      out += "\\u000a";
    } else if (c == '\r') {
      out += "\\u000d";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Optional '+', decimal digits, fitting 32 bits; anything else gives 0.
uint32_t parse_latency(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::filesystem::path recent_file_path() { return data_dir() / "recent.txt"; }

std::string recent_time_of_day(int64_t wall_ns) {
  int64_t day_seconds = 28'800;
  if (wall_ns >= 0) day_seconds = (wall_ns / 1'000'000'000 + 28'800) % 86'400;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(day_seconds / 3600),
                static_cast<int>(day_seconds % 3600 / 60));
  return buf;
}

std::vector<RecentConnection> parse_recent_connections(std::string_view text) {
  std::vector<RecentConnection> out;
  for (std::string_view line : store_detail::split_lines(text)) {
    if (out.size() == kMaxRecentConnections) break;
    // One damaged line (a name cut inside a character) costs that entry only: the next save
    // writes the list back, and dropping the whole file there would lose every other entry.
    if (!is_valid_utf8(line)) continue;
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (fields.size() < 6) {
      const size_t sep = line.find(kSep, start);
      fields.push_back(line.substr(start, sep == std::string_view::npos ? sep : sep - start));
      if (sep == std::string_view::npos) break;
      start = sep + 1;
    }
    if (fields.size() < 6) continue;
    RecentConnection entry;
    entry.device_id = unescape_field(fields[0]);
    entry.name = unescape_field(fields[1]);
    entry.latency_ms = parse_latency(fields[2]);
    entry.connected_at = unescape_field(fields[3]);
    entry.flag = fields[4] == "1";
    entry.route_label = unescape_field(fields[5]);
    out.push_back(std::move(entry));
  }
  return out;
}

std::string format_recent_connections(const std::vector<RecentConnection>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += escape_line_field(e.device_id);
    out += kSep;
    out += escape_line_field(e.name);
    out += kSep;
    out += std::to_string(e.latency_ms);
    out += kSep;
    out += escape_line_field(e.connected_at);
    out += kSep;
    out += e.flag ? '1' : '0';
    out += kSep;
    out += escape_line_field(e.route_label);
    out += '\n';
  }
  return out;
}

std::string recent_key(std::string_view device_id) {
  if (std::optional<std::string> target = lan_requester_dial_target(device_id)) return std::move(*target);
  return escape_peer_text(device_id);
}

std::vector<RecentConnection> load_recent_connections() {
  auto text = read_file(recent_file_path());
  if (!text.ok()) return {};
  std::vector<RecentConnection> list = parse_recent_connections(*text);
  // Records of LAN viewers written with the viewer's source port become the address to dial;
  // of several for one address the newest stays.
  std::vector<RecentConnection> out;
  out.reserve(list.size());
  for (RecentConnection& entry : list) {
    if (std::optional<std::string> target = lan_requester_dial_target(entry.device_id)) {
      entry.device_id = std::move(*target);
      if (std::any_of(out.begin(), out.end(), [&](const RecentConnection& e) { return e.device_id == entry.device_id; })) {
        continue;
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Status add_recent_connection(std::string_view device_id, std::string_view name, std::string_view route_label,
                             Clock& clock) {
  // Both come from the peer (or a node): stored escaped and capped, one short line each.
  const std::string id = recent_key(device_id);
  std::vector<RecentConnection> list = load_recent_connections();
  std::erase_if(list, [&](const RecentConnection& e) { return e.device_id == id; });
  RecentConnection entry;
  entry.device_id = id;
  entry.name = name.empty() ? std::string(kUnnamedDevice) : escape_peer_text(name);
  entry.connected_at = recent_time_of_day(clock.wall_ns());
  entry.route_label = std::string(route_label);
  entry.latency_ms = 0;
  entry.flag = true;
  list.insert(list.begin(), std::move(entry));
  if (list.size() > kMaxRecentConnections) list.resize(kMaxRecentConnections);
  return write_file_atomic(recent_file_path(), format_recent_connections(list));
}

}  // namespace jx
