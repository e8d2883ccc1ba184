/*
 * Draws the start page from top to bottom: a banner with the signalling state, one card for
 * connecting out and one for sharing this machine's codes, shortcuts to the devices page, recent
 * connections and the node profile. Typed input is sorted by `interpret_connect_input` into an
 * address, an ID or nothing before a connect is emitted, and `connect_button_enabled` uses the
 * same building blocks to decide whether the button reacts. Much of the page is painted straight
 * into the draw list, which takes no layout space, so such parts reserve it with a dummy or an
 * invisible target.
 */
#include "views/home_page.h"

#include <algorithm>
#include <optional>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "base/text.h"
#include "base/ui_thread.h"
#include "proto/endpoint.h"
#include "views/node_profile_panel.h"
#include "views/account_panel.h"
#include "views/widgets.h"

namespace jx {
namespace {

bool has_address_char(std::string_view t) { return t.find_first_of(".:[]") != std::string_view::npos; }

// Removes only the ASCII space, so an ID typed in groups such as "123 456" becomes "123456". Tabs
// and other blanks in the middle stay.
std::string without_spaces(std::string_view t) {
  std::string out;
  for (char c : t) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}


// The size must match the modulus in `avatar_colour_index`, whose result indexes this array
// unchecked.
constexpr ImU32 kAvatarColours[4] = {IM_COL32(124, 92, 255, 255), IM_COL32(16, 165, 196, 255),
                                     IM_COL32(47, 163, 107, 255), IM_COL32(224, 138, 46, 255)};

// Two items side by side in equal columns `gap` apart, or stacked `stack_gap` apart.
template <typename A, typename B>
void two_columns(bool side_by_side, float gap, float stack_gap, A&& first, B&& second) {
  // The stacked form uses the full width and needs no edge handling.
  if (!side_by_side) {
    first();
    ImGui::Dummy(ImVec2(1, stack_gap));
    second();
    return;
  }
  float w = ImGui::GetContentRegionAvail().x;
  // With 612 available and a gap of 12, each column is 300 wide: the first spans 0 to 300, the
  // second 312 to 612.
  float col = std::max(1.0f, (w - gap) / 2);
  ImVec2 start = ImGui::GetCursorScreenPos();
  // Held in an optional so that the scope can be ended and replaced halfway through; `emplace`
  // destroys the first column's limit before setting the second's.
  std::optional<RightEdgeScope> edge(std::in_place, start.x + col);
  ImGui::BeginGroup();
  first();
  ImGui::EndGroup();
  // Reads the group that has just ended, so no other item may come between.
  float bottom = ImGui::GetItemRectMax().y;
  ImGui::SetCursorScreenPos(ImVec2(start.x + col + gap, start.y));
  edge.emplace(start.x + 2 * col + gap);
  ImGui::BeginGroup();
  second();
  ImGui::EndGroup();
  bottom = std::max(bottom, ImGui::GetItemRectMax().y);
  edge.reset();
  // Continues below the taller column. The empty dummy submits an item there, so that the
  // enclosing layout takes the new position into account.
  ImGui::SetCursorScreenPos(ImVec2(start.x, bottom));
  ImGui::Dummy(ImVec2(1, 0));
}

}  // namespace

// The port is always written out: text without one gets `kDirectPort`, text with one keeps its
// own. Text that does not parse gives `nullopt`.
std::optional<std::string> normalize_direct_address(std::string_view text) {
  std::optional<Endpoint> ep = parse_endpoint(text, std::optional<uint16_t>(kDirectPort));
  if (!ep) return std::nullopt;
  return ep->host + ":" + std::to_string(ep->port);
}

// Returns the number of devices in the first group keyed "lan", not a position. A missing group
// and an empty one both give 0.
size_t find_lan_entry(const std::vector<DeviceGroup>& groups) {
  for (const DeviceGroup& g : groups) {
    if (g.key == "lan") return g.rows.size();
  }
  return 0;
}

// The address test comes first, so text with address punctuation is never tried as an ID; if it
// does not parse, it is reported as invalid. Otherwise the spaces are removed and at least six
// bytes are required: "123 456" connects to "123456", while "12345" gives the default outcome and
// nothing happens.
ConnectInputOutcome interpret_connect_input(std::string_view input) {
  std::string_view t = trim_unicode(input);
  if (has_address_char(t)) {
    std::optional<std::string> a = normalize_direct_address(t);
    if (!a) return {ConnectInputOutcome::Kind::kInvalidAddress, {}};
    return {ConnectInputOutcome::Kind::kConnect, *a};
  }
  std::string id = without_spaces(t);
  if (id.size() > 5) return {ConnectInputOutcome::Kind::kConnect, id};
  return {};
}

bool connect_button_enabled(std::string_view input) {
  std::string_view t = trim_unicode(input);
  // The same threshold as in `interpret_connect_input`. It also lets through a malformed address
  // of six or more characters, so pressing the button then leads to the error toast. Shorter text
  // passes only as an address that parses.
  if (without_spaces(t).size() >= 6) return true;
  return has_address_char(t) && normalize_direct_address(t).has_value();
}

// Depends only on the first code point, so a name keeps its colour between frames and runs: "Bob"
// starts with 66, and 66 % 4 gives 2. Empty or invalid UTF-8 falls back to 0 before any decoding.
size_t avatar_colour_index(std::string_view name) {
  if (name.empty() || !is_valid_utf8(name)) return 0;
  size_t pos = 0;
  return static_cast<size_t>(next_code_point(name, pos) % 4);
}

std::string avatar_text(std::string_view name) {
  if (name.empty() || !is_valid_utf8(name)) return "?";
  size_t pos = 0;
  next_code_point(name, pos);
  // `pos` now stands just past the first code point, so the cut never splits a multi-byte
  // character: "张三" yields the three bytes of "张".
  return std::string(name.substr(0, pos));
}

std::string_view route_policy_line(const std::vector<NodeProfile>& profiles) {
  // Guards `front()`, which is undefined on an empty vector. Only the first profile decides the
  // line.
  if (profiles.empty()) return "支持局域网 IP 直连";
  switch (profiles.front().policy.kind) {
    case WirePolicyKind::kLockedSignal: return "仅使用配置中指定的信令";
    case WirePolicyKind::kForcedRelay: return "仅使用配置中指定的中继";
    default: return "支持局域网 IP 直连";
  }
}

std::string account_subtitle(const AccountView& account) { return account_home_subtitle(account); }

// Paints at fixed offsets from the cursor; `wide` adds the decoration on the right, which would
// run into the text on a narrow page.
void workspace_header(const UiState& ui, bool wide) {
  JX_ASSERT_UI_THREAD();
  ImVec2 pos = ImGui::GetCursorScreenPos();
  float w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  std::string_view state = "信令未连接";
  ImU32 colour = IM_COL32(255, 206, 134, 255);
  // Checked before `online`, so a running check is shown as such even if the signalling was
  // already online.
  if (ui.connection.signal.started_at_ms) {
    state = "正在检测信令";
  } else if (ui.connection.signal.online) {
    state = "信令已连接";
    colour = IM_COL32(124, 226, 202, 255);
  }
  dl->AddCircleFilled(ImVec2(pos.x + 3, pos.y + 8), 3, colour);
  paint_text(dl, pos.x + 12, pos.y + 8, kAlignLeftCentre, state, 11.5f, colour);
  paint_text(dl, pos.x, pos.y + 22, kAlignLeftTop, "远程工作区", 29, IM_COL32_WHITE);
  paint_text(dl, pos.x, pos.y + 62, kAlignLeftTop, "发起远程连接，或邀请对方协助本机。", 13, IM_COL32(195, 213, 226, 255));
  if (wide) {
    ImVec2 c(pos.x + w - 70, pos.y + 44);
    for (float r : {37.0f, 52.0f, 68.0f}) dl->AddCircle(c, r, IM_COL32(255, 255, 255, 28), 48, 1.0f);
    paint_icon(dl, ImRect(c.x - 14, c.y - 16, c.x + 14, c.y + 12), 21, IM_COL32(255, 255, 255, 200), 1.5f);
    paint_icon(dl, ImRect(c.x + 30, c.y + 4, c.x + 46, c.y + 20), 22, IM_COL32(255, 255, 255, 160), 1.4f);
    dl->AddCircleFilled(ImVec2(c.x - 40, c.y - 24), 3, IM_COL32(124, 226, 202, 255));
  }
  // Claims the height for everything painted above. `home_page` sizes the banner from this item.
  ImGui::Dummy(ImVec2(w, 89));
}

// `which` true gives the card for connecting to another device, false the one that shows this
// machine's ID and codes. Both share the frame and the minimum height, so they line up side by
// side.
void connect_card(const UiState& ui, ViewState& vs, bool which) {
  JX_ASSERT_UI_THREAD();
  const Palette& p = palette(vs.dark_theme);
  card_begin(which ? "connect-card" : "allow-card");
  ImVec2 top = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (which) {
    sized_text("连接对方", 17, p.text);
    sized_text_wrapped("输入对方提供的设备 ID、协助码或网络地址。", 12, p.text_tertiary);
    // remote_id_input_row
    float field_w = std::max(1.0f, ImGui::GetContentRegionAvail().x - 84);
    ImGuiID field_id = ImGui::GetID("##remote-id-input");
    // Taken before the input runs, since Enter ends editing during that call; together with
    // `lost_focus` it ties the key to this field.
    bool had_focus = ImGui::GetActiveID() == field_id;
    ImGui::SetNextItemWidth(field_w);
    ImGui::InputTextWithHint("##remote-id-input", "设备 ID、协助码或 IP 地址", &vs.connect_input);
    note_last_item("remote-id-input");
    bool lost_focus = ImGui::IsItemDeactivated();
    bool connect = (had_focus || lost_focus) && enter_pressed();
    ImGui::SameLine(0, 10);
    bool enabled = connect_button_enabled(vs.connect_input);
    // Only the click depends on `enabled`. Enter can arrive with any text, which is why the input
    // is interpreted again below.
    if (chip_button(p, "连接", !enabled, 74, 30) && enabled) connect = true;
    ImGui::Dummy(ImVec2(1, 10));
    // connect_options
    sized_text(route_policy_line(ui.node_profiles), 11.5f, p.text_tertiary);
    if (link_button("附近设备与地址直连", 11.5f, p.accent_text, p.accent)) {
      // Tab 0 is the nearby-devices tab and 1 the account tab, as in the shortcuts further down
      // the page.
      vs.devices_tab = 0;
      emit(vs, action::ShowPage{MainPage::kDevices});
    }
    ImGui::SameLine(0, 10);
    if (link_button("连接选项", 11.5f, p.accent_text, p.accent)) {
      emit(vs, action::ShowPage{MainPage::kSettings});
      vs.settings.scroll_to_connection = 2;
    }
    if (connect) {
      // Input too short for an ID matches neither branch and is ignored without a message.
      ConnectInputOutcome outcome = interpret_connect_input(vs.connect_input);
      if (outcome.kind == ConnectInputOutcome::Kind::kInvalidAddress) {
        emit_toast(vs, "地址格式无效，请检查 IP 和端口");
      } else if (outcome.kind == ConnectInputOutcome::Kind::kConnect) {
        // Typed input brings no separate device name, so the target serves as both arguments.
        emit_connect(vs, outcome.target, outcome.target);
      }
    }
  } else {
    sized_text("允许对方连接", 17, p.text);
    segmented_tabs(p, "allow-tabs", "设备 ID", "临时协助", &vs.allow_mode, 52);
    // Mode 1 shows the assist code; any other value shows the ID and the one-time password.
    if (vs.allow_mode == 1) {
      sized_text_wrapped("发送设备 ID 和协助码，协助码在 10 分钟内有效。", 12, p.text_secondary);
      // assist_code_row
      sized_text(ui.connection.assist_code, 24, p.accent_text);
      ImGui::SameLine(0, 8);
      if (icon_button("assist-renew", p.hover, p.text_tertiary, 9, 30, "换一个")) {
        emit(vs, action::RenewTempCodes{});
        emit_toast(vs, "已生成新的协助码");
      }
      ImGui::SameLine(0, 8);
      if (chip_button(p, "复制", false, 76, 30)) {
        ImGui::SetClipboardText(ui.connection.assist_code.c_str());
        emit_toast(vs, "已复制协助码");
      }
    } else {
      sized_text("本机 ID", 11.5f, p.text_tertiary);
      sized_text(spaced_label(ui.own_id), 22, p.text, mono_font());
      ImGui::SameLine(0, 2);
      if (icon_button("copy-id", p.hover, p.text_tertiary, 6, 24, "复制 ID")) {
        // Copies the ID as stored, not the spaced form shown on screen.
        ImGui::SetClipboardText(ui.own_id.c_str());
        emit_toast(vs, "已复制本机 ID");
      }
      sized_text("一次性密码 · 10 分钟有效", 11.5f, p.text_tertiary);
      // The mask is a fixed six dots and does not follow the password's length. Copying works
      // while it is hidden, because the button reads the stored value.
      sized_text(vs.show_one_time_password ? std::string_view(ui.connection.one_time_password) : "••••••", 22, p.text,
                 mono_font());
      ImGui::SameLine(0, 2);
      if (icon_button("pwd-eye", p.hover, p.text_tertiary, vs.show_one_time_password ? 7 : 8, 24, "显示/隐藏")) {
        vs.show_one_time_password = !vs.show_one_time_password;
      }
      ImGui::SameLine(0, 2);
      if (icon_button("pwd-copy", p.hover, p.text_tertiary, 6, 24, "复制密码")) {
        ImGui::SetClipboardText(ui.connection.one_time_password.c_str());
        emit_toast(vs, "已复制密码");
      }
      ImGui::SameLine(0, 2);
      if (icon_button("pwd-renew", p.hover, p.text_tertiary, 9, 24, "换一个")) {
        // The same action as the assist-code button, but here the password is also revealed, so
        // the new one is visible at once.
        emit(vs, action::RenewTempCodes{});
        vs.show_one_time_password = true;
        emit_toast(vs, "已生成新的一次性密码");
      }
    }
  }
  // Minimum height 190 (card content 190 − 2 × 16).
  float used = ImGui::GetCursorScreenPos().y - top.y;
  // A content height of 120, for example, gets a filler of 38.
  if (used < 158) ImGui::Dummy(ImVec2(1, 158 - used));
  (void)dl;
  card_end(p);
}

bool icon_title_row(const Palette& p, const char* id, uint8_t icon, std::string_view title, std::string_view subtitle) {
  JX_ASSERT_UI_THREAD();
  ImVec2 pos = ImGui::GetCursorScreenPos();
  float w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  bool hovered = false;
  // One target covers the whole 66-pixel row and advances the layout. It comes first because the
  // hover state decides the colours painted after it.
  bool clicked = invisible_target(id, ImVec2(w, 66), &hovered);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 end(pos.x + w, pos.y + 66);
  dl->AddRectFilled(pos, end, hovered ? p.accent_bg : p.card, 10);
  dl->AddRect(pos, end, hovered ? p.accent : p.border, 10, 0, 1.0f);
  float cy = pos.y + 33;
  // The icon tile is 34 square with its centre 31 from the left edge, so it starts at 14 and the
  // text at 14 + 34 + 12 = 60.
  ImVec2 tile(pos.x + 31 - 17, cy - 17);
  dl->AddRectFilled(tile, ImVec2(tile.x + 34, tile.y + 34), p.accent_bg, 8);
  paint_icon(dl, ImRect(tile.x + 7, tile.y + 7, tile.x + 27, tile.y + 27), icon, p.accent_text, 1.5f);
  paint_text(dl, tile.x + 34 + 12, cy - 10, kAlignLeftCentre, title, 14, p.text);
  paint_text(dl, tile.x + 34 + 12, cy + 11, kAlignLeftCentre, subtitle, 11.5f, p.text_tertiary);
  paint_icon(dl, ImRect(end.x - 19 - 7.5f, cy - 7.5f, end.x - 19 + 7.5f, cy + 7.5f), 16, p.accent_text, 1.4f);
  return clicked;
}

// Paints only; the caller has already placed the click target and the hover fill. `cy` is the
// vertical centre of the row, with the name above it and the details below.
void recent_row_content(ImDrawList* dl, const Palette& p, const RecentConnection& r, ImVec2 row, float w, float cy,
                        ImFont* detail_font) {
  JX_ASSERT_UI_THREAD();
  ImVec2 avatar(row.x + 8 + 15, cy);
  dl->AddCircleFilled(avatar, 15, kAvatarColours[avatar_colour_index(r.name)]);
  paint_text(dl, avatar.x, cy, kAlignCentre, avatar_text(r.name), 13, IM_COL32_WHITE);
  float tx = row.x + 8 + 30 + 11;
  // Names and IDs come from outside: clipped to the space left of the route badge.
  bool p2p = r.route_label == "P2P";
  // Painted before the texts, because its left edge sets where they have to be cut off.
  ImRect badge = text_badge(dl, row.x + w - 10, cy, kAlignRightCentre, r.route_label, p2p ? p.success : p.warning,
                            p2p ? p.success_bg : p.warning_bg);
  // The `max` stops the clip rectangle from turning inside out when the badge leaves no room; the
  // texts are then cut away entirely.
  dl->PushClipRect(ImVec2(tx, row.y), ImVec2(std::max(tx, badge.Min.x - 8), cy + 30), true);
  paint_text(dl, tx, cy - 1, 0x200, r.name, 13, p.text);
  std::string detail = spaced_label(r.device_id) + "  ·  " + r.connected_at + "  ·  " + std::to_string(r.latency_ms) + "ms";
  paint_text(dl, tx, cy + 1, kAlignLeftTop, detail, 11.5f, p.text_tertiary, detail_font);
  dl->PopClipRect();
}

void recent_records_card(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  const Palette& p = palette(vs.dark_theme);
  card_begin("recent-card", 16, 12);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 pos = ImGui::GetCursorScreenPos();
  float w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImGui::Dummy(ImVec2(w, 20));
  // Remembers the position below the title line. The link is placed freely on the right, and the
  // cursor is then put back here.
  ImVec2 after = ImGui::GetCursorScreenPos();
  paint_text(dl, pos.x, pos.y + 10, kAlignLeftCentre, "最近记录", 13, p.text);
  ImVec2 link = text_size("全部", 11.5f);
  // The click area is measured from the text, so it matches the right-aligned label painted below:
  // with w = 400 and a label 24 wide it starts at 376.
  ImGui::SetCursorScreenPos(ImVec2(pos.x + w - link.x, pos.y + 10 - link.y / 2));
  bool hovered = false;
  if (invisible_target("recent-all", link, &hovered)) emit(vs, action::ShowPage{MainPage::kRecent});
  paint_text(dl, pos.x + w, pos.y + 10, kAlignRightCentre, "全部", 11.5f, hovered ? p.accent : p.text_tertiary);
  ImGui::SetCursorScreenPos(after);
  ImGui::Dummy(ImVec2(1, 4));
  if (ui.recent_connections.empty()) {
    ImGui::Dummy(ImVec2(1, 3));
    sized_text_wrapped("完成首次连接后，设备会显示在这里。", 12, p.text_tertiary);
    ImGui::Dummy(ImVec2(1, 5));
  } else {
    // The click is only noted during the loop and acted on once all rows are drawn.
    std::optional<size_t> clicked;
    size_t n = std::min<size_t>(3, ui.recent_connections.size());
    for (size_t i = 0; i < n; ++i) {
      const RecentConnection& r = ui.recent_connections[i];
      ImVec2 row = ImGui::GetCursorScreenPos();
      // The rows share one label, so the index keeps their IDs apart.
      ImGui::PushID(static_cast<int>(i));
      bool row_hovered = false;
      if (invisible_target("##recent-row", ImVec2(w, 46), &row_hovered)) clicked = i;
      ImGui::PopID();
      // Painted before the row's content, which would otherwise be covered.
      if (row_hovered) dl->AddRectFilled(ImVec2(row.x + 6, row.y + 1), ImVec2(row.x + w - 6, row.y + 45), p.hover, 8);
      recent_row_content(dl, p, r, row, w, row.y + 23, mono_font());
    }
    if (clicked) emit_connect(vs, ui.recent_connections[*clicked].device_id, ui.recent_connections[*clicked].name);
  }
  card_end(p);
}

// Lays out all sections in order. Each reports its own clicks, so only the two shortcut rows are
// handled here.
void home_page(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  const Palette& p = palette(vs.dark_theme);
  // Banner: fill (17, 37, 55), radius 14, margin 20.
  {
    ImDrawListSplitter split;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The banner's height is known only after its content is drawn. The content therefore goes to
    // channel 1 and the background, added later, to channel 0, which the merge places underneath.
    split.Split(dl, 2);
    split.SetCurrentChannel(dl, 1);
    ImVec2 start = ImGui::GetCursorScreenPos();
    float w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
    ImGui::SetCursorScreenPos(ImVec2(start.x + 20, start.y + 20));
    std::optional<RightEdgeScope> edge(std::in_place, start.x + w - 20);
    ImGui::BeginGroup();
    workspace_header(ui, ImGui::GetContentRegionAvail().x >= 500);
    ImGui::EndGroup();
    edge.reset();
    // The group is the last item here, so this is its lower edge plus the margin. With the
    // header's 89 the banner is 20 + 89 + 20 = 129 high.
    float bottom = ImGui::GetItemRectMax().y + 20;
    split.SetCurrentChannel(dl, 0);
    dl->AddRectFilled(start, ImVec2(start.x + w, bottom), IM_COL32(17, 37, 55, 255), 14);
    split.Merge(dl);
    // Goes back to the corner and claims the whole banner as one item, so the margins count in the
    // layout as well.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(w, bottom - start.y));
  }
  ImGui::Dummy(ImVec2(1, 12));
  // Decided once for both pairs, so the cards and the shortcuts switch to the stacked form
  // together. At exactly 480 each column is (480 - 12) / 2 = 234 wide.
  bool side = ImGui::GetContentRegionAvail().x >= 480;
  two_columns(side, 12, 8, [&] { connect_card(ui, vs, true); }, [&] { connect_card(ui, vs, false); });
  ImGui::Dummy(ImVec2(1, 16));
  sized_text("设备与账号", 17, p.text);
  size_t lan = find_lan_entry(ui.lan_groups);
  std::string account = account_subtitle(ui.services.account);
  two_columns(
      side, 12, 8,
      [&] {
        // Without any device found, the text invites the user to search or type an address instead
        // of showing a count of 0.
        std::string sub = lan > 0 ? "已发现 " + std::to_string(lan) + " 台 · 支持地址直连" : "自动发现或输入地址连接";
        if (icon_title_row(p, "nearby-devices", 2, "附近设备", sub)) {
          vs.devices_tab = 0;
          emit(vs, action::ShowPage{MainPage::kDevices});
        }
      },
      [&] {
        if (icon_title_row(p, "account-devices", 20, "账号设备", account)) {
          vs.devices_tab = 1;
          emit(vs, action::ShowPage{MainPage::kDevices});
        }
      });
  ImGui::Dummy(ImVec2(1, 12));
  recent_records_card(ui, vs);
  ImGui::Dummy(ImVec2(1, 12));
  card_begin("profile-card");
  node_profile_panel(ui, vs, true);
  card_end(p);
}

}  // namespace jx
