/*
 * Draws three pieces of connection UI: the card for an outgoing attempt, the modal that asks for a
 * password before connecting, and the prompt for an incoming request. Each reads the const
 * `UiState`, keeps what it needs between frames in `ViewState` and reports the user's decision
 * through `emit`. Asking for the password again after a failure emits a request without one; the
 * password modal picks it up from `ui.connect_request` and, on confirmation, emits a drop followed
 * by a connect. An incoming request takes priority: the password modal closes while one is
 * pending.
 */
#include "views/dialogs.h"

#include <algorithm>
#include <utility>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "base/clock.h"
#include "base/text.h"
#include "base/ui_thread.h"
#include "proto/endpoint.h"
#include "views/widgets.h"

namespace jx {
namespace {

// Passes no fallback port. Addresses typed on the home page already carry one, because
// `normalize_direct_address` writes them as host:port.
bool parses_as_address(std::string_view target) { return parse_endpoint(target, std::nullopt).has_value(); }

// An empty string also yields true, since `std::all_of` holds on an empty range. The result only
// decides how a target is displayed.
bool all_ascii_digits(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}


// Used both for `GetID` and for the input itself; the focus test in `connect_password_window`
// works only while the two strings are identical.
constexpr const char* kPasswordField = "##dlg-pwd-input";

}  // namespace

// Has two layouts: a failed stage shows its message and returns early with the recovery buttons,
// any other stage shows progress and a cancel button. Applying the result is left to
// `apply_outgoing_action`, so drawing has no side effects on the connection.
OutgoingAction outgoing_connect_card(const UiState& ui, const Palette& p) {
  JX_ASSERT_UI_THREAD();
  OutgoingAction action = OutgoingAction::kNone;
  const ConnectStage& stage = ui.connection.connect_stage;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 pos = ImGui::GetCursorScreenPos();
  // Reserves the 42 x 42 square that the icon or spinner is painted into; draw-list painting does
  // not move the layout cursor by itself.
  ImGui::Dummy(ImVec2(42, 42));
  if (stage.failed()) {
    paint_icon(dl, ImRect(pos.x + 5, pos.y + 5, pos.x + 37, pos.y + 37), 24, p.danger, 2);
  } else {
    loading_spinner(dl, pos.x + 21, pos.y + 21, 15, p.accent, ImGui::GetTime());
  }
  ImGui::Dummy(ImVec2(1, 10));
  sized_text(stage.failed() ? "连接失败" : "正在连接", 19, p.text);
  // Without a remembered target there is nothing to retry or to ask a password for, so a failed
  // card then offers only "返回".
  const bool has_target = ui.last_connect && !ui.last_connect->target.empty();
  const std::string target = has_target ? ui.last_connect->target : std::string();
  const bool is_address = has_target && parses_as_address(target);
  if (has_target) {
    sized_text(std::string(is_address ? "直连地址" : "目标设备") + " · " + target, 12.5f, p.text_secondary);
  }
  ImGui::Dummy(ImVec2(1, 12));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(1, 8));
  if (stage.failed()) {
    sized_text_wrapped(stage.message, 12.5f, p.text);
    ImGui::Dummy(ImVec2(1, 16));
    // connect_failure_actions
    if (has_target) {
      if (chip_button(p, "重试", false, 76, 32)) action = OutgoingAction::kRetry;
      ImGui::SameLine(0, 8);
      if (chip_button(p, "重新输入密码", true, 112, 32)) action = OutgoingAction::kReenterPassword;
      ImGui::SameLine(0, 8);
    }
    if (chip_button(p, "返回", true, 68, 32)) action = OutgoingAction::kBack;
    return action;
  }
  // Skipped when it would merely repeat the target line above.
  if (!has_target || stage.target_name != target) sized_text(stage.target_name, 13, p.text);
  sized_text_wrapped(stage.text, 12.5f, p.text_tertiary);
  if (is_address) sized_text_wrapped("请让对方在澄岚中批准本次连接。", 12.5f, p.text_secondary);
  // Clamped before the division, so a start time ahead of the clock shows 0. Part seconds are
  // dropped: 2999 ms shows 2.
  int64_t secs = std::max<int64_t>(0, ui.clock->monotonic_ms() - stage.started_at_ms) / 1000;
  sized_text("当前阶段已用 " + std::to_string(secs) + " 秒", 12.5f, p.text_tertiary);
  ImGui::Dummy(ImVec2(1, 16));
  if (chip_button(p, "取消连接", true, 92, 32)) action = OutgoingAction::kCancel;
  return action;
}

// Turns the card's choice into requests. `kNone`, the usual result of a frame without a click,
// emits nothing.
void apply_outgoing_action(const UiState& ui, ViewState& vs, OutgoingAction chosen) {
  JX_ASSERT_UI_THREAD();
  switch (chosen) {
    case OutgoingAction::kCancel: emit(vs, action::CancelAttempt{}); break;
    case OutgoingAction::kRetry: emit(vs, action::RetryAttempt{}); break;
    case OutgoingAction::kReenterPassword:
      // Both target and label must be known, because the pair identifies the request in the
      // password dialog; otherwise the click has no effect.
      if (ui.last_connect && !ui.last_connect->target.empty() && !ui.last_connect->label.empty()) {
        // The missing password makes `connect_password_window` start with an empty field and take
        // the focus.
        emit(vs, action::RequestConnect{ConnectRequest{ui.last_connect->target, ui.last_connect->label, std::nullopt}});
      }
      break;
    case OutgoingAction::kBack: emit(vs, action::CloseConnectCard{}); break;
    case OutgoingAction::kNone: break;
  }
}

void outgoing_workspace(const UiState& ui, ViewState& vs, bool enabled) {
  JX_ASSERT_UI_THREAD();
  if (ui.connection.connect_stage.none()) return;
  const Palette& p = palette(vs.dark_theme);
  ImVec2 avail = ImGui::GetContentRegionAvail();
  ImVec2 origin = ImGui::GetCursorScreenPos();
  // Keeps a 16-pixel margin on each side up to a width of 520: 400 available gives 368, 800 gives
  // 520. The lower bound of 1 keeps the width positive in a tiny window.
  float w = std::clamp(avail.x - 32, 1.0f, 520.0f);
  // Pushes the card down by 12% of the height, at most 72: a height of 500 gives 60, and from 600
  // on it stays 72.
  float offset = std::min(avail.y * 0.12f, 72.0f);
  ImGui::SetCursorScreenPos(ImVec2(origin.x + (avail.x - w) / 2, origin.y + offset));
  if (!enabled) ImGui::BeginDisabled();
  ImGui::BeginChild("outgoing-workspace", ImVec2(w, std::max(64.0f, avail.y - offset)), false);
  OutgoingAction chosen = outgoing_connect_card(ui, p);
  if (ui.connection.connect_stage.active()) request_repaint(vs, 50);  // the spinner turns, the seconds count
  ImGui::EndChild();
  if (!enabled) ImGui::EndDisabled();
  // Applied only after the child and the disabled scope are closed, and never for an inactive
  // card.
  if (enabled) apply_outgoing_action(ui, vs, chosen);
}

// Runs every frame as a small state machine: forget the old input, hide if something else has
// priority, load a new request, draw, then cancel or confirm. `vs.password_dialog_target` records
// which request the field belongs to, so typed text survives from frame to frame.
void connect_password_window(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  // Forgetting the target matters as much as clearing the text: a later request for the same
  // device must count as new.
  if (!ui.connect_request) {
    vs.password_dialog_target.reset();
    vs.connect_password.clear();
  }
  // If only a pending request or the lock set-up hides the dialog, the target and the typed text
  // are kept, and the dialog comes back as the user left it.
  if (!ui.connect_request || ui.connection.pending_request || vs.lock_setup_open) {
    close_stale_modal("connect-password");
    return;
  }
  const ConnectRequest& req = *ui.connect_request;
  const Palette& p = palette(vs.dark_theme);
  // A request the dialog has not seen yet starts with its password (empty when it brings none);
  // without one it takes the focus.
  const std::pair<std::string, std::string> seen{req.target, req.label};
  // Loading on every frame would overwrite what the user types, so it happens only when the target
  // and label pair changes.
  if (vs.password_dialog_target != seen) {
    vs.password_dialog_target = seen;
    vs.connect_password = req.password.value_or(std::string());
    if (!req.password) {
      vs.password_empty = false;
      vs.password_focus_request = true;
    }
  }
  const bool is_address = parses_as_address(req.target);
  const bool busy = ui.connection.accepted_request.has_value();
  ImGuiIO& io = ImGui::GetIO();
  const float width = std::clamp(io.DisplaySize.x - 48, 1.0f, 360.0f);
  bool focus_now = vs.password_focus_request;
  // The flag is consumed at once, so the focus is requested for one frame and the user can move it
  // afterwards.
  vs.password_focus_request = false;

  if (!ImGui::IsPopupOpen("connect-password")) ImGui::OpenPopup("connect-password");
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  // Equal minimum and maximum widths fix the width while the height follows the content. A display
  // 1280 wide gives 360 + 32 = 392, the 32 being the padding on both sides.
  ImGui::SetNextWindowSizeConstraints(ImVec2(width + 32, 0), ImVec2(width + 32, FLT_MAX));
  bool confirm = false;
  bool cancel = false;
  bool close = false;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 16));
  const bool shown = ImGui::BeginPopupModal("connect-password", nullptr,
                                            ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                                ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize);
  // Popped before `shown` is tested, so the style stack stays balanced on both paths and the
  // padding applies to this window alone.
  ImGui::PopStyleVar();
  if (shown) {
    ImGui::PushItemWidth(width);
    sized_text(is_address ? "地址直连" : "输入密码以连接", 17, p.text);
    if (req.label != req.target) sized_text(req.label, 13, p.text);
    sized_text(all_ascii_digits(req.target) ? spaced_label(req.target) : req.target, 12.5f, p.text_tertiary);
    if (is_address) sized_text_wrapped("请输入对方当前的一次性密码，并请对方在本机批准连接。", 12, p.text_secondary);
    ImGui::Dummy(ImVec2(1, 6));
    ImGuiID field = ImGui::GetID(kPasswordField);
    // Sampled before the field runs, because Enter ends editing inside the input call. It is false
    // in the frame that requests the focus, so an Enter from before the dialog had it is not read
    // as a confirmation.
    bool had_focus = ImGui::GetActiveID() == field && !focus_now;
    if (focus_now) ImGui::SetKeyboardFocusHere();
    ImGui::SetNextItemWidth(width);
    bool edited = ImGui::InputTextWithHint(kPasswordField, is_address ? "一次性密码" : "一次性密码或固定密码",
                                           &vs.connect_password, ImGuiInputTextFlags_Password);
    note_last_item("dlg-pwd-input");
    // Refers to the last submitted item, so it has to be read before anything else is drawn.
    bool lost = ImGui::IsItemDeactivated();
    if (edited) {
      vs.password_empty = false;
    } else if (vs.password_empty) {
      sized_text("请输入密码", 12, p.danger);
    }
    if (busy) {
      sized_text_wrapped("本机正在等待对方接入，请先结束当前请求。", 12, p.warning);
    } else {
      // Enter confirms only if the field had the focus or lost it in this very frame. While `busy`
      // this branch is not reached, so neither Enter nor the button can connect.
      confirm = enter_pressed() && (had_focus || lost);
    }
    ImGui::Dummy(ImVec2(1, 8));
    // password_dialog_buttons
    if (chip_button(p, "取消", true, 84, 30)) cancel = true;
    ImGui::SameLine(0, 8);
    if (chip_button(p, "连接", false, 84, 30, !busy)) confirm = true;
    // A click outside the dialog or Escape while it is the topmost window closes it.
    bool topmost = ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows);
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) && topmost) close = true;
    // `AllowWhenBlockedByActiveItem` keeps the window counted as hovered while the password field
    // is active; without it a click inside the dialog could be taken for one outside.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
        !ImGui::IsWindowHovered(ImGuiHoveredFlags_RootAndChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
      close = true;
    }
    ImGui::PopItemWidth();
    // Must be called before `EndPopup`, while the modal is still the current popup.
    if (cancel || close) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  // Tested before `confirm`, so closing wins if both happen in one frame. Dropping the request
  // keeps the dialog from opening again.
  if (cancel || close) {
    vs.password_dialog_target.reset();
    vs.connect_password.clear();
    emit(vs, action::DropConnectRequest{});
    return;
  }
  if (!confirm) return;
  // A password of only whitespace counts as missing; the dialog stays open with the hint and
  // regains the focus next frame. Any other password is passed on untrimmed.
  if (trim_unicode(vs.connect_password).empty()) {
    vs.password_empty = true;
    vs.password_focus_request = true;
    return;
  }
  // Built before the drop is emitted, since `req` refers into `ui.connect_request`. The exchange
  // leaves the field empty, so the password does not linger in `ViewState`.
  ConnectRequest confirmed{req.target, req.label, std::exchange(vs.connect_password, std::string())};
  vs.password_dialog_target.reset();
  emit(vs, action::DropConnectRequest{});
  emit(vs, action::Connect{std::move(confirmed)});
}

// Part seconds count as already used. With a lifetime of 180, 0 ms gives 180, both 1 ms and 1000
// ms give 179, and 1001 ms gives 178.
int64_t countdown_seconds(int64_t elapsed_ms) {
  // An arrival time ahead of the clock shows the full lifetime instead of more than that.
  if (elapsed_ms < 0) elapsed_ms = 0;
  int64_t s = elapsed_ms / 1000;
  if (s >= kRequestLifetimeSeconds) return 0;
  return elapsed_ms % 1000 == 0 ? kRequestLifetimeSeconds - s : kRequestLifetimeSeconds - 1 - s;
}

// Stacks two windows, a dimming mask and the card, and redraws them as long as the request is
// pending. Choices are emitted at once; the answer is emitted after both windows are closed.
void incoming_request_dialog(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  if (!ui.connection.pending_request) return;
  const PendingRequest& req = *ui.connection.pending_request;
  const Palette& p = palette(vs.dark_theme);
  ImGuiIO& io = ImGui::GetIO();
  // Any widget holding the keyboard focus loses it.
  if (ImGui::GetActiveID() != 0 && ImGui::GetCurrentContext()->ActiveIdWindow &&
      std::string_view(ImGui::GetCurrentContext()->ActiveIdWindow->Name).find("incoming-area") == std::string_view::npos) {
    ImGui::ClearActiveID();
  }
  // The mask layer: a full-window window that swallows the clicks behind the card.
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(10, 12, 16, 96));
  ImGui::Begin("incoming-mask", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing);
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();

  // Centres the 392 x 308 card by half its size: a 1280 x 720 display gives (444, 206). The window
  // is 320 high, which leaves 12 pixels below the card for the shadow.
  ImVec2 card_min(io.DisplaySize.x * 0.5f - 196, io.DisplaySize.y * 0.5f - 154);
  ImGui::SetNextWindowPos(card_min);
  ImGui::SetNextWindowSize(ImVec2(392, 320));
  // Repeated every frame to keep the card in front of the mask.
  ImGui::SetNextWindowFocus();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
  ImGui::Begin("incoming-area", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoScrollWithMouse);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float L = card_min.x + 20;
  const float T = card_min.y;
  const ImVec2 card_max(card_min.x + 392, card_min.y + 308);
  dl->AddRectFilled(ImVec2(card_min.x, card_min.y + 6), ImVec2(card_max.x, card_max.y + 6), p.shadow, 12);
  dl->AddRectFilled(card_min, card_max, p.card, 12);
  dl->AddRect(card_min, card_max, p.border, 12, 0, 1);
  paint_icon(dl, ImRect(L, T + 20, L + 20, T + 40), 21, p.accent, 1.5f);
  paint_text(dl, L + 28, T + 30, kAlignLeftCentre, "请求远程控制本机", 14, p.text);
  // The countdown is display only. Reaching 0 closes nothing here; the dialog disappears when
  // `pending_request` does.
  int64_t elapsed = ui.clock->monotonic_ms() - req.arrived_at_ms;
  request_repaint(vs, 200);  // the countdown
  paint_text(dl, card_max.x - 20, T + 30, kAlignRightCentre, std::to_string(countdown_seconds(elapsed)) + "s", 11.5f,
             p.text_tertiary);
  // The requester's name and ID come from outside (escaped, up to 256 characters): cut to the card.
  paint_text(dl, L, T + 62, kAlignLeftTop, fit_text(req.device_name + " · " + req.kind_label, 11.5f, 352), 11.5f,
             p.text_secondary);
  paint_text(dl, L, T + 82, kAlignLeftTop,
             fit_text((is_lan_requester(req.device_id) ? "局域网地址 " : "ID ") + requester_display_id(req.device_id),
                      11.5f, 352),
             11.5f,
             p.text_tertiary);
  dl->AddRectFilled(ImVec2(L, T + 100), ImVec2(L + 352, T + 132), p.warning_bg, 7);
  paint_text(dl, L + 10, T + 116, kAlignLeftCentre, "接受后可观看整个屏幕。勾选以允许其他操作。", 10.5f, p.warning);
  // Permission boxes in (L, T + 138)..(L + 352, T + 190).
  ImGui::SetCursorScreenPos(ImVec2(L, T + 138));
  {
    RightEdgeScope edge(L + 352);
    ImGui::BeginGroup();
    // The boxes edit a copy, as `ui` is const. The change is sent together with the current trust
    // choice, and the trust row likewise sends the current permissions, so neither overwrites the
    // other.
    HostPermissions permissions = req.permissions;
    if (permission_checkboxes(&permissions)) emit(vs, action::SetIncomingChoices{permissions, req.trust});
    ImGui::EndGroup();
  }
  if (req.may_be_trusted) {
    ImVec2 row_min(L, T + 198);
    ImVec2 row_max(L + 352, T + 224);
    ImGui::SetCursorScreenPos(row_min);
    bool hovered = false;
    if (invisible_target("trust-toggle", ImVec2(352, 26), &hovered)) {
      emit(vs, action::SetIncomingChoices{req.permissions, !req.trust});
    }
    if (hovered) dl->AddRectFilled(row_min, row_max, p.hover, 5);
    float cy = T + 211;
    ImVec2 bmin(L + 1, cy - 8);
    ImVec2 bmax(L + 17, cy + 8);
    if (req.trust) {
      dl->AddRectFilled(bmin, bmax, p.accent, 4);
      dl->AddRect(bmin, bmax, p.accent, 4, 0, 1);
      paint_icon(dl, ImRect(bmin.x + 3.5f, bmin.y + 3.5f, bmax.x - 3.5f, bmax.y - 3.5f), 18, IM_COL32_WHITE, 1.8f);
    } else {
      dl->AddRectFilled(bmin, bmax, p.card, 4);
      dl->AddRect(bmin, bmax, p.border_strong, 4, 0, 1);
    }
    paint_text(dl, L + 25, cy, kAlignLeftCentre, "信任此设备，验证设备密钥后可按此权限接入", 11.5f, p.text_secondary);
  }
  ImGui::SetCursorScreenPos(ImVec2(L, card_max.y - 48));
  bool reject = chip_button(p, "拒绝", true, 84, 30);
  ImGui::SetCursorScreenPos(ImVec2(card_max.x - 20 - 84, card_max.y - 48));
  bool accept = chip_button(p, "接受", false, 84, 30);
  ImGui::End();
  ImGui::PopStyleColor();
  // Two variables were pushed for this window, padding and border size; the count has to follow
  // any change there.
  ImGui::PopStyleVar(2);
  if (accept) {
    emit(vs, action::AnswerIncoming{true});
  } else if (reject) {
    emit(vs, action::AnswerIncoming{false});
    emit_toast(vs, "已拒绝对方的连接请求");
  }
}

}  // namespace jx
