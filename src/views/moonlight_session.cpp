#include "views/moonlight_session.h"

#include <imgui.h>

#include "views/widgets.h"

namespace jx {

MoonlightRowRequest moonlight_session_section(ViewState& vs, const std::vector<NodeProfile>& profiles, bool job_running) {
  (void)vs;
  const bool relay_forced = !profiles.empty() && profiles.front().policy.kind == WirePolicyKind::kForcedRelay;
  const bool enabled = !job_running && !relay_forced;
  MoonlightRowRequest clicked = MoonlightRowRequest::kNone;
  ImGui::PushID("moonlight-session");
  auto button = [&](const char* label, MoonlightRowRequest request) {
    ImGui::BeginDisabled(!enabled);
    if (noted_button(label)) clicked = request;
    ImGui::EndDisabled();
    if (!enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      ImGui::SetTooltip("%s", relay_forced ? kMoonlightRelayOnlyHint : kMoonlightJobRunningHint);
    }
  };
  button("Moonlight 配对", MoonlightRowRequest::kPair);
  ImGui::SameLine();
  button("启动 Moonlight 串流", MoonlightRowRequest::kStream);
  ImGui::PopID();
  return clicked;
}

}  // namespace jx
