/*
 * Draws the Moonlight settings and turns clicks and edits into GameStream actions passed to emit.
 * Typed values live in the section state, while the report supplies the stored values, the bound
 * identity, the last read result and the status. The report fills the state once; from then on the
 * fields belong to the user, and each request made through ask carries their current content.
 */
#include "views/moonlight_settings.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include "base/text.h"
#include "base/ui_thread.h"
#include "views/settings_rows.h"
#include "views/theme.h"
#include "views/widgets.h"

namespace jx {
namespace {

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// Anything other than these three modes counts as forcing a relay, so an unfamiliar mode name
// disables streaming rather than allowing it.
bool forces_relay(std::string_view mode) {
  return !(mode == "automatic" || mode == "ordered" || mode == "locked_signal");
}

// "{w}x{h}" of a long edge at 16:9, as Moonlight is given it.
std::string resolution_16_9(uint16_t edge) {
  // Rounds each side to the nearest even number, at least 2. For an edge of 1366, the width is 2 *
  // (21872 / 32) = 2 * 683 = 1366 and the height 2 * (12310 / 32) = 2 * 384 = 768.
  const uint64_t e = edge;
  const uint64_t w = 2 * std::max<uint64_t>(1, (16 * e + 16) / 32);
  const uint64_t h = 2 * std::max<uint64_t>(1, (9 * e + 16) / 32);
  return std::to_string(w) + "x" + std::to_string(h);
}

}  // namespace

// Without a profile the mode is "automatic", which forces_relay accepts as not forcing a relay.
std::string active_policy_mode(const std::vector<NodeProfile>& profiles) {
  if (profiles.empty()) return "automatic";
  return std::string(wire_policy_mode(profiles.front().policy.kind));
}

std::string moonlight_read_result_line(const std::string& host, const std::string& identity) {
  return format_text("{} 返回 {}。请与受信 Sunshine 主机核对。", {host, identity});
}

namespace {

// Sends all three fields with every command, exactly as typed and without trimming, so unsaved
// edits take effect too.
void ask(ViewState& vs, const MoonlightSectionState& state, action::GameStreamCommand command) {
  action::GameStream request;
  request.command = command;
  request.host = state.host;
  request.app = state.app;
  request.executable = state.executable;
  emit(vs, std::move(request));
}

}  // namespace

void moonlight_settings_section(ViewState& vs, MoonlightSectionState& state, const MoonlightSectionReport& report,
                                const std::vector<NodeProfile>& profiles, const VideoRequest& video) {
  JX_ASSERT_UI_THREAD();
  using Command = action::GameStreamCommand;
  const Palette& p = palette(vs.dark_theme);
  // Copies the stored values only once, after the report has loaded. Repeating it each frame would
  // overwrite what the user is typing.
  if (!state.loaded && report.loaded) {
    state.host = report.host;
    state.app = report.app;
    state.executable = report.executable;
    state.loaded = true;
  }
  const std::string mode = active_policy_mode(profiles);
  const bool relay_forced = forces_relay(mode);
  const bool enabled = !report.task_running && !relay_forced;

  ImGui::PushID("moonlight-settings");
  sized_text("Moonlight 串流", 13, p.text);
  sized_text("Sunshine 主机地址（局域网、公网或 Tailscale）", 12, p.text_secondary);
  ImGui::SetNextItemWidth(-1);
  // Every edit of the host asks for the earlier read result to be forgotten, since it belonged to
  // the previous address.
  if (ImGui::InputText("##moonlight-host", &state.host)) ask(vs, state, Command::kMoonlightForgetRead);
  note_last_item("moonlight-host");
  sized_text(report.identity.empty() ? std::string("已绑定主机标识：尚未确认")
                                     : format_text("已绑定主机标识：{}", {report.identity}),
             12, p.text_secondary);
  if (relay_forced) {
    sized_text_wrapped("强制指定中继时已禁用 Moonlight：官方引擎可能重选已保存的主机地址。可使用澄岚会话。", 12, p.warning);
  }
  ImGui::BeginDisabled(!enabled);
  if (text_chip(p, "读取主机标识", enabled)) ask(vs, state, Command::kMoonlightCheck);
  ImGui::EndDisabled();
  // Binding is offered only for the host now in the field, so a result for another address cannot
  // be confirmed by mistake. Surrounding blanks are ignored: "pc1 " matches a result for "pc1".
  // The enabled test hides the chip, which lies outside the disabled blocks.
  if (report.read_result && report.read_result->first == trimmed(state.host) && enabled) {
    sized_text_wrapped(moonlight_read_result_line(report.read_result->first, report.read_result->second), 12.5f, p.text);
    if (text_chip(p, "确认并绑定此主机")) ask(vs, state, Command::kMoonlightBind);
  }
  sized_text(format_text("串流目标：{} · {} Kbps · {} fps",
                         {resolution_16_9(video.max_edge), std::to_string(video.bitrate_kbps), std::to_string(video.fps)}),
             12, p.text_secondary);
  sized_text("Sunshine 应用名称", 12, p.text_secondary);
  ImGui::SetNextItemWidth(-1);
  // Editing the name emits nothing; the new text travels with the next request.
  ImGui::InputText("##moonlight-app", &state.app);
  note_last_item("moonlight-app");
  if (settings_disclosure_row(p, "moonlight-install", "Moonlight 安装位置")) {
    sized_text_wrapped("已核对 Moonlight Qt 6.1.0 和 6.2.0。组合版和标准安装可留空，其他便携版请填写 Moonlight.exe 完整路径。",
                       12, p.text_secondary);
    ImGui::SetNextItemWidth(-1);
    ImGui::InputText("##moonlight-executable", &state.executable);
    note_last_item("moonlight-executable");
    if (link_button("下载官方 Windows 版", 12.5f, p.accent, p.accent_pressed)) {
      // Built directly instead of through ask, because opening the page needs only the URL and
      // none of the typed fields.
      emit(vs, action::GameStream{Command::kOpenUrl, kMoonlightDownloadUrl, {}, {}, {}, 0});
    }
  }
  sized_text_wrapped("澄岚使用独立的 Moonlight 配对目录。首次配对时，将 Moonlight 显示的 PIN 输入被控机 Sunshine 的 PIN 页面。", 11.5f,
                     p.text_tertiary);
  // Stays outside the disabled blocks, so settings can be saved while a task runs or a relay is
  // forced.
  if (text_chip(p, "保存")) ask(vs, state, Command::kMoonlightSave);
  ImGui::SameLine(0, 8);
  ImGui::BeginDisabled(!enabled);
  if (text_chip(p, "配对主机", enabled)) ask(vs, state, Command::kMoonlightPair);
  ImGui::SameLine(0, 8);
  if (chip_button(p, "开始串流", false, text_size("开始串流", 12.5f).x + 28, 28, enabled)) {
    ask(vs, state, Command::kMoonlightStream);
  }
  ImGui::EndDisabled();
  if (!report.status.empty()) sized_text_wrapped(report.status, 12.5f, p.text_secondary);
  ImGui::PopID();
}

}  // namespace jx
