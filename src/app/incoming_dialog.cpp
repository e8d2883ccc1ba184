/*
 * Draws the card for a pending request over a dimmed screen and reports which button was pressed
 * in the frame. Each frame rebuilds two windows, a full-screen mask and then the card, so what
 * lasts between frames lives in `ui`. The permission boxes and the trust row edit `ui` as they are
 * drawn, while accept and reject only come back as the return value. The countdown is computed
 * from the caller's clock and is for display: reaching 0 gives no answer by itself.
 */
#include "app/incoming_dialog.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "views/widgets.h"

namespace jx {
namespace {

constexpr float kCardWidth = 392;
constexpr float kCardHeight = 308;
constexpr uint8_t kIconRequest = 21;
constexpr uint8_t kIconCheck = 18;

}  // namespace

// Adding 999 before the division rounds up, so 0 appears only when no time is left. At 1000 ms
// elapsed, 179000 + 999 gives 179; at 179999 ms, 1 + 999 still gives 1. Zero or negative elapsed
// time gives the full 180.
int64_t request_countdown_seconds(int64_t elapsed_ms) {
  if (elapsed_ms <= 0) return 180;
  const int64_t left_ms = 180'000 - elapsed_ms;
  if (left_ms <= 0) return 0;
  return (left_ms + 999) / 1000;
}

DialogAnswer draw_incoming_request_dialog(UiState& ui, const Palette& p, int64_t now_ms) {
  // A reference, not a copy: `pending_request` must stay set until the texts below are drawn.
  const PendingRequest& request = *ui.pending_request;
  const ImVec2 screen = ImGui::GetIO().DisplaySize;

  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(screen);
  ImGui::Begin("incoming-mask", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBackground);
  // The mask window has no background of its own, so this translucent fill does the dimming and
  // the interface below stays visible.
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, 0), screen, IM_COL32(10, 12, 16, 96));
  ImGui::End();

  // 196 and 154 are half of `kCardWidth` and `kCardHeight`, which centres the card; change them
  // together with the constants.
  const ImVec2 origin(screen.x / 2 - 196, screen.y / 2 - 154);
  ImGui::SetNextWindowPos(origin);
  ImGui::SetNextWindowSize(ImVec2(kCardWidth, kCardHeight));
  // Focusing the card every frame takes the keyboard focus from any widget of another window.
  ImGui::SetNextWindowFocus();
  // The focus request also keeps the card in front of the mask, which covers the same area and
  // would otherwise come forward when clicked.
  ImGui::Begin("incoming-area", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBackground);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const float left = origin.x + 20;
  const float top = origin.y;
  const float right = origin.x + kCardWidth;
  const float bottom = origin.y + kCardHeight;
  // Draw order is stacking order here: the shadow, shifted down by 6, must come before the card
  // fill that covers most of it.
  painter->AddRectFilled(ImVec2(origin.x, top + 6), ImVec2(right, bottom + 6), p.shadow, 12);
  painter->AddRectFilled(origin, ImVec2(right, bottom), p.card, 12);
  painter->AddRect(origin, ImVec2(right, bottom), p.border, 12, 0, 1);
  paint_icon(painter, ImRect(left, top + 20, left + 20, top + 40), kIconRequest, p.accent, 1.5f);
  paint_text(painter, left + 28, top + 30, kAlignLeftCentre, kIncomingTitle, 14, p.text);
  paint_text(painter, right - 20, top + 30, kAlignRightCentre,
             std::to_string(request_countdown_seconds(now_ms - request.arrived_at_ms)) + "s", 11.5f, p.text_tertiary);
  paint_text(painter, left, top + 62, kAlignLeftCentre, request.device_name + " · " + request.kind_label,
             11.5f, p.text_secondary);
  paint_text(painter, left, top + 82, kAlignLeftCentre, "ID " + spaced_label(request.device_id), 11.5f,
             p.text_tertiary);
  painter->AddRectFilled(ImVec2(left, top + 100), ImVec2(left + 352, top + 132), p.warning_bg, 7);
  paint_text(painter, left + 10, top + 116, kAlignLeftCentre, kIncomingNote, 10.5f, p.warning);

  // The rights area ends at top + 190, 8 above the trust row. Its inner width of 352 is the card's
  // 392 less a margin of 20 on both sides.
  ImGui::SetCursorScreenPos(ImVec2(left, top + 138));
  ImGui::BeginChild("incoming-rights", ImVec2(352, 52), false, ImGuiWindowFlags_NoBackground);
  permission_checkboxes(&ui.incoming_permissions);
  ImGui::EndChild();

  if (request.may_be_trusted) {
    const ImRect row(left, top + 198, left + 352, top + 224);
    ImGui::SetCursorScreenPos(row.Min);
    bool hovered = false;
    // The toggle flips before the box is painted, so a click shows its new state in the same
    // frame. The hover fill follows, ahead of the box and label, so that it lies beneath them.
    if (invisible_target("trust-toggle", row.GetSize(), &hovered)) ui.trust_toggle = !ui.trust_toggle;
    if (hovered) painter->AddRectFilled(row.Min, row.Max, p.hover, 5);
    const float mid = (row.Min.y + row.Max.y) / 2;
    const ImRect box(left + 1, mid - 8, left + 17, mid + 8);
    if (ui.trust_toggle) {
      painter->AddRectFilled(box.Min, box.Max, p.accent, 4);
      painter->AddRect(box.Min, box.Max, p.accent, 4, 0, 1);
      paint_icon(painter, ImRect(box.Min.x + 3.5f, box.Min.y + 3.5f, box.Max.x - 3.5f, box.Max.y - 3.5f), kIconCheck,
                 IM_COL32_WHITE, 1.8f);
    } else {
      painter->AddRectFilled(box.Min, box.Max, p.card, 4);
      painter->AddRect(box.Min, box.Max, p.border_strong, 4, 0, 1);
    }
    paint_text(painter, left + 25, mid, kAlignLeftCentre, kTrustLabel, 11.5f, p.text_secondary);
  }

  // Stays `kNone` in frames without a button press, so the caller can call this every frame and
  // act only on another value.
  DialogAnswer answer = DialogAnswer::kNone;
  ImGui::SetCursorScreenPos(ImVec2(left, bottom - 48));
  if (chip_button(p, "拒绝", true, 84, 30)) answer = DialogAnswer::kReject;
  ImGui::SetCursorScreenPos(ImVec2(right - 20 - 84, bottom - 48));
  if (chip_button(p, "接受", false, 84, 30)) answer = DialogAnswer::kAccept;
  ImGui::End();
  return answer;
}

}  // namespace jx
