#include "views/video_settings_editor.h"

#include <imgui.h>

#include <string>

#include "base/ui_thread.h"
#include "proto/video_request.h"
#include "views/theme.h"
#include "views/widgets.h"

namespace jx {
namespace {

// The frame of the control drawn next at the cursor, without the label the toolkit puts to its
// right, for the item map: noted before a combo opens its list (which becomes the current window)
// and so that a click on a slider's frame lands on its track, not on its label.
ImRect next_frame_rect() {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  return ImRect(pos, ImVec2(pos.x + ImGui::CalcItemWidth(), pos.y + ImGui::GetFrameHeight()));
}

}  // namespace

void edit_video_settings(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  // The controls edit a copy; a change goes to the frame update, which keeps it for the next frame.
  VideoRequest v = ui.connection.video_settings;
  const VideoRequest before = v;
  ImGui::PushID("video-settings");
  for (const VideoPreset& preset : kVideoPresets) {
    if (preset.mode > 0) ImGui::SameLine(0, 8);
    std::string label(preset.label);
    ImVec2 size = ImGui::CalcTextSize(label.c_str());
    if (ImGui::Selectable(label.c_str(), v.mode == preset.mode, 0, size)) apply_video_preset(v, preset.mode);
    note_last_item(label);
  }
  if (ImGui::BeginTable("video-columns", 2)) {
    ImGui::TableNextColumn();
    ImGui::TextUnformatted("分辨率");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("保持原屏比例，按最长边限制输出尺寸。");
    ImGui::SetNextItemWidth(140);
    std::string shown = v.custom_edge ? std::string("自定义") : max_edge_label(v);
    note_item("video-resolution", next_frame_rect());
    if (ImGui::BeginCombo("##resolution", shown.c_str())) {
      for (const MaxEdgeChoice& choice : kMaxEdgeChoices) {
        std::string label(choice.label);
        if (ImGui::Selectable(label.c_str(), !v.custom_edge && v.max_edge == choice.max_edge)) {
          v.max_edge = choice.max_edge;
          v.custom_edge = false;
        }
        note_last_item("video-resolution:" + label);
      }
      if (ImGui::Selectable("自定义", v.custom_edge)) v.custom_edge = true;
      note_last_item("video-resolution:自定义");
      ImGui::EndCombo();
    }
    if (v.custom_edge) {
      ImGui::TextUnformatted("最长边");
      int edge = v.max_edge;
      ImGui::SetNextItemWidth(140);
      if (ImGui::DragInt("##max-edge", &edge, 1.0f, kMinMaxEdge, kMaxMaxEdge, "%d px", ImGuiSliderFlags_AlwaysClamp)) {
        v.max_edge = static_cast<uint16_t>(edge);
      }
    }
    ImGui::TableNextColumn();
    ImGui::TextUnformatted("目标码率");
    ImGui::SetNextItemWidth(140);
    std::string rate = v.custom_rate ? std::string("自定义") : bitrate_label(v.bitrate_kbps);
    note_item("video-bitrate", next_frame_rect());
    if (ImGui::BeginCombo("##bitrate", rate.c_str())) {
      for (uint32_t mbps : kBitrateChoicesMbps) {
        std::string label = std::to_string(mbps) + " Mbps";
        if (ImGui::Selectable(label.c_str(), !v.custom_rate && v.bitrate_kbps == mbps * 1000)) {
          v.bitrate_kbps = mbps * 1000;
          v.custom_rate = false;
        }
        note_last_item("video-bitrate:" + label);
      }
      if (ImGui::Selectable("自定义", v.custom_rate)) v.custom_rate = true;
      note_last_item("video-bitrate:自定义");
      ImGui::EndCombo();
    }
    if (v.custom_rate) {
      double mbps = v.bitrate_kbps / 1000.0;
      const double lo = 0.5;
      const double hi = 100.0;
      ImGui::SetNextItemWidth(140);
      if (ImGui::DragScalar("##custom-mbps", ImGuiDataType_Double, &mbps, 0.1f, &lo, &hi, "%.1f Mbps",
                            ImGuiSliderFlags_AlwaysClamp)) {
        v.bitrate_kbps = bitrate_kbps_from_mbps(mbps);
      }
    }
    ImGui::EndTable();
  }
  int fps = v.fps;
  {
    // A thin grey handle: the toolkit's wide accent grab sits behind the value and looks like
    // selected text.
    const Palette& p = palette(vs.dark_theme);
    ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, 4);
    ImGui::PushStyleColor(ImGuiCol_SliderGrab, ImGui::ColorConvertU32ToFloat4(p.border_strong));
    note_item("video-fps", next_frame_rect());
    if (ImGui::SliderInt("目标帧率", &fps, kMinFps, kMaxFps, "%d fps")) v.fps = static_cast<uint8_t>(fps);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
  }
  std::string quality(kQualityLabels[v.quality < 3 ? v.quality : 1]);
  note_item("video-quality", next_frame_rect());
  if (ImGui::BeginCombo("编码质量", quality.c_str())) {
    for (uint8_t q = 0; q < 3; ++q) {
      std::string label(kQualityLabels[q]);
      if (ImGui::Selectable(label.c_str(), v.quality == q)) v.quality = q;
      note_last_item("video-quality:" + label);
    }
    ImGui::EndCombo();
  }
  ImGui::PopID();
  // A slider or a drag changes the settings every frame it moves; the file is written once the
  // control is let go.
  if (v != before) {
    vs.video_settings_unsaved = true;
    emit(vs, action::SetVideoSettings{v});
  }
  if (vs.video_settings_unsaved && !ImGui::IsAnyItemActive()) {
    vs.video_settings_unsaved = false;
    emit(vs, action::SaveVideoSettings{ui.connection.video_settings_key, v});
  }
}

}  // namespace jx
