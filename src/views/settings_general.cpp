// Sections "启动", "外观" and "画面" of the settings page.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "base/ui_thread.h"
#include "views/settings_rows.h"
#include "views/settings_sections.h"
#include "views/video_settings_editor.h"
#include "views/widgets.h"

namespace jx {
namespace {

// Draws the "启动", "外观" and "画面" sections of the settings page and turns what the user changes into
// queued requests. Each section runs once per frame, reads its values from `ViewState` or
// `UiState`, and reports edits through `emit_settings`, which appends to `vs.actions`; the theme
// choice goes out as a window action instead. Some rows also write the new value into `vs` at
// once, while others wait for the stored state to change. The knob position, the snapping and the
// percentage label all work on the one `vs.settings.ui_scale`.
constexpr float kScaleMin = 0.8f;
constexpr float kScaleMax = 2.0f;
// The step has to stay on the grid of `snap_ui_scale` (20 steps per 1.0), or an arrow key would
// land on a value that snapping moves.
constexpr float kScaleStep = 0.05f;

void autostart_row(const Palette& p, ViewState& vs) {
  settings_row_frame(p, "autostart", true, "开机自动启动", "登录系统后静默启动到托盘，不弹窗口",
                     [&](const RowSlot& slot) {
                       bool value = vs.settings.autostart_enabled;
                       slot.place(ImVec2(38, 22));
                       // The switch shows the stored state; only a successful write changes it.
                       if (toggle_switch(p, "toggle", &value)) {
                         emit_settings(vs, settings_request::SetAutostart{value});
                       }
                       note_last_item("autostart-toggle");
                     });
}

void minimize_to_tray_row(const Palette& p, ViewState& vs) {
  SettingsRow row{true, "关闭时最小化到托盘", "开启后点 × 隐藏到托盘；默认关闭，点 × 直接退出",
                  vs.settings.minimize_to_tray};
  if (settings_row(p, "minimize-to-tray", row)) {
    // Unlike autostart, the new value is stored at once, so the next frame already shows it
    // without waiting for the request to be handled.
    vs.settings.minimize_to_tray = row.value;
    emit_settings(vs, settings_request::SetFlag{SettingFlag::kMinimizeToTray, row.value});
  }
}

void theme_row(const Palette& p, ViewState& vs) {
  settings_row_frame(p, "theme", true, "主题", "浅色适合明亮环境，深色更护眼", [&](const RowSlot& slot) {
    // 108 points: two tabs of 52 and 4 to spare.
    slot.place(ImVec2(2 * 52 + 4, 26));
    if (segmented_tabs(p, "theme-choice", "浅色", "深色", &vs.theme_index, 52)) {
      vs.dark_theme = vs.theme_index != 0;
      // A hand-picked theme ends system following. `appearance_section` draws the follow switch
      // after this row, so it shows the change in the same frame.
      vs.theme_follow_system = false;
      emit(vs, action::Window{action::WindowCommand::kApplyTheme});
    }
  });
}

}  // namespace

// GCC 12 reports the moved-from strings of the nested variant as maybe uninitialised here
// (a known false positive of its variant analysis); clang has no such warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Only queues: nothing is applied here, and requests keep the order in which the rows emitted
// them. The request is taken by value and moved, so callers can pass temporaries.
void emit_settings(ViewState& vs, SettingsRequest request) {
  JX_ASSERT_UI_THREAD();
  vs.actions.emplace_back(std::in_place_type<action::Settings>, action::Settings{std::move(request)});
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Rounds to the nearest 0.05, then to whole hundredths: 1.234 × 20 = 24.68, rounds to 25, gives
// 1.25. There is no clamp; the slider passes values from 0.8 to 2.0, and both ends lie on the
// grid, so rounding cannot leave the range.
float snap_ui_scale(float candidate) {
  const double grid = std::round(static_cast<double>(candidate) * 20.0) / 20.0;
  return static_cast<float>(std::round(grid * 100.0) / 100.0);
}

// Where a scale lies on the track: 0.8 gives 0, 1.4 gives 0.5, 2.0 gives 1. A stored scale outside
// the range is clamped, which keeps the knob on the track.
float ui_scale_fraction(float scale) { return std::clamp((scale - kScaleMin) / (kScaleMax - kScaleMin), 0.0f, 1.0f); }

// Rounds instead of truncating, because a float such as 1.15 is stored slightly low and would
// otherwise read 114%.
std::string ui_scale_percent(float scale) {
  return std::to_string(static_cast<long>(std::lround(static_cast<double>(scale) * 100.0))) + "%";
}

void startup_section(const Palette& p, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  autostart_row(p, vs);
  settings_separator(p.border);
  minimize_to_tray_row(p, vs);
}

// The mouse and the arrow keys both feed one `candidate`, which is snapped, stored and sent at
// most once per frame. The track is painted last, from the stored value, so the knob already
// reflects this frame's input.
void ui_scale_slider(const Palette& p, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  const float scale = vs.settings.ui_scale;

  ImVec2 pos = ImGui::GetCursorScreenPos();
  // Text painted through the draw list takes no layout space, so a `Dummy` reserves each line
  // before the next position is read.
  ImGui::Dummy(ImVec2(width, 22));
  settings_paint_text(painter, pos.x, pos.y + 11, kAlignLeftCentre, "界面大小", 13, settings_label_colour(p));
  settings_paint_text(painter, pos.x + width, pos.y + 11, kAlignRightCentre, ui_scale_percent(scale), 13, p.accent);
  pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, 18));
  settings_paint_text(painter, pos.x, pos.y + 9, kAlignLeftCentre, "自由调节字号与按钮，标准 100%", 11.5f,
                      settings_description_colour(p));

  pos = ImGui::GetCursorScreenPos();
  bool hovered = false;
  bool held = false;
  invisible_target("ui-scale", ImVec2(width, 26), &hovered, &held);
  const float track_start = pos.x + 7;
  // Insetting the track by 7 on each side leaves room for most of the knob's radius of 8 at both
  // ends. The minimum of 1 keeps the division below from being by zero in a very narrow column.
  const float track_length = std::max(1.0f, width - 14);
  const float centre_y = pos.y + 13;

  // Keyboard focus: taken by a press on the strip, lost by a press anywhere else.
  if (ImGui::IsItemActivated()) vs.settings.scale_focused = true;
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !hovered) vs.settings.scale_focused = false;

  float candidate = scale;
  bool changed = false;
  if (held) {
    // The pointer sets an absolute position, not an offset from where the drag began: 143 points
    // along a 286-point track gives t = 0.5 and a scale of 1.4. Dragging past either end stays at
    // that end.
    const float t = std::clamp((ImGui::GetIO().MousePos.x - track_start) / track_length, 0.0f, 1.0f);
    const float pointed = kScaleMin + (kScaleMax - kScaleMin) * t;
    if (std::fabs(pointed - scale) > 0.001f) {
      candidate = pointed;
      changed = true;
    }
  }
  if (vs.settings.scale_focused) {
    // At most one step per frame, however many presses arrived.
    const bool left = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_LeftArrow), true);
    const bool right = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_RightArrow), true);
    if (left || right) {
      // Left wins when both keys arrive in one frame. The step starts from `candidate`, so it adds
      // to a drag in the same frame, and the clamp holds it at 0.8 and 2.0.
      candidate = std::clamp(candidate + (left ? -kScaleStep : kScaleStep), kScaleMin, kScaleMax);
      changed = true;
    }
  }
  if (changed) {
    const float snapped = snap_ui_scale(candidate);
    // Stored before the request is handled, so the next key step starts from the new scale.
    vs.settings.ui_scale = snapped;
    emit_settings(vs, settings_request::SetUiScale{snapped});
  }

  const float knob_x = track_start + ui_scale_fraction(vs.settings.ui_scale) * track_length;
  painter->AddRectFilled(ImVec2(track_start, centre_y - 3), ImVec2(track_start + track_length, centre_y + 3),
                         p.border_strong, 3);
  painter->AddRectFilled(ImVec2(track_start, centre_y - 3), ImVec2(knob_x, centre_y + 3), p.accent, 3);
  painter->AddCircleFilled(ImVec2(knob_x, centre_y), 8, IM_COL32_WHITE, 24);
  painter->AddCircle(ImVec2(knob_x, centre_y), 8, vs.settings.scale_focused ? p.accent : p.border_strong, 24, 1.5f);
}

void appearance_section(const Palette& p, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  theme_row(p, vs);
  settings_separator(p.border);
  SettingsRow follow{true, "跟随系统", "系统切换深浅色时自动跟随", vs.theme_follow_system};
  // Only the flag changes here; no request is queued for it.
  if (settings_row(p, "follow-system", follow)) vs.theme_follow_system = follow.value;
  settings_separator(p.border);
  ImGui::Dummy(ImVec2(1, 6));
  ui_scale_slider(p, vs);
  ImGui::Dummy(ImVec2(1, 4));
}

// An empty key stands for the new-device defaults. `chosen` starts as the current key and is
// changed only by a click in the list, so the comparison after the combo detects a real change.
void picture_section(const Palette& p, const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  ImGui::Dummy(ImVec2(1, 6));
  settings_text("设备画质", 13, settings_label_colour(p));
  ImGui::SameLine(0, 12);
  const std::string current = ui.connection.video_settings_key.empty() ? std::string("新设备默认值") : ui.connection.video_settings_key;
  std::string chosen = ui.connection.video_settings_key;
  ImGui::SetNextItemWidth(std::min(280.0f, std::max(120.0f, ImGui::GetContentRegionAvail().x)));
  // The preview is drawn clipped and unformatted, so a stored ID cannot change the layout.
  const bool open = ImGui::BeginCombo("##device-quality", current.c_str());
  note_last_item("device-quality");
  if (open) {
    if (ImGui::Selectable("新设备默认值", ui.connection.video_settings_key.empty())) chosen.clear();
    note_last_item("quality-default");
    for (size_t i = 0; i < ui.recent_connections.size(); ++i) {
      const RecentConnection& recent = ui.recent_connections[i];
      // Every row uses the label "##recent", so the index is what keeps their ImGui IDs apart,
      // even for entries with equal names.
      ImGui::PushID(static_cast<int>(i));
      // Taken before the `Selectable`, which moves the cursor; the text is then painted over the
      // same rectangle.
      const ImVec2 pos = ImGui::GetCursorScreenPos();
      const float width = ImGui::GetContentRegionAvail().x;
      const float height = ImGui::GetTextLineHeight();
      if (ImGui::Selectable("##recent", ui.connection.video_settings_key == recent.device_id, 0, ImVec2(width, height))) {
        chosen = recent.device_id;
      }
      note_last_item("quality-choice-" + std::to_string(i));
      ImDrawList* painter = ImGui::GetWindowDrawList();
      painter->PushClipRect(pos, ImVec2(pos.x + width, pos.y + height), true);
      // Painted by hand because ImGui hides whatever follows "##" in a label, and a device name
      // may contain it. The clip keeps a long name inside its row.
      settings_paint_text(painter, pos.x, pos.y, kAlignLeftTop, recent.name + " · " + recent.device_id,
                          ImGui::GetFontSize(), p.text);
      painter->PopClipRect();
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  // `ui` is read-only here, so the combo shows the new choice once the state carries it. Picking
  // the current entry again sends nothing.
  if (chosen != ui.connection.video_settings_key) emit_settings(vs, settings_request::SelectVideoKey{chosen});
  ImGui::Dummy(ImVec2(1, 6));
  // The editor's controls leave room on their right for their labels.
  ImGui::PushItemWidth(-100);
  edit_video_settings(ui, vs);
  ImGui::PopItemWidth();
  ImGui::Dummy(ImVec2(1, 4));
  settings_text_wrapped("画面参数为目标上限，实时接收尺寸、码率和更新频率可在会话工具中查看。", 11.5f,
                        settings_description_colour(p));
  ImGui::Dummy(ImVec2(1, 4));
}

}  // namespace jx
