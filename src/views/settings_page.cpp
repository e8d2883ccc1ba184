#include "views/settings_page.h"

#include <imgui.h>

#include "views/node_profile_panel.h"
#include "views/theme.h"
#include "views/view_state.h"
#include "views/widgets.h"

namespace jx {

void settings_page(UiState& ui, ViewState& vs) {
  const Palette& p = palette(vs.dark_theme);
  page_header(p.text, p.text_tertiary, "设置", "本机偏好与安全选项");
  ImGui::Dummy(ImVec2(1, 2));
  sized_text("连接", 14, p.text);
  node_profile_panel(ui, vs, false);
}

}  // namespace jx
