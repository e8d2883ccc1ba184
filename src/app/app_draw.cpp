// The drawing step of the frame update: the central area, the incoming-request dialog and the
// toast. UI thread, inside an ImGui frame, under the application lock.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/app.h"
#include "app/incoming_dialog.h"
#include "base/clock.h"
#include "connect/services.h"
#include "views/theme.h"
#include "views/widgets.h"

namespace jx {
namespace {

constexpr ImU32 kToastBackground = IM_COL32(24, 26, 32, 255);

// The remote-control page's identity card: this device's ID and, by tab, the one-time password
// or the assist code.
void draw_identity_card(App& app, const Palette& p) {
  const float width = ImGui::GetContentRegionAvail().x;
  const float column = std::min(760.0f, width - (width < 600 ? 24.0f : 56.0f));
  ImGui::SetCursorPos(ImVec2((width - column) / 2, 40));
  ImGui::BeginGroup();
  page_header(p.text, p.text_tertiary, "远程控制", "澄岚远程 · 允许他人控制本机");
  ImGui::Dummy(ImVec2(column, 12));
  sized_text("本机 ID", 12, p.text_tertiary);
  sized_text(spaced_label(app.ui.own_id), 28, p.text);
  ImGui::Dummy(ImVec2(column, 8));
  segmented_tabs(p, "code-tabs", "一次性密码", "临时协助", &app.shell.code_tab, 110);
  ImGui::Dummy(ImVec2(column, 4));
  if (app.shell.code_tab == 0) {
    sized_text("一次性密码", 12, p.text_tertiary);
    sized_text(app.ui.one_time_password, 24, p.text, mono_font());
  } else {
    sized_text("协助码", 12, p.text_tertiary);
    sized_text(app.ui.assist_code, 24, p.text, mono_font());
  }
  ImGui::EndGroup();
}

void draw_toast(const UiState& ui) {
  if (!ui.toast) return;
  const int64_t age = default_clock().monotonic_ms() - ui.toast->shown_at_ms;
  if (age > kToastLifeMs) return;
  const float opacity = toast_opacity(age);
  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  const ImVec2 size = text_size(ui.toast->text, 12.5f, cjk_font());
  const float centre_y = screen.y - (ui.session_info ? 96.0f : 64.0f);
  const ImVec2 min(screen.x / 2 - size.x / 2 - 16, centre_y - size.y / 2 - 10);
  const ImVec2 max(screen.x / 2 + size.x / 2 + 16, centre_y + size.y / 2 + 10);
  ImDrawList* painter = ImGui::GetForegroundDrawList();
  painter->AddRectFilled(min, max, with_alpha(kToastBackground, static_cast<uint8_t>(232 * opacity)), 8);
  const uint8_t level = static_cast<uint8_t>(255 * opacity);
  paint_text(painter, screen.x / 2, centre_y, kAlignCentre, ui.toast->text, 12.5f,
             IM_COL32(level, level, level, level), cjk_font());
}

}  // namespace

void App::draw(GuiContext& gui) {
  const Palette& p = palette(shell.dark_theme);
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(p.window_bg));
  ImGui::Begin("central", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  if (ui.session_info) {
    if (ViewerSessionSlot* viewer = net.viewer(); viewer && viewer->picture.texture) {
      const ImVec2 avail = ImGui::GetContentRegionAvail();
      const float scale = std::min(avail.x / std::max(1u, viewer->picture.width),
                                   avail.y / std::max(1u, viewer->picture.height));
      ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(*viewer->picture.texture)),
                   ImVec2(viewer->picture.width * scale, viewer->picture.height * scale));
    }
  } else if (!ui.connect_stage.none()) {
    ImGui::SetCursorPos(ImVec2(40, 40));
    sized_text(ui.connect_stage.failed() ? ui.connect_stage.message : ui.connect_stage.text, 14, p.text);
    if (chip_button(p, "取消", true, 84, 30)) ui.cancel_requested = true;
  } else {
    draw_identity_card(*this, p);
  }
  ImGui::End();
  ImGui::PopStyleColor();

  if (ui.pending_request) {
    switch (draw_incoming_request_dialog(ui, p, default_clock().monotonic_ms())) {
      case DialogAnswer::kAccept:
        answer_incoming_request(ui, true);
        break;
      case DialogAnswer::kReject:
        answer_incoming_request(ui, false);
        show_toast(ui, kRejectedToast);
        break;
      case DialogAnswer::kNone:
        break;
    }
  }
  draw_toast(ui);
  if (ui.toast) gui.repaint()->request_repaint_after(60);
}

}  // namespace jx
