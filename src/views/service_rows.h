#pragma once
// The body of an expanded services-list row: the Tailscale login, refresh and peers; the
// RustDesk ID field and start button; the provider buttons; a signal node's description. UI
// thread; workers and child processes are started by the frame update from the emitted actions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/ui_state.h"

namespace jx {

struct ViewState;

inline constexpr uint16_t kTailscaleDataPort = 21118;    // direct connections' data port
inline constexpr uint16_t kTailscaleSignalPort = 21116;  // the default signal port
inline constexpr std::string_view kTailscaleLoginStarted = "正在连接本机 Tailscale…";
// Characters of a tailnet peer's name shown in its row.
inline constexpr size_t kTailscalePeerNameChars = 64;
inline constexpr std::string_view kTailscaleRefreshStarted = "正在读取 tailnet…";
inline constexpr std::string_view kRustDeskIdInvalid = "请输入数字设备 ID，或留空打开客户端。";
inline constexpr std::string_view kTailscaleDownloadUrl = "https://tailscale.com/download/linux";
inline constexpr std::string_view kRustDeskSiteUrl = "https://rustdesk.com/";
inline constexpr size_t kRustDeskIdMaxChars = 24;

// The RustDesk field's text without any Unicode white space.
std::string clean_rustdesk_id(std::string_view text);
// Empty, or ASCII digits only.
bool rustdesk_id_valid(std::string_view cleaned);

// Draws the body of the row `key`; greyed and inert when `enabled` is false.
void third_party_service_panel(bool enabled, std::string_view key, const UiState& ui, ViewState& vs);

// The Tailscale buttons: one run at a time.
void tailscale_service_actions(const UiState& ui, ViewState& vs);

// The choices a peer row made in this frame.
struct PeerChoices {
  std::optional<std::pair<std::string, std::string>> connect;  // socket address, peer name
  std::optional<std::string> signal;                           // socket address
};
void tailscale_peer_row(const TailscalePeer& peer, PeerChoices& choices);

// The RustDesk button line.
void rustdesk_row_actions(const std::string& cleaned, bool valid, const UiState& ui, ViewState& vs);

}  // namespace jx
