/*
 * Draws the frame around the main pages: title bar, side panel or page tabs, connection cards, and
 * the centred column that holds the current page. `UiState` is read only; clicks become actions in
 * `ViewState`, apart from a few view settings changed on the spot, such as the theme and the
 * return to a session. `main_pages_frame` sets the order: title bar, tabs in a narrow window,
 * status cards, then the page in its own scrolling child. Many widgets reserve their space with an
 * invisible item first and then paint over it, so sizes given to ImGui and painted rectangles must
 * change together.
 */
#include "views/chrome.h"

#include <algorithm>
#include <optional>
#include <cmath>
#include <string>

#include "base/clock.h"
#include "base/ui_thread.h"
#include "views/home_page.h"
#include "views/devices_lan.h"
#include "views/recent_page.h"
#include "views/settings_page.h"
#include "views/transfer_page.h"
#include "views/usage_page.h"
#include "views/widgets.h"

namespace jx {

std::string_view page_title(MainPage page) {
  switch (page) {
    case MainPage::kRemoteControl: return "远程控制";
    case MainPage::kRecent: return "最近记录";
    case MainPage::kDevices: return "设备";
    case MainPage::kFileTransfer: return "文件传输";
    case MainPage::kUsage: return "用量与捐赠";
    case MainPage::kSettings: return "设置";
  }
  // Reached only for a value outside the enumeration; the cases above have no default.
  return "远程控制";
}

bool title_button(const Palette& p, float x, float y, const char* id, uint8_t icon) {
  JX_ASSERT_UI_THREAD();
  ImGui::SetCursorScreenPos(ImVec2(x, y));
  bool hovered = false;
  bool clicked = invisible_target(id, ImVec2(34, 28), &hovered);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The `id` also selects the look: "close" turns red with a white icon under the pointer, so
  // renaming that button changes its painting.
  bool is_close = std::string_view(id) == "close";
  ImU32 icon_colour = p.text_secondary;
  if (hovered) {
    dl->AddRectFilled(ImVec2(x, y), ImVec2(x + 34, y + 28), is_close ? p.danger : p.hover, 6);
    if (is_close) icon_colour = IM_COL32_WHITE;
  }
  // The 15 by 15 icon is centred in the 34 by 28 target: (34 - 15) / 2 is 9.5 and (28 - 15) / 2 is
  // 6.5.
  paint_icon(dl, ImRect(x + 9.5f, y + 6.5f, x + 24.5f, y + 21.5f), icon, icon_colour, 1.5f);
  return clicked;
}

void title_bar(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  (void)ui;
  const Palette& p = palette(vs.dark_theme);
  ImVec2 pos = ImGui::GetCursorScreenPos();
  float w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  float top = pos.y + 22 - 14;
  // Positions run from the right edge. For a bar 1000 wide starting at 0, close sits at 956,
  // maximise at 920, minimise at 884 and theme, after a wider gap, at 840.
  float x = pos.x + w - 10 - 34;
  // The buttons come first so that they, not the bar behind them, take the hover.
  if (title_button(p, x, top, "close", 15)) emit(vs, action::Window{action::WindowCommand::kClose});
  x -= 36;
  if (title_button(p, x, top, "max", vs.window_maximised ? 14 : 13)) {
    emit(vs, action::Window{action::WindowCommand::kToggleMaximise});
  }
  x -= 36;
  if (title_button(p, x, top, "min", 12)) emit(vs, action::Window{action::WindowCommand::kMinimise});
  x -= 36 + 8;
  if (title_button(p, x, top, "theme", vs.dark_theme ? 10 : 11)) {
    vs.dark_theme = !vs.dark_theme;
    vs.theme_index = vs.dark_theme ? 1 : 0;
    // A choice by hand ends following the system. `theme_index` is set along with `dark_theme` so
    // that the two agree.
    vs.theme_follow_system = false;
    emit(vs, action::Window{action::WindowCommand::kApplyTheme});
    apply_theme_visuals(vs.dark_theme);
  }
  ImGui::SetCursorScreenPos(pos);
  // The buttons moved the cursor, so the bar is laid from the saved start. Its item also leaves
  // the cursor below the bar for whatever is drawn next.
  invisible_target("title-bar", ImVec2(w, 44));
  // Reacts to the press, not to the release, because a window drag has to begin while the button
  // is held.
  if (ImGui::IsItemActivated()) emit(vs, action::Window{action::WindowCommand::kStartDrag});
  if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    emit(vs, action::Window{action::WindowCommand::kToggleMaximise});
  }
  ImVec2 after = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(after);
}

void title_chip(const Palette& p, const UiState& ui, ViewState& vs, uint8_t icon, std::string_view label, bool show_count, size_t count,
                MainPage page) {
  JX_ASSERT_UI_THREAD();
  ImVec2 pos = ImGui::GetCursorScreenPos();
  float w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  // The chips share the item name "##page"; the page number on the ID stack makes each one
  // distinct.
  ImGui::PushID(static_cast<int>(page));
  bool hovered = false;
  bool clicked = invisible_target("##page", ImVec2(w, 30), &hovered);
  note_last_item(std::string("page:") + std::string(label));
  ImGui::PopID();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (clicked) emit(vs, action::ShowPage{page});
  // Compares with the page of this frame's state, so a chip just clicked is painted as selected
  // only once the action has changed `ui.page`.
  bool selected = ui.page == page;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImRect item(pos.x + 10, pos.y, pos.x + w - 10, pos.y + 30);
  if (selected) {
    dl->AddRectFilled(item.Min, item.Max, p.selected, 7);
  } else if (hovered) {
    dl->AddRectFilled(item.Min, item.Max, p.hover, 7);
  }
  float cy = pos.y + 15;
  paint_icon(dl, ImRect(item.Min.x + 9, cy - 8, item.Min.x + 25, cy + 8), icon, selected ? p.accent : p.text_secondary,
             1.5f);
  paint_text(dl, item.Min.x + 34, cy, kAlignLeftCentre, label, 12.5f, selected ? p.text : p.text_secondary);
  if (show_count && count > 0) {
    paint_text(dl, item.Max.x - 9, cy, kAlignRightCentre, std::to_string(count), 11.5f, p.text_tertiary);
  }
}

std::string status_chip_text(const UiState& ui) {
  // A running check wins over the last known result, so the old latency is not shown while a new
  // one is being measured.
  if (ui.connection.signal.started_at_ms) return "检测中…";
  if (ui.connection.signal.online) return "已连接 · " + std::to_string(ui.connection.signal.latency_ms) + "ms";
  return "未连接服务器";
}

std::string status_chip_hover_text(const UiState& ui) { return ui.connection.signal.online ? std::string() : ui.connection.signal.error_text; }

void title_status_chip(const Palette& p, const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  ImVec2 pos = ImGui::GetCursorScreenPos();
  float w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImGui::Dummy(ImVec2(w, 34));
  // The refresh button below moves the cursor back into the chip. This saved position is restored
  // at the end, so the next widget starts under the chip.
  ImVec2 after = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImRect chip(pos.x + 10, pos.y, pos.x + w - 10, pos.y + 34);
  note_item("status-chip", chip);
  dl->AddRectFilled(chip.Min, chip.Max, p.surface, 7);
  // Tests in the same order as `status_chip_text`, which keeps the dot's colour and the text in
  // agreement.
  ImU32 colour = ui.connection.signal.started_at_ms ? p.warning : (ui.connection.signal.online ? p.success : p.danger);
  float cy = pos.y + 17;
  dl->AddCircleFilled(ImVec2(chip.Min.x + 10, cy), 6, with_alpha(colour, 40));
  dl->AddCircleFilled(ImVec2(chip.Min.x + 10, cy), 3.5f, colour);
  paint_text(dl, chip.Min.x + 22, cy, kAlignLeftCentre, status_chip_text(ui), 11.5f, p.text_secondary);
  float bx = chip.Max.x - 6 - 22;
  ImGui::SetCursorScreenPos(ImVec2(bx, cy - 11));
  bool hovered = false;
  if (invisible_target("status-refresh", ImVec2(22, 22), &hovered)) emit(vs, action::ReloadSignal{});
  if (hovered) dl->AddRectFilled(ImVec2(bx, cy - 11), ImVec2(bx + 22, cy + 11), p.hover, 5);
  paint_icon(dl, ImRect(bx + 4.5f, cy - 6.5f, bx + 17.5f, cy + 6.5f), 9, p.text_tertiary, 1.4f);
  const std::string hover_text = status_chip_hover_text(ui);
  // The rectangle test is purely geometric, so the window test is needed to hold the tooltip back
  // when another window lies over the chip.
  if (!hover_text.empty() && ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(chip.Min, chip.Max)) {
    ImGui::BeginTooltip();
    sized_text(hover_text, 12, p.text);
    ImGui::EndTooltip();
  }
  ImGui::SetCursorScreenPos(after);
}

void side_panel(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  const Palette& p = palette(vs.dark_theme);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Leaves free a strip as high as the title bar, so the brand row starts level with the content
  // below that bar.
  ImGui::Dummy(ImVec2(1, 44));
  ImVec2 pos = ImGui::GetCursorScreenPos();
  float w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImGui::Dummy(ImVec2(w, 50));
  // Brand row: logo, "澄岚" + "远程", version.
  float cy = pos.y + 25;
  ImRect logo(pos.x + 14, cy - 12, pos.x + 38, cy + 12);
  // Logo points are given relative to the top left corner of its 24 by 24 box, so moving the box
  // moves both strokes.
  auto lp = [&](float x, float y) { return ImVec2(logo.Min.x + x, logo.Min.y + y); };
  ImVec2 outline[] = {lp(19.2f, 9.2f), lp(15, 10.2f),    lp(10.5f, 10.9f), lp(6.4f, 11.2f), lp(7.2f, 13.4f),
                      lp(10.2f, 14.6f), lp(13.8f, 14.6f), lp(16.8f, 14.6f), lp(19.4f, 12.4f)};
  // The 9, like the 7 for the wave, is the length of the point array; adding or removing a point
  // means changing it too.
  dl->AddPolyline(outline, 9, p.accent, ImDrawFlags_Closed, 1.9f);
  ImVec2 wave[] = {lp(4.8f, 19.6f), lp(7.4f, 18.6f), lp(9.2f, 18.4f), lp(12, 19.6f),
                   lp(14.8f, 20.4f), lp(16.8f, 19.6f), lp(18.6f, 18.8f)};
  dl->AddPolyline(wave, 7, p.accent, 0, 1.9f);
  ImRect word = paint_text(dl, logo.Max.x + 8, cy, kAlignLeftCentre, "澄岚", 13.5f, p.text);
  paint_text(dl, word.Max.x + 1, cy, kAlignLeftCentre, "远程", 13.5f, p.accent);
  paint_text(dl, pos.x + w - 14, cy, kAlignRightCentre, kProgramVersion, 10.5f, p.text_tertiary);

  // The vertical spacing of 4 holds until the pop at the end and enters the height kept for the
  // lower rows.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
  title_chip(p, ui, vs, 0, "远程控制", false, 0, MainPage::kRemoteControl);
  title_chip(p, ui, vs, 2, "设备", false, 0, MainPage::kDevices);
  title_chip(p, ui, vs, 1, "最近记录", true, ui.recent_connections.size(), MainPage::kRecent);
  // Pushes the lower group to the bottom: 163 is kept for the separator, three chips and the
  // status chip, so 663 left gives a spacer of 500. A change to those rows needs a change here. In
  // a low window no spacer is added.
  float left = ImGui::GetContentRegionAvail().y - 163;
  // Rounds to a multiple of 1/32: 100.02 becomes 100.03125.
  if (left > 0) ImGui::Dummy(ImVec2(1, std::round(left * 32) / 32));
  ImVec2 sep = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, 1));
  dl->AddLine(ImVec2(sep.x, sep.y + 0.5f), ImVec2(sep.x + w, sep.y + 0.5f), p.border, 1);
  ImGui::Dummy(ImVec2(1, 6));
  title_chip(p, ui, vs, 3, "文件传输", false, 0, MainPage::kFileTransfer);
  title_chip(p, ui, vs, 4, "用量与捐赠", false, 0, MainPage::kUsage);
  title_chip(p, ui, vs, 5, "设置", false, 0, MainPage::kSettings);
  title_status_chip(p, ui, vs);
  ImGui::PopStyleVar();
}

void page_tabs(MainPage* page) {
  JX_ASSERT_UI_THREAD();
  static constexpr MainPage kOrder[] = {MainPage::kRemoteControl, MainPage::kDevices, MainPage::kRecent,
                                        MainPage::kFileTransfer,  MainPage::kUsage,   MainPage::kSettings};
  // The row keeps the pages' own margin from the window's left edge, its labels the size of the
  // status chip's beside it.
  ToolkitFontSize label_size(13);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + kPageTabsMargin);
  for (size_t i = 0; i < 6; ++i) {
    if (i > 0) ImGui::SameLine(0, 8);
    std::string label(page_title(kOrder[i]));
    // Without an explicit size a selectable takes the whole remaining width, leaving no room for
    // the tabs beside it.
    ImVec2 size = ImGui::CalcTextSize(label.c_str());
    if (ImGui::Selectable(label.c_str(), *page == kOrder[i], 0, size)) *page = kOrder[i];
    note_last_item("tab:" + label);
  }
}

uint32_t seconds_left(int64_t now_ms, int64_t deadline_ms) {
  if (deadline_ms <= now_ms) return 0;
  // Rounds up, so 0 appears only once the deadline is reached: 1 ms left gives 1, 2000 ms gives 2
  // and 2001 ms gives 3.
  int64_t s = (deadline_ms - now_ms + 999) / 1000;
  return static_cast<uint32_t>(std::min<int64_t>(s, 4294967295LL));
}

// Keeps a copy of the latest direct wait, because `host_wait` can vanish or turn into a resume
// wait while the accepted request still stands. The copy goes when the request goes. Calling this
// twice in one frame changes nothing further.
void track_accepted_wait(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  if (!ui.connection.accepted_request) {
    vs.accepted_wait.reset();
  } else if (ui.connection.host_wait && ui.connection.host_wait->kind == HostWait::Kind::kDirect) {
    vs.accepted_wait = ui.connection.host_wait;
  }
}

bool has_connection_status(const UiState& ui, const ViewState& vs) {
  const bool resume = ui.connection.host_wait && ui.connection.host_wait->kind == HostWait::Kind::kResume;
  return resume || accepted_card_wait(ui, vs).has_value();
}

std::optional<HostWait> accepted_card_wait(const UiState& ui, const ViewState& vs) {
  // A running session has taken the request; its page shows the peer instead.
  if (ui.connection.session_info) return std::nullopt;
  // A live direct wait is the first choice; the remembered copy serves only while the request is
  // still accepted.
  if (ui.connection.host_wait && ui.connection.host_wait->kind == HostWait::Kind::kDirect) return ui.connection.host_wait;
  if (!ui.connection.accepted_request || !vs.accepted_wait) return std::nullopt;
  HostWait wait = *vs.accepted_wait;
  // Waiting again after an interruption: counted from the interruption.
  if (ui.connection.host_wait) wait.started_at_ms = std::max(wait.started_at_ms, ui.connection.host_wait->started_at_ms);
  return wait;
}

void connection_status_panel(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  const Palette& p = palette(vs.dark_theme);
  track_accepted_wait(ui, vs);
  if (!has_connection_status(ui, vs)) return;
  request_repaint(vs, 200);  // the seconds counts
  const int64_t now = ui.clock->monotonic_ms();
  // Clicks are remembered in flags and turned into actions after both cards are closed, so the
  // drawing works on one unchanged state.
  bool cancel_resume = false;
  if (ui.connection.host_wait && ui.connection.host_wait->kind == HostWait::Kind::kResume) {
    // An interrupted session waiting to resume within the host's resume window.
    const HostWait& wait = *ui.connection.host_wait;
    // A deadline held in the view state takes precedence; otherwise the window is counted from the
    // start of the wait.
    const int64_t deadline = vs.resume_deadline_ms.value_or(wait.started_at_ms + kHostResumeWindowMs);
    card_begin("host-wait");
    waiting_indicator(p, "会话中断", false);
    sized_text(wait.status + " · " + std::to_string(seconds_left(now, deadline)) + " 秒后重新连接", 12.5f,
               p.text_secondary);
    cancel_resume = chip_button(p, "取消重连", true, 84, 30);
    card_end(p);
    ImGui::Dummy(ImVec2(1, 10));
  }
  bool close = false;
  if (const std::optional<HostWait> wait = accepted_card_wait(ui, vs)) {
    // The accepted request waiting for its viewer; `detail` carries a failure text.
    const bool failed = wait->detail.has_value();
    card_begin("accepted");
    waiting_indicator(p, failed ? "对方接入失败" : "正在等待对方接入", failed);
    // Clips the peer line to the card's width, since a long device name would otherwise be painted
    // past its edge. The last argument intersects this with the clipping already in force.
    ImGui::PushClipRect(ImGui::GetCursorScreenPos(),
                        ImVec2(ImGui::GetCursorScreenPos().x + std::max(1.0f, ImGui::GetContentRegionAvail().x),
                               ImGui::GetCursorScreenPos().y + 40),
                        true);
    sized_text(wait->device_name + " · " + requester_display_id(wait->device_id), 12.5f, p.text);
    ImGui::PopClipRect();
    if (!failed) {
      sized_text(wait->status, 12.5f, p.text_secondary);
      // A start later than `now` counts as 0 seconds instead of a negative time.
      const int64_t waited = std::max<int64_t>(0, now - wait->started_at_ms) / 1000;
      sized_text("已等待 " + std::to_string(waited) + " 秒", 12.5f, p.text_tertiary);
    } else {
      sized_text_wrapped(*wait->detail, 12.5f, p.text_secondary);
      close = chip_button(p, "关闭", true, 64, 30);
    }
    card_end(p);
    ImGui::Dummy(ImVec2(1, 10));
  }
  if (cancel_resume) emit(vs, action::CancelHostResume{});
  if (close) {
    // Drops the request: a host session that would serve it stops, and its wait ends.
    emit(vs, action::DropAcceptedRequest{});
    // The accepted request stays in `ui` until the action is carried out; dropping the copy now
    // keeps it from bringing the card back meanwhile.
    vs.accepted_wait.reset();
  }
}

void session_return_card(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  const Palette& p = palette(vs.dark_theme);
  if (!ui.connection.session_info) return;
  card_begin("session-return");
  sized_text("会话进行中", 13, p.text);
  ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImGui::PushClipRect(at, ImVec2(at.x + w, at.y + 40), true);
  const SessionInfo& info = *ui.connection.session_info;
  const std::string peer =
      info.peer_name == info.peer_id ? info.peer_id : info.peer_name + " · " + spaced_label(info.peer_id);
  sized_text(peer, 12.5f, p.text_secondary);
  ImGui::PopClipRect();
  // Changes the view directly, without an action. `main_pages_frame` tests the same flag, so it
  // stops drawing this card.
  if (chip_button(p, "返回会话", false, 84, 30)) vs.main_pages_in_session = false;
  card_end(p);
  ImGui::Dummy(ImVec2(1, 10));
}

float page_column_width(float w) {
  // Side margins total 24 below a width of 600 and 56 from there on: 599 gives 575, 600 gives 544,
  // and 1000 is capped at 760. The lower bound of 1 keeps a tiny window from giving a negative
  // width.
  float c = w < 600 ? w - 24 : w - 56;
  return std::clamp(c, 1.0f, 760.0f);
}

void main_page_body(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  float w = ImGui::GetContentRegionAvail().x;
  float col = page_column_width(w);
  ImGui::Dummy(ImVec2(1, 24));
  ImVec2 start = ImGui::GetCursorScreenPos();
  // Centres the column: with 1000 available and a column of 760, the page starts 120 to the right.
  float x = start.x + std::max(0.0f, (w - col) * 0.5f);
  ImGui::SetCursorScreenPos(ImVec2(x, start.y));
  // The group turns the whole page into one item, whose height is read after it is closed.
  ImGui::BeginGroup();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Held in an optional so that the scope can end right after the page, before the group is
  // closed, rather than at the end of the function.
  std::optional<RightEdgeScope> edge(std::in_place, x + col);
  // ImGui expects the wrap position relative to the window, whereas `x` is a screen coordinate.
  ImGui::PushTextWrapPos(x + col - window->Pos.x);
  switch (ui.page) {
    case MainPage::kRemoteControl: home_page(ui, vs); break;
    case MainPage::kRecent: recent_page(ui, vs); break;
    case MainPage::kDevices: devices_page(ui, vs); break;
    case MainPage::kFileTransfer: file_transfer_page(ui, vs); break;
    case MainPage::kUsage: usage_page(ui, vs); break;
    case MainPage::kSettings: settings_page(ui, vs); break;
  }
  ImGui::PopTextWrapPos();
  edge.reset();
  ImGui::EndGroup();
  float used = ImGui::GetItemRectSize().y;
  // Goes back to the top and reserves the page's full height plus 40 of space at the bottom, so
  // the scroll range covers it. The height is rounded to 1/32: 540.01 becomes 540.
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y));
  ImGui::Dummy(ImVec2(1, std::round((used + 40) * 32) / 32));
}

void main_pages_frame(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  const Palette& p = palette(vs.dark_theme);
  // Start and height are taken before the title bar moves the cursor, because the border line
  // further down spans the full height.
  ImVec2 origin = ImGui::GetCursorScreenPos();
  float height = ImGui::GetContentRegionAvail().y;
  title_bar(ui, vs);
  if (vs.screen_width < 800) {
    // The tabs write to a local copy, as `ui` is const; a difference afterwards is sent as an
    // action.
    MainPage page = ui.page;
    page_tabs(&page);
    if (page != ui.page) emit(vs, action::ShowPage{page});
    title_status_chip(p, ui, vs);
  }
  ImGui::GetWindowDrawList()->AddLine(origin, ImVec2(origin.x, origin.y + height), p.border, 1);
  // Has to come before `has_connection_status`, which reads the remembered wait; otherwise the
  // decision would rest on the copy of the frame before.
  track_accepted_wait(ui, vs);
  const bool session_card = ui.connection.session_info && vs.main_pages_in_session;
  if (session_card || has_connection_status(ui, vs)) {
    float avail = ImGui::GetContentRegionAvail().x;
    // Half of what exceeds 760, kept within 16 to 127: an available width of 1000 gives 120, and
    // 700 gives 16.
    float margin = std::clamp((avail - 760) / 2, 16.0f, 127.0f);
    ImGui::Dummy(ImVec2(1, 4));
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + margin);
    // As tall as its cards were in the last frame, at most 0.48 of the height left.
    const float limit = std::max(64.0f, ImGui::GetContentRegionAvail().y * 0.48f);
    // No height is known before the first measurement, so the area then takes the limit.
    const float wanted = vs.status_area_height > 0 ? vs.status_area_height : limit;
    ImGui::BeginChild("connection-status", ImVec2(std::max(64.0f, avail - 2 * margin), std::clamp(wanted, 1.0f, limit)),
                      false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    if (session_card) session_return_card(ui, vs);
    connection_status_panel(ui, vs);
    // Measured inside the child before it ends, for use in the next frame. The cursor stands one
    // item spacing below the last item, so that is taken off and the lower padding added.
    vs.status_area_height = ImGui::GetCursorPosY() + ImGui::GetStyle().WindowPadding.y - ImGui::GetStyle().ItemSpacing.y;
    ImGui::EndChild();
    ImGui::Dummy(ImVec2(1, 4));
  }
  // The child is named after the page, so ImGui keeps a separate scroll position for each one.
  std::string id(page_title(ui.page));
  ImGui::BeginChild(id.c_str(), ImVec2(0, 0), false);
  main_page_body(ui, vs);
  ImGui::EndChild();
}

}  // namespace jx
