// Section "安全" of the settings page: the client lock and its options, the security password
// editor, and the informational rows, privacy mode, display count, full screen and trusted
// devices of the second card.

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/ui_thread.h"
#include "views/settings_rows.h"
#include "views/settings_sections.h"
#include "views/widgets.h"

namespace jx {
namespace {

// The text is measured at the same size it is drawn with, 12.5 px; a different size in either call
// would break the right alignment.
void enabled_label(const Palette& p, const RowSlot& slot, std::string_view text) {
  slot.place(text_size(text, 12.5f));
  settings_text(text, 12.5f, p.text_secondary);
}

void lock_on_row(const Palette& p, SettingsView& s, ViewState& vs) {
  SettingsRow row{true, "客户端锁定", "防止客户端设置被修改，保障数据与使用安全", s.lock_on};
  if (!settings_row(p, "lock-on", row)) return;
  // The page's copy changes at once, so the option rows and the lock button drawn later in this
  // frame already follow the new state.
  s.lock_on = row.value;
  // The frame update opens the set-up card (no password yet) or releases the lock with it.
  emit_settings(vs, settings_request::SetFlag{SettingFlag::kLockOn, row.value});
}

void security_password_button(const Palette& p, SettingsView& s, const RowSlot& slot) {
  constexpr std::string_view kBadge = "已设置";
  const float badge_width = text_size(kBadge, 11.5f).x + 16;
  // Total width of badge, gap and button, needed before placing because the slot aligns the pair
  // as one control. A badge text 34 px wide gives 50 + 8 + 66 = 124, exactly `kRowControlWidth`;
  // without a password it is just 66.
  const float width = (s.security_password_set ? badge_width + 8 : 0) + 66;
  slot.place(ImVec2(width, 30));
  if (s.security_password_set) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // Claims the badge's area as an item, so that `SameLine` can put the button 8 px to its right.
    // The badge is 22 px high, centred in the 30-px line.
    ImGui::Dummy(ImVec2(badge_width, 30));
    ImDrawList* painter = ImGui::GetWindowDrawList();
    painter->AddRectFilled(ImVec2(pos.x, pos.y + 4), ImVec2(pos.x + badge_width, pos.y + 26), p.success_bg, 4);
    settings_paint_text(painter, pos.x + badge_width / 2, pos.y + 15, kAlignCentre, kBadge, 11.5f, p.success);
    ImGui::SameLine(0, 8);
  }
  const bool edit = chip_button(p, s.security_password_set ? "修改" : "设置", true, 66, 30);
  note_last_item("lock-pwd-edit");
  // The same button opens and closes the editor. Both fields are emptied either way, so no earlier
  // typing reappears when it is opened again.
  if (edit) {
    s.password_editor_open = !s.password_editor_open;
    s.new_password_text.clear();
    s.confirm_password_text.clear();
  }
}

// Claims a fixed 96-px box, paints its background and then lays the widgets over it. The
// background must come first, as it shares the draw channel with the widgets and would otherwise
// cover them.
void password_editor(const Palette& p, SettingsView& s, ViewState& vs) {
  ImGui::Dummy(ImVec2(1, 2));
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImGui::Dummy(ImVec2(width, 96));
  const ImVec2 after = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + 96), p.surface, 8);
  // Leaves 12 px of margin on each side. With 400 px inside, each field takes 168, so the two and
  // their 8-px gap use 344.
  const float inner = std::max(1.0f, width - 24);
  ImGui::SetCursorScreenPos(ImVec2(pos.x + 12, pos.y + 10));
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 6));
  ImGui::SetNextItemWidth(inner * 0.42f);
  // The `##` prefix hides the label but still forms the widget's ID. The text is edited in
  // `SettingsView`, so it survives from frame to frame.
  ImGui::InputTextWithHint("##lock-pwd-new", "设置密码（至少 4 位）", &s.new_password_text,
                           ImGuiInputTextFlags_Password);
  note_last_item("lock-pwd-new");
  ImGui::SameLine(0, 8);
  ImGui::SetNextItemWidth(inner * 0.42f);
  ImGui::InputTextWithHint("##lock-pwd-confirm", "确认密码", &s.confirm_password_text, ImGuiInputTextFlags_Password);
  note_last_item("lock-pwd-confirm");
  ImGui::PopStyleVar();
  ImGui::Dummy(ImVec2(1, 8));
  const bool save = chip_button(p, "保存", false, 66, 28);
  ImGui::SameLine(0, 8);
  const bool cancel = chip_button(p, "取消", true, 66, 28);
  bool clear = false;
  // Clearing is offered only while a password is set.
  if (s.security_password_set) {
    ImGui::SameLine(0, 8);
    clear = chip_button(p, "清除", true, 66, 28);
  }
  ImGui::EndGroup();
  // Continues below the fixed box, whatever height the widgets really took.
  ImGui::SetCursorScreenPos(after);
  // The frame update checks and stores, and empties the fields on success.
  if (save) emit_settings(vs, settings_request::SavePassword{s.new_password_text, s.confirm_password_text});
  // Neither saving nor clearing touches the fields or closes the editor here; the requests carry
  // the work to the frame update. Only cancelling acts on the page's state directly.
  if (clear) emit_settings(vs, settings_request::ClearPassword{});
  if (cancel) {
    s.new_password_text.clear();
    s.confirm_password_text.clear();
    s.password_editor_open = false;
  }
}

// Draws one option that can be changed only while the lock is on. `value` points at the page's
// copy of the setting `flag` names; the two must match, or the switch would show one setting and
// write another.
void lock_option_row(const Palette& p, ViewState& vs, const char* id, SettingFlag flag, bool* value,
                     std::string_view label, std::string_view description) {
  SettingsRow row{vs.settings.lock_on, label, description, *value};
  // Without a click nothing is written or requested, so an option greyed by the lock keeps its
  // value.
  if (!settings_row(p, id, row)) return;
  *value = row.value;
  emit_settings(vs, settings_request::SetFlag{flag, row.value});
}

void lock_card(const Palette& p, ViewState& vs) {
  SettingsView& s = vs.settings;
  lock_on_row(p, s, vs);
  settings_separator(p.border);
  settings_row_frame(p, "security-password", true, "安全密码",
                     s.security_password_set ? "已设置，解锁客户端时使用（加盐存储，不保存明文）"
                                             : "尚未设置，开启锁定前必须先设一个",
                     [&](const RowSlot& slot) { security_password_button(p, s, slot); });
  // The button's callback has already run inside the row above, so a click opens or closes the
  // editor in this same frame.
  if (s.password_editor_open) password_editor(p, s, vs);
  settings_separator(p.border);
  // The options follow the lock as the lock row of this frame left it.
  lock_option_row(p, vs, "lock-on-remote", SettingFlag::kLockOnRemote, &s.lock_on_remote,
                  "远程协助本设备期间，自动锁定客户端", "远程协助结束后，客户端将自动解锁");
  settings_separator(p.border);
  lock_option_row(p, vs, "lock-on-start", SettingFlag::kLockOnStart, &s.lock_on_start, "启动时自动锁定客户端",
                  "每次打开程序先进锁定态，需密码解锁");
  settings_separator(p.border);
  lock_option_row(p, vs, "lock-on-min", SettingFlag::kLockOnMin, &s.lock_on_min, "最小化时自动锁定客户端",
                  "窗口最小化或隐藏到托盘时自动上锁");
  settings_separator(p.border);
  // The row frame stays enabled and only the button receives `lock_on`, so the description telling
  // the user to turn the lock on first is not greyed.
  settings_row_frame(p, "lock-now", true, "立即锁定",
                     s.lock_on ? "马上锁住界面，需安全密码解锁" : "需先开启「客户端锁定」",
                     [&](const RowSlot& slot) {
                       slot.place(ImVec2(76, 30));
                       if (chip_button(p, "锁定", false, 76, 30, s.lock_on)) emit(vs, action::LockNow{});
                     });
}

void trusted_list(const Palette& p, ViewState& vs) {
  const SettingsView& s = vs.settings;
  ImGui::Dummy(ImVec2(1, 4));
  if (s.trusted.empty()) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The hint is inset by hand, and the Dummy after it adds room below the text before the card
    // ends.
    ImGui::SetCursorScreenPos(ImVec2(pos.x + 4, pos.y + 10));
    settings_text_wrapped("暂无信任设备。在被控端连接确认框勾选「信任此设备」即可添加。", 11.5f,
                          settings_description_colour(p));
    ImGui::Dummy(ImVec2(1, 30));
    return;
  }
  // Holds the index of the clicked row until the loop is over. Nothing in the loop changes the
  // list, so the index still names the same device afterwards.
  std::optional<size_t> removal;
  for (size_t i = 0; i < s.trusted.size(); ++i) {
    const TrustedDeviceRow& device = s.trusted[i];
    // Captions such as "移除" repeat for each device; the index keeps the widget IDs apart.
    ImGui::PushID(static_cast<int>(i));
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
    ImGui::Dummy(ImVec2(width, 32));
    const ImVec2 after = ImGui::GetCursorScreenPos();
    ImDrawList* painter = ImGui::GetWindowDrawList();
    // The stored ID is outside text: painted unformatted and clipped before the button.
    painter->PushClipRect(pos, ImVec2(std::max(pos.x + 1, pos.x + width - 68), pos.y + 32), true);
    // The composed string is a temporary that lives until this call ends; the text log takes its
    // own copy.
    settings_paint_text(painter, pos.x, pos.y + 16, kAlignLeftCentre,
                        spaced_label(device.device_id) + " · " + (device.key_bound ? "已绑定设备密钥" : "接入需确认"),
                        11.5f, settings_label_colour(p));
    painter->PopClipRect();
    // In a row 400 px wide the button starts at 340 while the text is clipped at 332, which leaves
    // 8 px between them.
    ImGui::SetCursorScreenPos(ImVec2(pos.x + width - 60, pos.y + 3));
    if (chip_button(p, "移除", true, 60, 26)) removal = i;  // the last click of the frame counts
    note_last_item("trust-remove-" + std::to_string(i));
    ImGui::SetCursorScreenPos(after);
    // The checkboxes edit a copy, because the list belongs to the frame update. The stored record
    // changes only through the request below.
    HostPermissions rights = device.permissions;
    const bool changed = permission_checkboxes(&rights);
    // The lookup uses the caption alone, which is the same for each device, so it has to follow
    // this device's checkboxes directly. The rectangle is then noted under a name with the index,
    // such as "trust-0-" plus the caption; a caption without a rectangle is skipped.
    for (const RightText& right : kRightTexts) {
      if (std::optional<ImRect> rect = item_rect(right.text)) {
        note_item("trust-" + std::to_string(i) + "-" + std::string(right.text), *rect);
      }
    }
    // Carries the complete set of rights, not just the one that was toggled.
    if (changed) emit_settings(vs, settings_request::SetTrustedRights{device.device_id, rights});
    ImGui::Dummy(ImVec2(1, 6));
    ImGui::PopID();
  }
  // Emitted after the loop, so a rights change from the same frame is queued ahead of the removal.
  if (removal) emit_settings(vs, settings_request::RevokeTrust{s.trusted[*removal].device_id});
}

void protection_card(const Palette& p, ViewState& vs) {
  SettingsView& s = vs.settings;
  settings_row_frame(p, "confirmation", true, "连接确认", "新设备需本机确认；已绑定设备须验证密钥",
                     [&](const RowSlot& slot) { enabled_label(p, slot, "已启用"); });
  settings_separator(p.border);
  settings_row_frame(p, "encryption", true, "会话加密", "画面、输入及已授权操作均在数据通道中加密",
                     [&](const RowSlot& slot) { enabled_label(p, slot, "已启用"); });
  settings_separator(p.border);
  // This flag is kept in `ViewState` itself, not in `SettingsView`, so the new value is written
  // there before the request goes out.
  SettingsRow privacy{true, "隐私模式", "共享时在屏幕边缘显示醒目提示，提醒旁边的人注意", vs.privacy_mode};
  if (settings_row(p, "privacy-mode", privacy)) {
    vs.privacy_mode = privacy.value;
    emit_settings(vs, settings_request::SetFlag{SettingFlag::kPrivacyMode, privacy.value});
  }
  settings_separator(p.border);
  // Clamped to 1..255, so a count of 0 is shown as 1 and 300 as 255. The string needs a name
  // because the row takes only a view of it.
  const std::string monitors =
      "检测到 " + std::to_string(std::clamp<uint32_t>(s.monitor_count, 1, 255)) + " 个显示器（多屏切换需真机验证）";
  settings_row_frame(p, "display", true, "显示器", monitors,
                     [&](const RowSlot& slot) { enabled_label(p, slot, "1 / 1"); });
  settings_separator(p.border);
  SettingsRow fullscreen{true, "全屏打开会话", "进入远程会话时自动全屏", s.fullscreen_on_session};
  // The new value stays in the page's state; unlike the privacy switch, this one emits no request.
  if (settings_row(p, "fullscreen", fullscreen)) s.fullscreen_on_session = fullscreen.value;
  settings_separator(p.border);
  const std::string trusted_count =
      "已保存 " + std::to_string(s.trusted.size()) + " 台；有设备密钥可验证回访，旧版仍需确认";
  settings_row_frame(p, "trusted", true, "信任的设备", trusted_count, [&](const RowSlot& slot) {
    slot.place(ImVec2(76, 30));
    // The caption is chosen before the click is known: in the frame of the click it still shows
    // the old word, while the list below already follows the new state.
    if (chip_button(p, s.trusted_list_expanded ? "收起" : "管理", true, 76, 30)) {
      s.trusted_list_expanded = !s.trusted_list_expanded;
    }
  });
  if (s.trusted_list_expanded) trusted_list(p, vs);
}

}  // namespace

// Each card is closed before the next one begins, and its own ID scopes the rows inside. The 14-px
// gap is added between the two, outside both frames.
void security_section(const Palette& p, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  settings_card_begin("security-lock", 16, 12, 8);
  lock_card(p, vs);
  settings_card_end(p);
  ImGui::Dummy(ImVec2(1, 14));
  settings_card_begin("security-protection", 16, 12, 8);
  protection_card(p, vs);
  settings_card_end(p);
}

}  // namespace jx
