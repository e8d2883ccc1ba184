#include "views/settings_page.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <optional>
#include <string>

#include "base/ui_thread.h"
#include "views/account_panel.h"
#include "views/moonlight_settings.h"
#include "views/node_profile_panel.h"
#include "views/service_list_editor.h"
#include "views/settings_rows.h"
#include "views/settings_sections.h"
#include "views/sunshine_host_settings.h"
#include "views/theme.h"
#include "views/view_state.h"
#include "views/widgets.h"

namespace jx {
namespace {

// Restores the toolkit's item spacing for parts drawn by other modules, which lay themselves
// out with it; the page's own rows use exact gaps.
class ToolkitSpacing {
 public:
  explicit ToolkitSpacing(ImVec2 spacing) { ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, spacing); }
  ~ToolkitSpacing() { ImGui::PopStyleVar(); }
  ToolkitSpacing(const ToolkitSpacing&) = delete;
  ToolkitSpacing& operator=(const ToolkitSpacing&) = delete;
};

void section_gap(const Palette& p, std::string_view heading) {
  ImGui::Dummy(ImVec2(1, 14));
  settings_section_heading(p.text_tertiary, heading);
}

// "连接": the node profiles and the signal line in one card; the services list, Moonlight and
// the diagnostics each in a card of their own, opened and closed by their row.
void connection_section(const Palette& p, const UiState& ui, ViewState& vs, ImVec2 toolkit_spacing) {
  settings_card_begin("connection", 16, 16, 14);
  {
    ToolkitSpacing spacing(toolkit_spacing);
    node_profile_panel(ui, vs, false);
    if (!ui.connection.signal.address.empty()) {
      // The address is the node's own text: drawn unformatted.
      settings_text_wrapped(std::string(ui.connection.signal.online ? "当前信令" : "离线") + " · " + ui.connection.signal.address, 11.5f,
                            settings_description_colour(p));
    }
  }
  settings_card_end(p);
  auto disclosure_card = [&](const char* id, std::string_view label, const auto& body) {
    ImGui::Dummy(ImVec2(1, 10));
    settings_card_begin(id, 12, 12, 6);
    if (settings_disclosure_row(p, id, label)) {
      ImGui::Dummy(ImVec2(1, 6));
      ImGui::Indent(4);
      ToolkitSpacing spacing(toolkit_spacing);
      body();
      ImGui::Unindent(4);
      ImGui::Dummy(ImVec2(1, 4));
    }
    settings_card_end(p);
  };
  disclosure_card("services-open", "服务器与第三方服务", [&] { service_list_editor(ui, vs); });
  disclosure_card("moonlight-open", "Moonlight 主控", [&] {
    moonlight_settings_section(vs, vs.moonlight_section, ui.services.game_stream.moonlight, ui.node_profiles,
                               ui.connection.video_settings);
  });
  disclosure_card("diagnostics-open", "连接诊断", [&] { diagnostics_buttons(p, vs); });
}

}  // namespace

void settings_page(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  forget_settings_texts();
  const Palette& p = palette(vs.dark_theme);
  const ImVec2 toolkit_spacing = ImGui::GetStyle().ItemSpacing;
  // The toolkit's fields, boxes and buttons of the account, Sunshine and connection cards at the
  // size of the page's own labels.
  std::optional<ToolkitFontSize> widget_text(std::in_place, 13.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(toolkit_spacing.x, 0));
  page_header(p.text, p.text_secondary, "设置", "本机偏好与安全选项");
  note_settings_text("设置");
  note_settings_text("本机偏好与安全选项");
  ImGui::Dummy(ImVec2(1, 2));

  settings_section_heading(p.text_tertiary, "账号");
  settings_card_begin("account", 16, 16, 16);
  {
    ToolkitSpacing spacing(toolkit_spacing);
    account_settings_section(ui.services.account, vs);
  }
  settings_card_end(p);

  section_gap(p, "启动");
  settings_card_begin("startup", 16, 12, 8);
  startup_section(p, vs);
  settings_card_end(p);

  section_gap(p, "Sunshine 被控端");
  settings_card_begin("sunshine", 16, 16, 16);
  {
    ToolkitSpacing spacing(toolkit_spacing);
    sunshine_host_settings(vs, vs.sunshine_section, ui.services.game_stream.sunshine);
  }
  settings_card_end(p);

  // "连接选项" on the remote-control page opens the page here.
  if (vs.settings.scroll_to_connection > 0) {
    --vs.settings.scroll_to_connection;
    // Here, not at the last item's line (which `SetScrollHereY` takes: the card above).
    ImGui::SetScrollFromPosY(ImGui::GetCursorScreenPos().y - ImGui::GetWindowPos().y, 0.0f);
  }
  section_gap(p, "连接");
  connection_section(p, ui, vs, toolkit_spacing);

  widget_text.reset();

  section_gap(p, "端口转发");
  settings_card_begin("port-forward", 16, 12, 10);
  port_forward_section(p, ui, vs);
  settings_card_end(p);

  section_gap(p, "外观");
  settings_card_begin("appearance", 16, 12, 8);
  appearance_section(p, vs);
  settings_card_end(p);

  section_gap(p, "画面");
  settings_card_begin("picture", 16, 12, 8);
  {
    ToolkitSpacing spacing(toolkit_spacing);
    picture_section(p, ui, vs);
  }
  settings_card_end(p);

  section_gap(p, "安全");
  security_section(p, vs);

  section_gap(p, "关于澄岚远程");
  settings_card_begin("about", 16, 16, 16);
  about_section(p, vs);
  settings_card_end(p);
  ImGui::PopStyleVar();
}

}  // namespace jx
