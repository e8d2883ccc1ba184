/*
 * Draws two stacked buttons and returns the one clicked in this frame, or kNone, leaving the work
 * itself to the caller.
 */
#include "views/moonlight_session.h"

#include <imgui.h>

#include <algorithm>

#include "views/widgets.h"

namespace jx {

MoonlightRowRequest moonlight_session_section(ViewState& vs, const std::vector<NodeProfile>& profiles, bool job_running) {
  (void)vs;
  // The first profile is the one that counts; an empty list forces no relay.
  const bool relay_forced = !profiles.empty() && profiles.front().policy.kind == WirePolicyKind::kForcedRelay;
  const bool enabled = !job_running && !relay_forced;
  MoonlightRowRequest clicked = MoonlightRowRequest::kNone;
  ImGui::PushID("moonlight-session");
  // One button a row, as wide as the drawer: side by side they would not fit its width.
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  auto button = [&](const char* label, MoonlightRowRequest request) {
    ImGui::BeginDisabled(!enabled);
    if (ImGui::Button(label, ImVec2(width, 0))) clicked = request;
    note_last_item(label);
    ImGui::EndDisabled();
    // A disabled item normally reports no hover, so the flag is needed for the tooltip explaining
    // why the button is off.
    if (!enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      ImGui::SetTooltip("%s", relay_forced ? kMoonlightRelayOnlyHint : kMoonlightJobRunningHint);
    }
  };
  button("Moonlight 配对", MoonlightRowRequest::kPair);
  button("启动 Moonlight 串流", MoonlightRowRequest::kStream);
  ImGui::PopID();
  return clicked;
}

}  // namespace jx
