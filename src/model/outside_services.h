#pragma once
// Records of the services list and the outside services' rows that the store, the outside-service
// workers, their controllers and the views share: the list's entries, its editor state, the
// tailnet peers, the relay usage report, the node-profile jobs' report and the rows the
// controllers publish (the account's report is model/account.h's `AccountView`).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rect.h"
#include "model/account.h"
#include "model/game_stream_report.h"
#include "proto/endpoint.h"
#include "proto/node_profile.h"

namespace jx {

// The built-in outside services, in their default order.
inline constexpr std::array<std::string_view, 4> kBuiltinServices = {"Tailscale", "RustDesk", "Osmium", "CrossDesk"};

// True exactly for a built-in service name, byte for byte (no case folding, no trimming);
// every other key is a signal node address.
inline bool is_builtin_service_name(std::string_view name) {
  for (std::string_view builtin : kBuiltinServices) {
    if (builtin == name) return true;
  }
  return false;
}

// One row of the services list.
struct ServiceListEntry {
  std::string key;  // a built-in service name or a signal node address "host:port" in lower case
  bool enabled = false;
  bool open = false;

  bool operator==(const ServiceListEntry&) const = default;
};

// The row being dragged: the rectangles are those of the frame in which the drag started.
struct ServiceDrag {
  std::string key;
  std::vector<Rect<float>> row_rects;  // in GUI points
  size_t from_index = 0;
  float press_y = 0;
};

// The services list as the editor shows and edits it.
struct ServiceListState {
  std::vector<ServiceListEntry> entries;
  std::string new_address;  // the field "server-addr-input"
  std::optional<ServiceDrag> drag;
  bool parallel = false;  // false "按顺序", true "并行"
  // Set by a save that changed the signal selection; the frame update reloads and clears it.
  bool profiles_reload_requested = false;
};

// An online tailnet peer: its display name and first tailnet address.
struct TailscalePeer {
  std::string name;
  IpAddress address;

  bool operator==(const TailscalePeer&) const = default;
};

// The relay traffic the signal server recorded for this device, as its usage endpoint reported
// it. `received` is false only in the initial value, before any report arrived.
struct RelayUsageReport {
  uint64_t trial_total = 0;
  uint64_t trial_used = 0;  // bytes; the figure the usage page shows
  uint64_t trial_left = 0;
  uint64_t paid_left = 0;
  uint64_t total_left = 0;
  bool over = false;
  bool received = false;
  bool operator==(const RelayUsageReport&) const = default;
};

// The rows the outside-service controllers publish for the views. Each controller alone writes
// its part; the views read a copy taken before the drawing.
struct TailscaleRow {
  std::string status_text;  // the last run's status line; empty before the first run
  std::vector<TailscalePeer> peers;
  bool running = false;  // a run has not yet reported its end: the row's buttons stay grey

  bool operator==(const TailscaleRow&) const = default;
};

struct RustDeskRow {
  bool running = false;  // a start has not yet reported: the start button stays grey

  bool operator==(const RustDeskRow&) const = default;
};

// The file transfer page's "选择文件".
struct FileSendRow {
  bool picking = false;  // the open-file dialog is up

  bool operator==(const FileSendRow&) const = default;
};

// One finished node-profile job as the profile panel takes it in, once: a line for the panel's
// message (a dialog's or a thread's failure, the export's outcome), an imported profile to
// preview, or an import's failure (its text on the message line, the preview closed).
struct ProfileJobNotice {
  enum class Kind : uint8_t { kMessage, kImported, kImportFailed };
  uint64_t serial = 0;  // from 1, one higher for each notice
  Kind kind = Kind::kMessage;
  std::string message;  // kMessage and kImportFailed
  NodeProfile profile;  // kImported

  bool operator==(const ProfileJobNotice&) const = default;
};

// The node-profile jobs (the imports and the export's save dialog) as the panel shows them.
struct ProfileJobsRow {
  bool import_running = false;  // a clipboard, picture, file or screen import runs
  bool scan_running = false;    // the running import is a screen scan
  bool export_running = false;  // the save dialog is up
  // The notices the panel has not yet taken in, oldest first; the panel notes the serial of the
  // last one it took.
  std::vector<ProfileJobNotice> notices;

  bool operator==(const ProfileJobsRow&) const = default;
};

struct ServiceRows {
  TailscaleRow tailscale;
  RustDeskRow rustdesk;
  RelayUsageReport relay_usage;  // the last report, replaced whole by each one
  GameStreamReport game_stream;
  FileSendRow file_send;
  ProfileJobsRow profile_jobs;
  AccountView account;  // the account pages' report

  bool operator==(const ServiceRows&) const = default;
};

}  // namespace jx
