#pragma once
// The session page: the tools bar, the tools drawer, the remote picture with input
// forwarding and the host's cursor, the region picker, the host and waiting screens and the
// remote terminal window. Main thread only, inside an ImGui frame. Input leaves only through
// `SessionPort::send_input`; everything else is recorded in `UiState` / `ViewState` for the
// frame update.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

#include "model/ui_state.h"
#include "views/theme.h"
#include "views/view_state.h"

namespace jx {

// The pixel of a `width` × `height` picture under `point` when the picture fills `rect`.
std::pair<int32_t, int32_t> pointer_to_remote_pixel(const ImRect& rect, uint32_t width, uint32_t height, ImVec2 point);
// The largest rectangle of aspect W:H centred in `area` (the whole area when either is 0).
ImRect fit_picture_rect(const ImRect& area, uint32_t width, uint32_t height);
// A picked region (fractions of the picture) on a `sw` × `sh` host screen.
CaptureRegion region_to_capture(const RegionFraction& f, uint32_t sw, uint32_t sh);
// Local pixel (px, py) of a W × H picture to host-screen coordinates on a CW × CH screen.
std::pair<int32_t, int32_t> picture_to_host(int32_t px, int32_t py, uint32_t w, uint32_t h, uint32_t cw, uint32_t ch);
// Wheel lines for a scroll of `dy` points (40 points a line), 0 when |dy| ≤ 0.5.
int32_t wheel_lines(float dy);
// "观看" followed by the granted rights in display order, joined by "、".
std::string rights_line(const HostPermissions& rights);
// A host that leaves the pings (one a second) unanswered this long has a dead link or has
// stopped: its last round trip is no longer true and the picture is stalled.
inline constexpr int64_t kLinkUnansweredMs = 4000;
inline constexpr std::string_view kRttUnanswered = "无响应";
// The notice over a stalled picture; {} is the whole seconds without an answer.
inline constexpr std::string_view kPictureStalled = "连接无响应，画面已停滞 {} 秒";

// The round-trip label: "<1 ms", "待测" or "{} ms"; "无响应" once the host has left the pings
// unanswered for kLinkUnansweredMs.
std::string rtt_text(int32_t rtt_ms, int64_t unanswered_ms = 0);
// The held host buttons as text ("左+右"), empty when none.
std::string held_buttons_text(uint8_t bits);

// The cursor picture with inverting pixels resolved against the last decoded picture.
struct CursorPixels {
  Bytes rgba;
  bool inverting = false;
};
CursorPixels build_cursor_pixels(const RemoteCursorShape& shape, int64_t x, int64_t y, uint32_t cw, uint32_t ch,
                                 const Bytes& picture, uint32_t pw, uint32_t ph);
// The same, reading the picture's pixels through `pixel_at(col, row, rgb)` (false: none there).
CursorPixels build_cursor_pixels(const RemoteCursorShape& shape, int64_t x, int64_t y, uint32_t cw, uint32_t ch,
                                 uint32_t pw, uint32_t ph,
                                 const std::function<bool(uint32_t col, uint32_t row, uint8_t* rgb)>& pixel_at);

void session_view(const UiState& ui, ViewState& vs, SessionPort& port);
void secondary_screen_picker(const ImRect& picture, ViewState& vs, ImU32 accent);

}  // namespace jx
