#pragma once
// The node-profile panel: the active profile's card and switching, the import row (typed
// address, link, clipboard, screen scan, QR picture, JSON file), the preview with its editor,
// and the share row (edit, copy link, QR code, export). Compact on the remote-control page,
// full on the settings page. UI thread; every effect leaves as a UiAction and comes back
// through the panel's fields or, for the import and export jobs, through the jobs' report in
// `UiState::services`, which the panel takes in whenever it is drawn.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "model/outside_services.h"
#include "model/ui_state.h"
#include "proto/node_profile.h"

namespace jx {

struct ViewState;

inline constexpr std::string_view kTypedImportInvalid = "请输入信令地址或澄岚邀请链接";
inline constexpr std::string_view kScanInterrupted = "扫码已中断";
inline constexpr std::string_view kLinkCopied = "已复制邀请链接";
inline constexpr std::string_view kProfileExported = "配置已导出";
inline constexpr std::string_view kSameNameNotice = "应用后将更新本机的同名配置";
inline constexpr uint16_t kSunshineDefaultPort = 47989;

struct NodeProfilePanel {
  std::optional<NodeProfile> preview;  // the profile being previewed and edited
  std::string import_text;
  std::string signals_text;   // one address per line
  std::string relays_text;
  std::string sunshine_text;
  std::string message;        // the panel's one message line; empty when none
  std::optional<uint64_t> qr_texture;  // the shown QR code's texture, held by the application
  uint32_t qr_side = 0;                // its side in pixels
  uint64_t notices_taken = 0;  // the serial of the last job notice taken in; kept by a reset
};

// Kind names shown by the panel: "自动", "按顺序", "锁定信令", "强制中继".
std::string_view policy_kind_name(WirePolicyKind kind);

// "预览配置": a link or JSON (text starting with "{" or "chenglan://") through
// `parse_profile_text`, anything else as one signal address named after itself.
Result<NodeProfile> preview_from_typed_text(std::string_view text);

// Opens the preview from an import result: an error goes to the message and closes the
// preview; a profile fills the three editor texts, becomes the preview and empties the message.
void load_profile_into_form(NodeProfilePanel& panel, Result<NodeProfile> result);

// Rebuilds the preview's three lists from the editor texts: lines trimmed, empty ones dropped,
// signals through `normalize_server_addr`, Sunshine addresses with the default port 47989,
// lines that do not parse kept as typed.
void rebuild_preview_lists(NodeProfilePanel& panel);

// The state after an apply or a profile reload: no preview, no QR code, empty texts. The
// message and the notices taken are kept.
void reset_node_profile_panel(NodeProfilePanel& panel);

// Takes in, in order, the jobs' notices newer than the last one taken: a message replaces the
// message line, an import's result goes through `load_profile_into_form`.
void take_profile_job_notices(const ProfileJobsRow& jobs, NodeProfilePanel& panel);

// Draws the panel from `vs.profile_panel`, `ui.node_profiles` and the jobs' report in
// `ui.services.profile_jobs`, whose notices it takes in first. `compact`: the card, the
// message and switching (plus the editing part while no profile is stored).
void node_profile_panel(const UiState& ui, ViewState& vs, bool compact);

}  // namespace jx
