#pragma once
// The window chrome around the pages: the title bar, the side panel with its page items and
// server status chip, the narrow-window tab strip, the connection status cards and the page
// column. Main thread only, inside an ImGui frame; these functions only write `UiState` /
// `ViewState` fields and requests.

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/ui_state.h"
#include "views/theme.h"
#include "views/view_state.h"

namespace jx {

inline constexpr std::string_view kProgramVersion = "1.0.1-beta.15";

std::string_view page_title(MainPage page);

// Draws the 44-point title bar at the cursor; raises the window requests in `vs.window`.
void title_bar(const UiState& ui, ViewState& vs);
bool title_button(const Palette& p, float x, float y, const char* id, uint8_t icon);
// The side panel content (call inside the 208-point "sidebar" window).
void side_panel(const UiState& ui, ViewState& vs);
void title_chip(const Palette& p, const UiState& ui, ViewState& vs, uint8_t icon, std::string_view label, bool show_count,
                size_t count, MainPage page);
void title_status_chip(const Palette& p, const UiState& ui, ViewState& vs);
// The server status chip's text: "检测中…", "已连接 · {}ms" or "未连接服务器".
std::string status_chip_text(const UiState& ui);
// What hovering the chip shows: while no node is registered, why the last registration failed or
// the last link was lost (a node's refusal in its own words); empty otherwise.
std::string status_chip_hover_text(const UiState& ui);

// Narrow-window tab strip: pages in the order 0, 2, 1, 3, 4, 5.
// Space between the window's left edge and the first page tab (the narrow layout's tab row).
inline constexpr float kPageTabsMargin = 16;
void page_tabs(MainPage* page);

// Whole seconds from `now_ms` to `deadline_ms`, rounded up; 0 once passed.
uint32_t seconds_left(int64_t now_ms, int64_t deadline_ms);
// The status cards above the pages, each shown while it has something to show, the resume
// card first: the host's resume wait (`host_wait` of kind kResume, counting down to
// `vs.resume_deadline_ms`) and the accepted request's wait (`accepted_request` with its last
// kDirect wait, kept in `vs.accepted_wait`; not while a session runs). "取消重连" ends the resume
// wait; "关闭" of a failed wait drops the accepted request.
void connection_status_panel(const UiState& ui, ViewState& vs);
// Keeps `vs.accepted_wait` in step with the accepted request and its current wait.
void track_accepted_wait(const UiState& ui, ViewState& vs);
// The wait the accepted card shows, or none when it is not shown.
std::optional<HostWait> accepted_card_wait(const UiState& ui, const ViewState& vs);
bool has_connection_status(const UiState& ui, const ViewState& vs);
// While the main pages stand in front of a running session: "会话进行中" and "返回会话".
void session_return_card(const UiState& ui, ViewState& vs);
// The main-pages frame of the central panel: title bar, (narrow) tabs and status chip, the
// left border line, the connection status area, then the page scroll area with the page body.
void main_pages_frame(const UiState& ui, ViewState& vs);
// Column width for an available width `w`: w − 56 (w − 24 below 600), within 1..760.
float page_column_width(float w);
void main_page_body(const UiState& ui, ViewState& vs);

}  // namespace jx
