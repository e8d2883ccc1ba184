// The diagnostics body of "连接", the section "端口转发" and the section "关于澄岚远程".

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/ui_thread.h"
#include "views/settings_links.h"
#include "views/settings_rows.h"
#include "views/settings_sections.h"
#include "views/widgets.h"

namespace jx {
namespace {

// Draws the connection diagnostics, the port forwards with their add form, and the links of the
// about section. The code holds no state of its own: it reads `UiState` and `ViewState` each frame
// and queues clicks in `vs`, adding and closing forwards as their own actions and the rest as
// settings requests. Diagnostics take a round trip: the read button queues a request, and the
// lines and copy button appear once `route_diagnostics_text` is filled. Rows and links are drawn
// from what the state holds in that frame, so a click shows its effect only after its action has
// been handled.
void port_forward_add_form(const Palette& p, ViewState& vs) {
  const float available = ImGui::GetContentRegionAvail().x;
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 8));
  ImGui::SetNextItemWidth(std::max(available - 204, 80.0f));
  ImGui::InputTextWithHint("##fwd-target", "对方 IP:端口，如 10.0.0.5:3306", &vs.forward_target_text);
  note_last_item("fwd-target");
  ImGui::SameLine(0, 8);
  ImGui::SetNextItemWidth(76);
  ImGui::InputTextWithHint("##fwd-local", "本机端口", &vs.forward_local_text);
  note_last_item("fwd-local");
  ImGui::PopStyleVar();
  ImGui::SameLine(0, 8);
  // The fields stay as typed; the connection manager checks them.
  if (chip_button(p, "添加", false, 72, 32)) emit(vs, action::AddForward{vs.forward_target_text, vs.forward_local_text});
}

// Reserves a 30-point row first, then paints over it and places the delete target by absolute
// position. `index` only keeps the ImGui IDs of the rows apart; the forward to close is named by
// `tunnel_id_base`.
void forward_row(const Palette& p, const ForwardRow& row, size_t index, ViewState& vs) {
  ImGui::PushID(static_cast<int>(index));
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImGui::Dummy(ImVec2(width, 30));
  // Where the next row's content starts. Placing the delete target moves the cursor, so it is put
  // back here afterwards.
  const ImVec2 after = ImGui::GetCursorScreenPos();
  const float right = pos.x + width;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled(pos, ImVec2(right, pos.y + 30), p.surface, 5);

  const std::string count = std::to_string(row.open_connections) + " 连接";
  // The count is right-aligned 66 points from the edge, so its left end depends on its text: in a
  // row from 0 to 400 with a count 40 wide it is 294, and the target text is cut at 286.
  const float count_left = right - 66 - text_size(count, 10.5f).x;
  // The target is the user's own text: painted unformatted and clipped before the count.
  painter->PushClipRect(pos, ImVec2(std::max(pos.x + 1, count_left - 8), pos.y + 30), true);
  settings_paint_text(painter, pos.x + 10, pos.y + 15, kAlignLeftCentre,
                      "本机 127.0.0.1:" + std::to_string(row.local_port) + "  →  " + row.target, 11.5f, p.text);
  painter->PopClipRect();
  settings_paint_text(painter, right - 66, pos.y + 15, kAlignRightCentre, count, 10.5f, p.text_secondary);

  const ImVec2 button(right - 56, pos.y + 4);
  ImGui::SetCursorScreenPos(button);
  bool hovered = false;
  if (invisible_target("forward-delete", ImVec2(46, 22), &hovered)) emit(vs, action::CloseForward{row.tunnel_id_base});
  note_last_item("forward-delete-" + std::to_string(index));
  // Painted after the row's background and before the label; draw order is what keeps "删除" visible
  // on the highlight.
  if (hovered) painter->AddRectFilled(button, ImVec2(button.x + 46, button.y + 22), p.hover, 5);
  settings_paint_text(painter, button.x + 23, button.y + 11, kAlignCentre, "删除", 10.5f, p.danger);
  ImGui::SetCursorScreenPos(after);
  ImGui::Dummy(ImVec2(1, 4));
  ImGui::PopID();
}

bool link(const Palette& p, std::string_view text, std::string_view url, ViewState& vs) {
  const bool clicked = link_button(text, 12.5f, p.accent, p.accent_pressed);
  note_settings_text(text);  // painted by the shared widget
  // The URL is copied into the request, which waits in `vs.actions` after this call returns, while
  // the view may point into a temporary such as the result of `update_page_url()`.
  if (clicked) emit_settings(vs, settings_request::OpenLink{std::string(url)});
  return clicked;
}

}  // namespace


namespace {

// " · 信令 {}" and " · 中继 {}" for the addresses a route or a failure has.
std::string with_addresses(std::string text, const std::string& signal, const std::string& relay) {
  if (!signal.empty()) text += " · 信令 " + signal;
  if (!relay.empty()) text += " · 中继 " + relay;
  return text;
}

}  // namespace

// Fixed order: current stage, last failure, then the routes. Missing parts get a placeholder word
// instead of being dropped, so even an empty snapshot yields three lines.
std::vector<std::string> diagnostics_lines(const DiagnosticsSnapshot& snapshot) {
  std::vector<std::string> lines;
  lines.push_back("当前阶段：" + (snapshot.stage.empty() ? std::string("无") : snapshot.stage));
  if (const auto& failure = snapshot.last_failure) {
    const std::string stage = failure->stage.empty() ? std::string("未记录") : failure->stage;
    lines.push_back(with_addresses("上次失败：阶段 " + stage, failure->signal, failure->relay));
  } else {
    lines.emplace_back("上次失败：无");
  }
  if (snapshot.history.empty()) {
    lines.emplace_back("最近成功的路线：无");
    return lines;
  }
  lines.emplace_back("最近成功的路线（新的在前）：");
  for (size_t i = 0; i < snapshot.history.size(); ++i) {
    const DiagnosticsSnapshot::Route& route = snapshot.history[i];
    // Numbered from 1 in stored order without sorting, so the snapshot must already hold the
    // newest route first. A route with both addresses reads "1. path · 信令 a · 中继 b".
    lines.push_back(with_addresses(std::to_string(i + 1) + ". " + route.path, route.signal, route.relay));
  }
  return lines;
}

// Works from two fields: the wrapped lines are built from the `route_diagnostics` snapshot, while
// copying sends `route_diagnostics_text` as it stands. Both have to be updated together for the
// copy to match the screen.
void diagnostics_buttons(const Palette& p, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  const std::string& text = vs.settings.route_diagnostics_text;
  if (chip_button(p, "读取当前诊断", true, text_size("读取当前诊断", 12.5f).x + 28, 28)) {
    emit_settings(vs, settings_request::ReadDiagnostics{});
  }
  // An empty text means there is nothing to show yet, so only the read button is drawn.
  if (text.empty()) return;
  ImGui::Dummy(ImVec2(1, 6));
  // Wrapped at the column's edge: addresses can be long.
  for (const std::string& line : diagnostics_lines(vs.settings.route_diagnostics)) {
    settings_text_wrapped(line, 12, settings_label_colour(p));
  }
  ImGui::Dummy(ImVec2(1, 6));
  if (chip_button(p, "复制诊断", true, text_size("复制诊断", 12.5f).x + 28, 28)) {
    emit_settings(vs, settings_request::CopyText{text});
  }
}

void port_forward_section(const Palette& p, const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  settings_text_wrapped("将对方服务转发到本机 127.0.0.1 端口。对方地址仅支持 IP，会话断开后转发结束。", 11.5f,
                        settings_description_colour(p));
  ImGui::Dummy(ImVec2(1, 6));
  port_forward_add_form(p, vs);
  // The status line takes space only when there is a message, coloured by whether it reports
  // success.
  if (!ui.connection.forward_status.empty()) {
    ImGui::Dummy(ImVec2(1, 6));
    settings_text_wrapped(ui.connection.forward_status, 11.5f, ui.connection.forward_status_ok ? p.success : p.danger);
  }
  if (!ui.connection.forward_list.empty()) ImGui::Dummy(ImVec2(1, 8));
  // A delete click only queues an action, so the list keeps its size and order while this loop
  // runs.
  for (size_t i = 0; i < ui.connection.forward_list.size(); ++i) forward_row(p, ui.connection.forward_list[i], i, vs);
}

void about_section(const Palette& p, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  settings_text("当前版本 " + std::string(kProgramVersion), 13, settings_label_colour(p));
  ImGui::Dummy(ImVec2(1, 6));
  // The address is built on each frame and carries the running version in its query, so the page
  // can tell which one is installed.
  link(p, "查看官方软件更新", update_page_url(), vs);
  ImGui::Dummy(ImVec2(1, 8));
  link(p, "官方网站", kWebsiteUrl, vs);
  ImGui::SameLine(0, 16);
  link(p, "GitHub 仓库", kRepositoryUrl, vs);
  ImGui::SameLine(0, 16);
  link(p, "哔哩哔哩", kVideoSiteUrl, vs);
}

}  // namespace jx
