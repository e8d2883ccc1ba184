#include "views/lock_card.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ui_thread.h"
#include "views/widgets.h"

namespace jx {
namespace {

constexpr ImGuiWindowFlags kLayerFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoResize;
constexpr TextAlign kAlignCentreTop = 0x001;
constexpr ImU32 kMaskColour = IM_COL32(16, 20, 30, 246);

// One line of text centred in the column, advancing the layout by its height.
void centred_text(std::string_view text, float size, ImU32 colour) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 extent = text_size(text, size);
  ImGui::Dummy(ImVec2(kLockCardWidth, extent.y));
  paint_text(ImGui::GetWindowDrawList(), pos.x + kLockCardWidth / 2, pos.y, kAlignCentreTop, text, size, colour);
}

void space(float height) { ImGui::Dummy(ImVec2(1, height)); }

// Keeps Enter (both keys) from the toolkit's field while alive. A single-line field that sees
// Enter ends its editing, and the keyboard focus the card gives back takes effect only two frames
// later: text typed in between, usually the first key after a refused password, is lost. The
// card acts on Enter itself after the fields.
class EnterHiddenFromField {
 public:
  EnterHiddenFromField() {
    ImGuiIO& io = ImGui::GetIO();
    enter_ = std::exchange(io.KeyMap[ImGuiKey_Enter], -1);
    keypad_enter_ = std::exchange(io.KeyMap[ImGuiKey_KeyPadEnter], -1);
  }
  ~EnterHiddenFromField() {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Enter] = enter_;
    io.KeyMap[ImGuiKey_KeyPadEnter] = keypad_enter_;
  }
  EnterHiddenFromField(const EnterHiddenFromField&) = delete;
  EnterHiddenFromField& operator=(const EnterHiddenFromField&) = delete;

 private:
  int enter_ = -1;
  int keypad_enter_ = -1;
};

// While editing, the toolkit's field keeps its own copy of the text and writes it back every
// frame. A text replaced from outside (the card's texts emptied after a set-up or by a new lock)
// is the copy's text that differs at the start of the frame: it is put into the copy, and the
// field goes on editing.
std::optional<std::string> replaced_from_outside(ImGuiID id, const std::string& text) {
  if (ImGui::GetActiveID() != id) return std::nullopt;
  const ImGuiInputTextState* state = ImGui::GetInputTextState(id);
  if (state == nullptr || !state->TextAIsValid || std::string_view(state->TextA.Data) == text) return std::nullopt;
  return text;
}

int put_into_edit_copy(ImGuiInputTextCallbackData* data) {
  if (const auto* replacement = static_cast<const std::string*>(data->UserData)) {
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, replacement->data(), replacement->data() + replacement->size());
  }
  return 0;
}

// A masked single-line field bound to `text`; returns true when the text changed. No undo: the
// toolkit's undo record outlives a text emptied from outside and would bring typed passwords
// back (or point past the end of the text).
bool password_field(std::string_view id, const char* hint, std::string* text) {
  const std::string label = "##" + std::string(id);
  std::optional<std::string> replacement = replaced_from_outside(ImGui::GetID(label.c_str()), *text);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 10));
  ImGui::SetNextItemWidth(kLockCardWidth);
  bool changed = false;
  {
    EnterHiddenFromField enter_hidden;
    changed = ImGui::InputTextWithHint(
        label.c_str(), hint, text,
        ImGuiInputTextFlags_Password | ImGuiInputTextFlags_NoUndoRedo | ImGuiInputTextFlags_CallbackAlways,
        put_into_edit_copy, replacement ? &*replacement : nullptr);
  }
  ImGui::PopStyleVar();
  note_last_item(id);
  return changed;
}

}  // namespace

void lock_card_header(const Palette& p, bool setup) {
  JX_ASSERT_UI_THREAD();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(kLockCardWidth, 34));
  const float left = pos.x + (kLockCardWidth - 34) / 2;
  paint_icon(ImGui::GetWindowDrawList(), ImRect(left, pos.y, left + 34, pos.y + 34), 26, p.accent, 1.8f);
  space(12);
  centred_text(setup ? "设置锁定密码" : "客户端已锁定", 19, p.text);
  space(6);
  centred_text(setup ? "首次使用需要先设置密码，之后用它解锁，请牢记" : "防止客户端设置被修改，保障数据与使用安全", 11.5f,
               p.text_secondary);
  space(18);
}

void notice_label(std::string_view notice, ImU32 colour) {
  JX_ASSERT_UI_THREAD();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(kLockCardWidth, 20));
  if (!notice.empty()) {
    paint_text(ImGui::GetWindowDrawList(), pos.x, pos.y + 10, kAlignLeftCentre, notice, 11.5f, colour);
  }
}

LockCardActions lock_card_form(const Palette& p, LockCardInput& input, bool setup, bool hosting) {
  JX_ASSERT_UI_THREAD();
  LockCardActions actions;
  // With no widget holding the keyboard focus, the password field takes it (in a later frame).
  if (ImGui::GetActiveID() == 0) {
    ImGui::SetKeyboardFocusHere();
    actions.focus_pending = true;
  }
  if (password_field(kLockPasswordField, setup ? "设置密码（至少 4 位）" : "输入密码", &input.password)) {
    input.notice.clear();
  }
  if (setup) {
    space(10);
    if (password_field(kLockConfirmField, "确认密码（再输一次）", &input.confirmation)) input.notice.clear();
  }
  space(8);
  notice_label(input.notice, p.warning);
  const bool pressed = chip_button(p, setup ? kLockSetButton : kLockUnlockButton, true, kLockCardWidth, 38);
  if (pressed || enter_pressed()) (setup ? actions.set : actions.unlock) = true;
  if (setup) {
    space(10);
    if (link_button(kLockNotNowLink, 11.5f, p.text_tertiary, p.text_secondary)) actions.switch_off = true;
  }
  if (hosting) {
    space(10);
    if (link_button(kLockEndSessionLink, 11.5f, p.text_tertiary, p.text_secondary)) actions.end_session = true;
  }
  return actions;
}

LockCardActions lock_card_window(const Palette& p, LockCardInput& input, bool setup, bool hosting) {
  JX_ASSERT_UI_THREAD();
  ImGui::BeginGroup();
  lock_card_header(p, setup);
  LockCardActions actions = lock_card_form(p, input, setup, hosting);
  ImGui::EndGroup();
  return actions;
}

LockCardActions lock_overlay(const Palette& p, LockCardInput& input, bool setup, bool hosting) {
  JX_ASSERT_UI_THREAD();
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // Focus stays in the card: a widget of any other window loses it.
  if (g.ActiveId != 0 && g.ActiveIdWindow != nullptr &&
      std::string_view(g.ActiveIdWindow->RootWindow->Name) != kLockCardId) {
    ImGui::ClearActiveID();
  }
  const ImVec2 screen = ImGui::GetIO().DisplaySize;

  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(screen);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, kMaskColour);
  ImGui::Begin(kLockMaskId, nullptr, kLayerFlags | ImGuiWindowFlags_NoFocusOnAppearing);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);

  ImGui::SetNextWindowPos(ImVec2(screen.x / 2, screen.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  if (g.NavWindow == nullptr || std::string_view(g.NavWindow->RootWindow->Name) != kLockCardId) {
    ImGui::SetNextWindowFocus();
  }
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(28, 26));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 16);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(p.card));
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(p.border));
  LockCardActions actions;
  if (ImGui::Begin(kLockCardId, nullptr, kLayerFlags | ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    actions = lock_card_window(p, input, setup, hosting);
  }
  ImGui::End();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(4);
  return actions;
}

}  // namespace jx
