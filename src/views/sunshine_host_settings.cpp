/*
 * Draws the Sunshine card anew for each frame from the controller's report and queues a GameStream
 * action for what the user does; probing, starting and stopping happen elsewhere. Edits go
 * straight into the section state, while results come back through a later report. The engine
 * choice decides, by way of sunshine_section_folder, which folder a probe carries. Reset and
 * forget requests are queued ahead of the probe that follows a change, and the `asked` flag holds
 * back the automatic re-probe when an earlier control has already asked for something in the same
 * frame.
 */
#include "views/sunshine_host_settings.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include "base/text.h"
#include "base/ui_thread.h"
#include "views/theme.h"
#include "views/widgets.h"

namespace jx {
namespace {

// Builds an owned string, so the result does not depend on the lifetime of `text`.
std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// Wants exactly one leading slash: "/opt/sunshine" passes, while "//server/share" and an empty
// text fail. The empty test must come first, because text[0] of an empty view is undefined.
bool local_path(std::string_view text) { return !text.empty() && text[0] == '/' && text.substr(0, 2) != "//"; }

}  // namespace

// The typed folder is trimmed on the way out and stays as typed in the state, so the text field
// does not change under the user's cursor.
std::string sunshine_section_folder(const SunshineHostSectionState& state, const SunshineCardReport& report) {
  return state.engine == 0 ? trimmed(state.install_folder) : report.bundle_folder;
}

void sunshine_host_settings(ViewState& vs, SunshineHostSectionState& state, const SunshineCardReport& report) {
  JX_ASSERT_UI_THREAD();
  using Command = action::GameStreamCommand;
  using Bundle = SunshineCardReport::Bundle;
  const Palette& p = palette(vs.dark_theme);
  // Whether the card asked for something in this frame (the re-probe waits for a quiet frame).
  bool asked = false;
  // Stamps the action with state.engine as it is at the call, so a change of engine must be stored
  // before asking.
  auto ask = [&](Command command, std::string text = {}) {
    emit(vs, action::GameStream{command, std::move(text), {}, {}, {}, state.engine});
    asked = true;
  };
  auto ask_probe = [&](Command command) { ask(command, sunshine_section_folder(state, report)); };
  ImGui::PushID("sunshine-host-settings");
  bool changed = false;
  if (ImGui::Checkbox("本次启用 Sunshine 被控设置", &state.enabled)) {
    ask(Command::kSunshineReset);
    // Overwrites a folder typed earlier with the default. The engine choice is kept.
    state.install_folder = report.default_install_folder;
    changed = true;
  }
  note_last_item("本次启用 Sunshine 被控设置");
  // Switching off ends here: the reset queued above still goes out, but `changed` leads to no
  // probe.
  if (!state.enabled) {
    ImGui::PopID();
    return;
  }
  sized_text_wrapped("Sunshine 独立管理配对和访问权限。关闭此入口会结束澄岚启动的组合包进程。系统安装由 Windows 服务管理。", 13,
                     p.text_secondary);
  // The engine can be switched only while report.bundle is kNone; otherwise the choice could stop
  // matching the copy being reported on.
  ImGui::BeginDisabled(report.bundle != Bundle::kNone);
  int engine = state.engine;
  // Both buttons are drawn every frame; either may report the click.
  const bool installed_clicked = ImGui::RadioButton("使用已有安装", &engine, 0);
  note_last_item("使用已有安装");
  const bool bundle_clicked = ImGui::RadioButton("使用组合包引擎", &engine, 1);
  note_last_item("使用组合包引擎");
  if (installed_clicked || bundle_clicked) {
    // A click on the engine already selected changes nothing, so its probe result stays.
    if (engine != state.engine) {
      state.engine = static_cast<uint8_t>(engine);
      ask(Command::kSunshineForgetProbe);
      changed = true;
    }
  }
  ImGui::EndDisabled();

  if (state.engine == 0) {
    sized_text("Sunshine 安装目录", 13, p.text_secondary);
    ImGui::SetNextItemWidth(-1);
    // Typing drops the old result but leaves `changed` alone, so there is no probe per keystroke;
    // the user starts one with the button below.
    if (ImGui::InputText("##sunshine-folder", &state.install_folder)) ask(Command::kSunshineForgetProbe);
    note_last_item("sunshine-folder");
  } else if (!report.bundle_folder_error.empty() || report.bundle_folder.empty()) {
    sized_text_wrapped(format_text("无法定位组合包目录：{}", {report.bundle_folder_error}), 13, p.danger);
    // This early way out needs its own PopID to balance the PushID above. It also skips the probe,
    // as there is no folder to look in.
    ImGui::PopID();
    return;
  } else {
    sized_text_wrapped(format_text("引擎目录：{}", {report.bundle_folder}), 13, p.text_secondary);
  }
  const std::string folder = sunshine_section_folder(state, report);
  const bool folder_ok = local_path(folder);
  // Runs after the engine branch, so `folder` already belongs to the newly chosen engine.
  if (changed && folder_ok) ask_probe(Command::kSunshineProbe);

  const bool probing = report.probe == SunshineCardReport::Probe::kRunning;
  ImGui::BeginDisabled(!folder_ok || probing);
  if (noted_button("检测本机状态")) ask_probe(Command::kSunshineProbe);
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (link_button("获取官方 Windows 安装包", 13, p.accent, p.accent_pressed)) ask(Command::kOpenUrl, kSunshineReleaseUrl);
  ImGui::SameLine();
  if (link_button("安装与启动指南", 13, p.accent, p.accent_pressed)) ask(Command::kOpenUrl, kSunshineGuideUrl);

  // Null unless the probe has finished, so tests below must check the pointer before reading
  // through it.
  const SunshineProbeResult* finished =
      report.probe == SunshineCardReport::Probe::kFinished ? &report.probe_result : nullptr;
  if (state.engine == 1) {
    if (report.bundle == Bundle::kNone) {
      sized_text_wrapped("组合包以当前用户运行。配对、日志和配置保存在引擎目录，请解压到自己可写的位置。", 13, p.text_tertiary);
      // Starting needs a finished probe that found the executable and a port, with neither the
      // engine nor the console responding there. A response would mean something is already
      // running on those ports.
      const bool can_start = finished && finished->executable_found && finished->port && !finished->engine_answered &&
                             !finished->console_reachable;
      ImGui::BeginDisabled(!can_start);
      if (noted_button("启动组合包 Sunshine")) ask(Command::kSunshineStartBundle);
      ImGui::EndDisabled();
    } else if (report.bundle == Bundle::kStarting) {
      sized_text("正在检查已有进程并启动…", 13, p.text_secondary);
    } else if (report.bundle == Bundle::kFailed) {
      sized_text_wrapped(report.bundle_error, 13, p.danger);
      // The same command as the stop button. The engine buttons above stay disabled until the
      // report returns to kNone.
      if (noted_button("返回引擎选择")) ask(Command::kSunshineDropBundle);
    } else if (report.bundle == Bundle::kExited) {
      sized_text_wrapped(format_text("Sunshine 已退出（{}），请查看引擎目录中的 config/sunshine.log。", {std::to_string(report.exit_status)}),
                         13, p.danger);
      if (noted_button("返回引擎选择")) ask(Command::kSunshineDropBundle);
    } else {
      sized_text("本次启动的 Sunshine 进程正在运行", 13, p.success);
      // Asks for another frame, so the card keeps following the report when no input arrives.
      request_repaint(vs, 1000);
      // While a probe runs `finished` is null, so re-probes do not pile up. They end once the
      // engine or the console responds, or when the report closes `reprobe_open`.
      if (report.reprobe_open && finished && !finished->engine_answered && !finished->console_reachable && !asked) {
        ask_probe(Command::kSunshineDelayedProbe);
      }
      if (noted_button("停止本次启动的 Sunshine")) ask(Command::kSunshineDropBundle);
    }
  }

  if (probing) {
    sized_text("正在检测…", 13, p.text_secondary);
  } else if (report.probe == SunshineCardReport::Probe::kFailed) {
    sized_text_wrapped(format_text("探测失败：{}", {report.probe_error}), 13, p.danger);
  } else if (finished) {
    sized_text(finished->executable_found ? "安装目录中已找到 sunshine.exe" : "所选目录中未找到 sunshine.exe", 13, p.text_secondary);
    sized_text_wrapped(finished->note, 13, p.text_secondary);
    if (finished->port) {
      const std::string port = std::to_string(*finished->port);
      if (finished->engine_answered) {
        sized_text(format_text("GameStream 引擎已响应 · 本机端口 {}", {port}), 13, p.success);
      } else if (state.engine == 0) {
        sized_text_wrapped(
            format_text("本机端口 {} 未返回 GameStream 状态。请核对安装目录，在 Windows「服务」中启动已安装的 Sunshine 后重新检测。", {port}),
            13, p.warning);
      } else {
        sized_text_wrapped(format_text("本机端口 {} 尚未返回 GameStream 状态。", {port}), 13, p.warning);
      }
      if (!finished->engine_answered && finished->console_reachable) {
        sized_text_wrapped("本机管理端口可连接，可先进入 Sunshine 检查配置。", 13, p.text_secondary);
      }
      // Either response is enough to offer the links: the console can be reachable while the
      // engine is still silent.
      if (finished->engine_answered || finished->console_reachable) {
        const std::string console = "https://localhost:" + std::to_string(*finished->port + 1);
        if (link_button("打开本机 Sunshine 配置", 13, p.accent, p.accent_pressed)) ask(Command::kOpenUrl, console);
        ImGui::SameLine();
        if (link_button("输入 Moonlight 配对 PIN", 13, p.accent, p.accent_pressed)) ask(Command::kOpenUrl, console + "/pin");
        sized_text_wrapped("首次使用请在 Sunshine 设置管理员账号。确认对方设备后，再输入其 Moonlight 显示的 PIN。", 13,
                           p.text_tertiary);
      }
    }
  }
  ImGui::PopID();
}

}  // namespace jx
