/*
 * Draws what an expanded service row shows, choosing the body from the row's key. User choices
 * leave as emitted actions or as text written into the view state; nothing here starts a process.
 * The Tailscale body gathers what its peer rows ask for in a PeerChoices and acts once all of them
 * are drawn. The RustDesk body keeps the text as typed and derives a cleaned copy each frame,
 * which is what gets checked and launched. A running job, as reported by the UI state, greys the
 * matching buttons, and each start asks for an immediate repaint so the new state shows.
 */
#include "views/service_rows.h"

#include "base/peer_text.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include "base/text.h"
#include "proto/node_profile.h"
#include "views/theme.h"
#include "views/view_state.h"
#include "views/widgets.h"

namespace jx {
namespace {

// Keeps at most `limit` characters of valid UTF-8 text.
void limit_chars(std::string& text, size_t limit) {
  // next_code_point moves pos past one whole character, so the cut never falls inside a multi-byte
  // sequence. The text must already be valid UTF-8, which is why rustdesk_body repairs it first.
  size_t pos = 0;
  for (size_t count = 0; pos < text.size() && count < limit; ++count) (void)next_code_point(text, pos);
  text.resize(pos);
}

// Changes A to Z only and leaves other bytes as they are, so the result does not depend on the
// locale: "CrossDesk" gives "crossdesk".
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void link(ViewState& vs, std::string_view text, std::string_view url) {
  const Palette& p = palette(vs.dark_theme);
  if (link_button(text, 12.5f, p.accent, p.accent_pressed)) {
    emit(vs, action::Service{action::ServiceCommand::kOpenLink, std::string(url)});
  }
}

// The rows only record their choice; the connect action and the address change wait until the loop
// over the peers is over.
void tailscale_body(const UiState& ui, ViewState& vs) {
  tailscale_service_actions(ui, vs);
  if (!ui.services.tailscale.status_text.empty()) sized_text_wrapped(ui.services.tailscale.status_text, 12, palette(vs.dark_theme).text_secondary);
  PeerChoices choices;
  for (size_t i = 0; i < ui.services.tailscale.peers.size(); ++i) {
    // Each row repeats the same button labels, so the index keeps their ImGui ids apart.
    ImGui::PushID(static_cast<int>(i));
    tailscale_peer_row(ui.services.tailscale.peers[i], choices);
    ImGui::PopID();
  }
  if (choices.connect) emit_connect(vs, choices.connect->first, choices.connect->second);
  // This only fills the address field of the list editor; the node is not added until the user
  // does so there.
  if (choices.signal) vs.service_list.new_address = *choices.signal;
}

void rustdesk_body(const UiState& ui, ViewState& vs) {
  card_begin("rustdesk-card");
  sized_text_wrapped("在独立的 RustDesk 客户端中使用已获授权的服务器和设备 ID。", 12, palette(vs.dark_theme).text_secondary);
  ImGui::SetNextItemWidth(220);
  if (ImGui::InputTextWithHint("##rustdesk-id", "RustDesk 数字设备 ID（可选）", &vs.rustdesk_id_input)) {
    // The edit is repaired before it is cut, because limit_chars needs valid UTF-8. White space
    // still counts towards the limit here, since the field is not cleaned in place.
    vs.rustdesk_id_input = utf8_lossy(vs.rustdesk_id_input);
    limit_chars(vs.rustdesk_id_input, kRustDeskIdMaxChars);
  }
  note_last_item("rustdesk-id");
  // The field keeps its spaces while the check and the launch use the cleaned copy, so "123 456
  // 789" is accepted and sent as "123456789".
  const std::string cleaned = clean_rustdesk_id(vs.rustdesk_id_input);
  const bool valid = rustdesk_id_valid(cleaned);
  if (!valid) sized_text_wrapped(kRustDeskIdInvalid, 12, palette(vs.dark_theme).danger);
  rustdesk_row_actions(cleaned, valid, ui, vs);
  card_end(palette(vs.dark_theme));
}

void provider_button(std::string_view key, ViewState& vs) {
  const std::string label = format_text("打开 {} 节点", {key});
  if (text_chip(palette(vs.dark_theme), label)) {
    emit(vs, action::Service{action::ServiceCommand::kOpenProvider, ascii_lower(key)});
  }
}

}  // namespace

// Repairs the bytes first so that walking by code point is well defined, then drops every Unicode
// space, including wide ones that a pasted ID may carry.
std::string clean_rustdesk_id(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string cleaned;
  for (size_t pos = 0; pos < valid.size();) {
    const char32_t c = next_code_point(valid, pos);
    if (!is_unicode_whitespace(c)) append_utf8(cleaned, c);
  }
  return cleaned;
}

// An empty ID passes because the loop finds nothing to reject; rustdesk_row_actions then offers to
// open the client without a target.
bool rustdesk_id_valid(std::string_view cleaned) {
  for (char c : cleaned) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Keys are compared exactly, case included. A key that matches no built-in service is treated as a
// signal node and gets a description line only.
void third_party_service_panel(bool enabled, std::string_view key, const UiState& ui, ViewState& vs) {
  ImGui::BeginDisabled(!enabled);
  if (key == "Tailscale") {
    tailscale_body(ui, vs);
  } else if (key == "RustDesk") {
    rustdesk_body(ui, vs);
  } else if (key == "Osmium" || key == "CrossDesk") {
    provider_button(key, vs);
  } else {
    const std::string label = format_text("澄岚信令节点 · {}", {key});
    sized_text(label, 12, palette(vs.dark_theme).text_secondary);
  }
  ImGui::EndDisabled();
}

void tailscale_service_actions(const UiState& ui, ViewState& vs) {
  struct Button {
    const char* label;
    action::ServiceCommand command;
  };
  // The frame update shows the run's first status line and keeps the buttons grey until it ends.
  static constexpr Button kButtons[] = {
      {"登录 Tailscale", action::ServiceCommand::kTailscaleLogin},
      {"刷新设备", action::ServiceCommand::kTailscaleRefresh},
  };
  const bool idle = !ui.services.tailscale.running;
  ImGui::BeginDisabled(!idle);
  for (const Button& button : kButtons) {
    // The extra idle test keeps a second run from being emitted whatever the chip returns while it
    // is greyed.
    if (text_chip(palette(vs.dark_theme), button.label, idle) && idle) {
      emit(vs, action::Service{button.command, {}});
      request_repaint(vs, 0);  // the buttons were drawn usable in this frame: grey them at once
    }
    ImGui::SameLine(0, 8);
  }
  ImGui::EndDisabled();
  // Outside the buttons' own disabled block, so the link stays usable during a run, though a
  // disabled row still greys it through the panel's outer block.
  link(vs, "下载 Tailscale", kTailscaleDownloadUrl);
}

void tailscale_peer_row(const TailscalePeer& peer, PeerChoices& choices) {
  // A peer's name is chosen by whoever runs that device: one escaped line, short.
  const std::string label =
      escape_peer_text(peer.name, kTailscalePeerNameChars) + " · " + format_ip_address(peer.address);
  ImGui::TextUnformatted(label.c_str());
  ImGui::SameLine();
  if (ImGui::SmallButton("连接澄岚设备")) {
    // Both buttons use the peer's address and differ in the port: the data port for connecting,
    // the signal port for use as a node. The caller's choices are touched only on a click.
    choices.connect = std::make_pair(socket_addr_text(peer.address, kTailscaleDataPort), peer.name);
  }
  note_last_item("连接澄岚设备 " + peer.name);
  ImGui::SameLine();
  if (ImGui::SmallButton("用作澄岚信令")) choices.signal = socket_addr_text(peer.address, kTailscaleSignalPort);
  note_last_item("用作澄岚信令 " + peer.name);
}

void rustdesk_row_actions(const std::string& cleaned, bool valid, const UiState& ui, ViewState& vs) {
  // An empty ID is valid, so it is the label and the emitted text that tell opening the client
  // from connecting to a device.
  const bool usable = valid && !ui.services.rustdesk.running;
  const char* label = cleaned.empty() ? "打开本机 RustDesk" : "通过 RustDesk 连接";
  ImGui::BeginDisabled(!usable);
  if (text_chip(palette(vs.dark_theme), label, usable) && usable) {
    emit(vs, action::Service{action::ServiceCommand::kRustDeskLaunch, cleaned});
    request_repaint(vs, 0);  // the button was drawn usable in this frame: grey it at once
  }
  ImGui::EndDisabled();
  ImGui::SameLine(0, 10);
  link(vs, "RustDesk 官网", kRustDeskSiteUrl);
}

}  // namespace jx
