#pragma once
// The sections of the settings page, each drawn inside the card or region the page frame gives
// it. They read `UiState` and `ViewState::settings`, change the page's own fields at once and
// hand every effect outside the views to the frame update as a settings request. Main thread
// only, inside an ImGui frame.

#include <string>
#include <string_view>
#include <vector>

#include "model/ui_state.h"
#include "views/theme.h"
#include "views/view_state.h"

namespace jx {

// Appends one settings request for the frame update.
void emit_settings(ViewState& vs, SettingsRequest request);

// "启动": autostart and minimise-to-tray.
void startup_section(const Palette& p, ViewState& vs);
// "外观": theme, follow-system and the scale slider.
void appearance_section(const Palette& p, ViewState& vs);
// The scale row alone: three lines across the full width.
void ui_scale_slider(const Palette& p, ViewState& vs);
// "画面": the device choice and the video settings editor.
void picture_section(const Palette& p, const UiState& ui, ViewState& vs);
// "安全": both cards.
void security_section(const Palette& p, ViewState& vs);
// Body of "连接诊断": the last snapshot read, as readable lines; "复制诊断" copies its JSON.
void diagnostics_buttons(const Palette& p, ViewState& vs);
// The lines shown for `snapshot`: "当前阶段：…", "上次失败：…" and "最近成功的路线…" followed by
// one numbered line per route ("无" where there is nothing to show).
std::vector<std::string> diagnostics_lines(const DiagnosticsSnapshot& snapshot);
// "端口转发".
void port_forward_section(const Palette& p, const UiState& ui, ViewState& vs);
// "关于澄岚远程".
void about_section(const Palette& p, ViewState& vs);

// The candidate scale after a slider change: rounded to the 0.05 grid, then to two decimals.
float snap_ui_scale(float candidate);
// The slider's knob position 0..1 for `scale`.
float ui_scale_fraction(float scale);
// "{}%" with the scale as a whole percentage.
std::string ui_scale_percent(float scale);

}  // namespace jx
