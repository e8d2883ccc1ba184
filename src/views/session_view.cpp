/*
 * Draws the page of a running session and turns local pointer, key and wheel input into events for
 * the other side. Each frame, session_view lays out the tools bar, the optional drawer and the
 * picture area, then shows the picture, the host-side notice or a waiting spinner. Input is
 * forwarded only while the picture is shown and nothing else claims it; in any other frame the
 * held buttons and keys are released. Pointer positions go from screen to texture pixels, and for
 * the overlay cursor on to the host's cursor space. Requests from the drawer and the region picker
 * are collected while drawing and emitted near the end of the frame.
 */
#include "views/session_view.h"

#include "base/ui_thread.h"
#include "views/moonlight_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "proto/video_request.h"
#include "views/key_map.h"
#include "views/video_settings_editor.h"
#include "views/widgets.h"

namespace jx {
namespace {

// What the tools drawer asked of the terminal in one frame.
enum class TerminalAction : uint8_t { kNone, kOpen, kClose };

// Casting a double that does not fit the integer is undefined, so NaN becomes 0 and values beyond
// either end stick to that end.
int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// The negated comparison sends NaN to 0 together with zero and negative values. The rest rounds to
// nearest, so 479.5 gives 480, and large values stop at the 32-bit maximum.
uint32_t round_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(std::llround(v));
}

// The base is the hash seed, so the same name yields different ids for different sessions or
// parents.
ImGuiID with_id(ImGuiID base, const char* name) { return ImHashStr(name, 0, base); }

void send_mouse(SessionPort& port, int32_t x, int32_t y, MouseAction::Value action) {
  if (!port.send_input) return;
  InputMouse mouse;
  mouse.x = x;
  mouse.y = y;
  mouse.action.value = std::move(action);
  InputEvent event;
  event.kind.value = mouse;
  (void)port.send_input(std::move(event));  // a closed channel drops the event
}

void send_keys(SessionPort& port, const std::vector<InputKind::Key>& keys) {
  for (const InputKind::Key& key : keys) {
    if (port.send_input) (void)port.send_input(InputEvent{InputKind{key}});  // a closed channel drops it
  }
}

// Sends an Up for each held button in press order, at the last position sent, because the pointer
// may by now be off the picture or unknown. Clearing the list makes it harmless to call in every
// frame without forwarding: the second call finds nothing to send.
void release_all(SessionPort& port, PointerState& state) {
  for (uint32_t b : state.held) {
    send_mouse(port, state.last_x, state.last_y, MouseAction::Up{static_cast<MouseButton>(b)});
  }
  state.held.clear();
}

bool inside(const ImRect& r, ImVec2 p) { return p.x >= r.Min.x && p.x <= r.Max.x && p.y >= r.Min.y && p.y <= r.Max.y; }

std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Draws the host's cursor at x, y of its cursor space, scaled onto the picture. Each slot keeps
// its own uploaded texture, and an upload happens only when the cached one no longer fits.
void draw_remote_cursor(SessionPort& port, SessionPageState& page, ImDrawList* dl, const ImRect& picture,
                        const RemoteFrame& frame, int64_t x, int64_t y, ImGuiID slot) {
  const RemoteCursor& c = frame.cursor;
  if (!c.shape || !port.upload_cursor || c.space_width == 0 || c.space_height == 0) return;
  CursorCache& cache = page.cursors[slot];
  const RemoteCursorShape& shape = *c.shape;
  // A plain shape looks the same everywhere, so the shape's address is enough to reuse it. An
  // inverting one has the picture beneath mixed into its pixels and must be rebuilt when it moves
  // or the cursor's changed_at differs.
  bool reuse = cache.texture && cache.shape == c.shape.get() &&
               (!cache.inverting || (cache.version == c.changed_at && cache.x == x && cache.y == y));
  if (!reuse) {
    CursorPixels pixels =
        frame.planar()
            ? build_cursor_pixels(shape, x, y, c.space_width, c.space_height, frame.width, frame.height,
                                  [&](uint32_t col, uint32_t row, uint8_t* rgb) {
                                    return port.planar_pixel && port.planar_pixel(frame, col, row, rgb);
                                  })
            : build_cursor_pixels(shape, x, y, c.space_width, c.space_height, frame.pixels, frame.width,
                                  frame.height);
    cache.texture = port.upload_cursor("session-cursor", pixels.rgba, shape.width, shape.height, cache.texture);
    cache.inverting = pixels.inverting;
    cache.version = c.changed_at;
    cache.x = x;
    cache.y = y;
    cache.shape = c.shape.get();
    // Holding the shape keeps its memory from being freed and reused, so an equal address in the
    // reuse test really means the same shape.
    cache.keep = c.shape;
  }
  if (!cache.texture) return;
  // Example: a cursor space 1920 wide on a picture drawn 960 wide gives sx 0.5, so x 100 with
  // hotspot 4 starts 48 to the right of the picture's left edge.
  float sx = picture.GetWidth() / static_cast<float>(c.space_width);
  float sy = picture.GetHeight() / static_cast<float>(c.space_height);
  ImVec2 min(picture.Min.x + static_cast<float>(x - shape.hotspot_x) * sx,
             picture.Min.y + static_cast<float>(y - shape.hotspot_y) * sy);
  ImVec2 max(min.x + shape.width * sx, min.y + shape.height * sy);
  // A cursor near the edge would otherwise spill over the tools bar, the drawer or the dark
  // margins.
  dl->PushClipRect(picture.Min, picture.Max, true);
  dl->AddImage(cache.texture, min, max);
  dl->PopClipRect();
}

void draw_session_cursors(SessionPort& port, SessionPageState& page, ImDrawList* dl, const ImRect& picture,
                          ImGuiID base,
                          std::optional<ImVec2> local_pointer) {
  if (!port.shared) return;
  port.shared->frame.with([&](const RemoteFrame& frame) {
    const RemoteCursor& c = frame.cursor;
    // Nothing is drawn before the first cursor report, nor while the shown texture is older than
    // the cursor's change, so the cursor does not run ahead of the picture.
    if (c.seq == 0 || port.texture_serial < c.changed_at) return;
    // This comes before the visibility test, so the local arrow is hidden over the picture even
    // when the host shows no cursor of its own.
    if (local_pointer) ImGui::SetMouseCursor(ImGuiMouseCursor_None);
    if (!c.visible) return;
    std::string held = held_buttons_text(c.buttons);
    if (!held.empty()) paint_text(dl, picture.Max.x - 4, picture.Min.y + 4, kAlignRightTop, held, 13, IM_COL32_WHITE);
    ImGuiID cursor_id = with_id(base, "cursor");
    draw_remote_cursor(port, page, dl, picture, frame, c.x, c.y, with_id(cursor_id, "remote"));
    // A second cursor follows the local pointer, so the user sees the movement before the host
    // reports it. It is left out when both land on the same host pixel.
    if (local_pointer && port.texture_width && port.texture_height) {
      auto [px, py] = pointer_to_remote_pixel(picture, port.texture_width, port.texture_height, *local_pointer);
      auto [cx, cy] =
          picture_to_host(px, py, port.texture_width, port.texture_height, c.space_width, c.space_height);
      if (static_cast<int64_t>(cx) != c.x || static_cast<int64_t>(cy) != c.y) {
        // The separate slot matters for inverting shapes: with one shared entry the two positions
        // would replace each other's texture in every frame.
        draw_remote_cursor(port, page, dl, picture, frame, cx, cy, with_id(cursor_id, "local"));
      }
    }
  });
}

void send_kinds(SessionPort& port, std::vector<InputKind> kinds) {
  for (InputKind& kind : kinds) {
    if (port.send_input) (void)port.send_input(InputEvent{std::move(kind)});  // a closed channel drops it
  }
}

// Forwards this frame's pointer, key and text input over the picture; `keyboard` is the frame's
// key and character reports in order.
std::optional<ImVec2> forward_input(SessionPort& port, const ImRect& picture, ImGuiID base, PointerState& state,
                                    std::span<const KeyboardEvent> keyboard) {
  // Returns the pointer position while it is over the picture, which the caller uses to hide the
  // system cursor and draw the local one. The texture must be at least one pixel each way, as the
  // mapping requires.
  ImGuiIO& io = ImGui::GetIO();
  uint32_t w = port.texture_width;
  uint32_t h = port.texture_height;
  ImGui::SetCursorScreenPos(picture.Min);
  // The invisible button makes the picture an ImGui item, which becomes active on a press and
  // stays so during a drag beyond its edges.
  ImGui::InvisibleButton("stage", picture.GetSize(),
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                             ImGuiButtonFlags_MouseButtonMiddle);
  ImGuiID stage_id = ImGui::GetItemID();
  note_last_item("stage");
  (void)base;
  bool valid = ImGui::IsMousePosValid();
  ImVec2 mp = io.MousePos;
  bool over = valid && inside(picture, mp) && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  ImGuiID active = ImGui::GetActiveID();
  // Text goes to the host only when no other widget is active, so typing in a drawer field while
  // the pointer rests on the picture stays local.
  bool text_allowed = over && (active == 0 || active == stage_id);
  // Without a known pointer position no release could be placed, so the held buttons are let go
  // now. Resetting last_local makes the next valid position count as a move.
  if (!valid) {
    state.last_local.reset();
    release_all(port, state);
  } else {
    auto [x, y] = pointer_to_remote_pixel(picture, w, h, mp);
    bool moved = !state.last_local || state.last_local->x != mp.x || state.last_local->y != mp.y;
    state.last_local = mp;
    // Outside the picture a move is sent only while a button is held, so a drag continues along
    // the edge: the mapping clamps the position into the picture.
    if (moved && (inside(picture, mp) || !state.held.empty())) {
      state.last_x = x;
      state.last_y = y;
      send_mouse(port, x, y, MouseAction::Move{});
    }
    // Presses are handled before releases, so a click that starts and ends within one frame still
    // sends Down and then Up.
    for (uint32_t b = 0; b < 3; ++b) {
      bool held = std::find(state.held.begin(), state.held.end(), b) != state.held.end();
      if (io.MouseClicked[b] && inside(picture, mp) && !held) {
        state.held.push_back(b);
        state.last_x = x;
        state.last_y = y;
        send_mouse(port, x, y, MouseAction::Down{static_cast<MouseButton>(b)});
      }
    }
    for (uint32_t b = 0; b < 3; ++b) {
      auto it = std::find(state.held.begin(), state.held.end(), b);
      // Only a button recorded as held is released, so letting go of a press that began elsewhere
      // sends nothing.
      if (io.MouseReleased[b] && it != state.held.end()) {
        state.held.erase(it);
        state.last_x = x;
        state.last_y = y;
        send_mouse(port, x, y, MouseAction::Up{static_cast<MouseButton>(b)});
      }
    }
  }
  send_kinds(port, state.keys.forward(keyboard, text_allowed));
  // One wheel notch arrives as 1.0 and becomes 40, which wheel_lines counts as one line.
  int32_t lines = wheel_lines(io.MouseWheel * 40.0f);
  if (over && lines != 0) {
    auto [x, y] = pointer_to_remote_pixel(picture, w, h, mp);
    send_mouse(port, x, y, MouseAction::Wheel{lines});
  }
  if (over) return mp;
  return std::nullopt;
}

// The tools bar; returns the disconnect action.
bool session_tools_bar(const UiState& ui, const SessionInfo& info, const Palette& p, bool* drawer_open,
                       const SessionPort& port, bool approval_wait, bool* main_pages) {
  // The click is only reported back; session_view emits the disconnect after the rest of the page
  // is drawn.
  bool disconnect = false;
  ImGui::PushStyleColor(ImGuiCol_Text, p.danger);
  if (noted_button("断开连接")) disconnect = true;
  ImGui::PopStyleColor();
  ImGui::SameLine(0, 8);
  if (noted_button(*drawer_open ? "收起工具" : "会话工具")) *drawer_open = !*drawer_open;
  ImGui::SameLine(0, 8);
  // The main pages in front of the session (file sending, forwards, settings) until "返回会话".
  if (noted_button("主界面")) *main_pages = true;
  ImGui::SameLine(0, 8);
  sized_text(port.role == SessionPort::Role::kHost ? "共享本机" : "远程桌面", 13, p.text);
  ImGui::SameLine(0, 8);
  {
    float avail = std::max(1.0f, ImGui::GetContentRegionAvail().x);
    ImVec2 pos = ImGui::GetCursorScreenPos();
    // The LAN requester's id is shown in its display form; other ids appear unchanged.
    const std::string peer = is_lan_requester(info.peer_id) ? requester_display_id(info.peer_id) : info.peer_id;
    ImVec2 ts = text_size(peer, 12.5f);
    // The placeholder takes no more than the free width and the text is painted over it under a
    // clip. Painting adds no ImGui item, so the hover test below still refers to the placeholder,
    // and the tooltip appears only when the text was cut.
    ImGui::Dummy(ImVec2(std::min(avail, ts.x), ts.y));
    ImGui::GetWindowDrawList()->PushClipRect(pos, ImVec2(pos.x + avail, pos.y + ts.y), true);
    paint_text(ImGui::GetWindowDrawList(), pos.x, pos.y, kAlignLeftTop, peer, 12.5f, p.text_secondary);
    ImGui::GetWindowDrawList()->PopClipRect();
    if (ImGui::IsItemHovered() && ts.x > avail) ImGui::SetTooltip("%s", peer.c_str());
  }
  if (port.role == SessionPort::Role::kViewer) {
    const VideoRequest& v = ui.connection.video_settings;
    sized_text("目标 " + max_edge_label(v) + " · " + mbps_text(v.bitrate_kbps) + " Mbps", 12, p.text_secondary);
    ImGui::SameLine(0, 8);
    sized_text(std::to_string(v.fps) + " fps", 12, p.text_secondary);
    ImGui::SameLine(0, 8);
    ImGui::TextDisabled("|");
    ImGui::SameLine(0, 8);
    // The requested size and rate are listed above in either case; the measured values make sense
    // only once a picture is shown.
    if (info.picture_shown) {
      sized_text("实际 " + std::to_string(port.picture_width) + " × " + std::to_string(port.picture_height) + " · " +
                     fmt("%.2f", port.receive_kbps / 1000.0) + " Mbps",
                 12, p.text_secondary);
      ImGui::SameLine(0, 8);
      sized_text(fmt("%.1f", info.fps) + " 次更新/秒", 12, p.text_secondary);
    } else {
      sized_text(approval_wait ? "等待对方批准或开始共享" : "等待首帧", 11, p.text_tertiary);
    }
  }
  return disconnect;
}

std::string session_stats_lines(const SessionPort& port, const RemoteFrame& frame) {
  std::string out;
  // The texture can be smaller than the received picture, and this line appears only when the two
  // sizes differ.
  if (port.texture_width != port.picture_width || port.texture_height != port.picture_height) {
    out += "本机显示纹理  " + std::to_string(port.texture_width) + " × " + std::to_string(port.texture_height) +
           "（显卡上限）\n";
  }
  out += "累计接收  " + fmt("%.2f", port.bytes_received / 1048576.0) + " MiB\n";
  out += "累计发送  " + fmt("%.2f", port.bytes_sent / 1048576.0) + " MiB\n";
  out += "解码更新  " + std::to_string(frame.frames_received) + " 次 · 关键帧 " + std::to_string(frame.key_frames) + "\n";
  // Times are in milliseconds. A picture that arrived after now_ms was taken would give a negative
  // age, so it counts as 0; 2500 ms is shown as 2.5.
  double ago = std::max<int64_t>(0, port.now_ms - frame.last_picture_at) / 1000.0;
  out += "上次画面更新  " + fmt("%.1f", ago) + " 秒前";
  return out;
}

// The drawer; writes the full-picture request and the terminal action.
void connection_info_panel(const UiState& ui, ViewState& vs, const SessionInfo& info, const Palette& p, SessionPort& port,
                           bool approval_wait, bool* full_picture, TerminalAction* terminal) {
  sized_text("连接信息", 13, p.text);
  sized_text_wrapped(info.peer_name + " · " + info.route_label, 12, p.text_secondary);
  sized_text("数据通道已加密", 11, p.text_tertiary);
  // What follows, from permissions and statistics to picture settings and the terminal, concerns
  // the viewer only.
  if (port.role != SessionPort::Role::kViewer) return;
  ImGui::Separator();
  if (!port.permissions) {
    sized_text_wrapped("对端尚未通告权限，旧版主机无逐项授权状态", 11, p.text_tertiary);
  } else {
    sized_text_wrapped("对端授权  " + rights_line(*port.permissions), 12, p.text_secondary);
  }
  ImGui::Separator();
  sized_text("实时统计", 13, p.text);
  std::optional<RemoteFrame> frame;
  if (port.shared) {
    // Copies just the five small fields needed below, so the pixels are not duplicated in every
    // frame and the drawing happens outside the callback.
    frame = port.shared->frame.with([](const RemoteFrame& f) {
      RemoteFrame copy;
      copy.width = f.width;
      copy.height = f.height;
      copy.frames_received = f.frames_received;
      copy.key_frames = f.key_frames;
      copy.last_picture_at = f.last_picture_at;
      return copy;
    });
  }
  if (frame && frame->frames_received > 0) {
    sized_text("接收画面  " + std::to_string(frame->width) + " × " + std::to_string(frame->height), 12, p.text_secondary);
    sized_text("画面更新  " + fmt("%.1f", info.fps) + " 次/秒", 12, p.text_secondary);
    sized_text("视频接收  " + fmt("%.2f", port.receive_kbps / 1000.0) + " Mbps", 12, p.text_secondary);
    if (ImGui::CollapsingHeader("诊断详情")) {
      sized_text_wrapped(session_stats_lines(port, *frame), 11.5f, p.text_tertiary);
      request_repaint(vs, 100);  // the age of the last picture counts in tenths of a second
    }
  } else {
    sized_text(approval_wait ? "请让对方在澄岚中批准连接" : "正在等待首帧", 12, p.text_secondary);
  }
  sized_text("往返延迟  " + rtt_text(port.rtt_ms, port.unanswered_ms), 12,
             port.unanswered_ms >= kLinkUnansweredMs ? p.warning : p.text_secondary);
  ImGui::Separator();
  if (MoonlightRowRequest clicked = moonlight_session_section(vs, ui.node_profiles, ui.services.game_stream.session_job_running);
      clicked != MoonlightRowRequest::kNone) {
    emit(vs, action::GameStream{clicked == MoonlightRowRequest::kPair ? action::GameStreamCommand::kSessionPair
                                                                     : action::GameStreamCommand::kSessionStream,
                                {}, {}, {}, {}, 0});
  }
  ImGui::Separator();
  edit_video_settings(ui, vs);
  ImGui::Separator();
  if (noted_button("刷新画面")) *full_picture = true;
  const char* region_label = vs.region_pick_active ? "取消框选" : (vs.capture_region.enabled ? "恢复整屏" : "框选副屏");
  ImGui::BeginDisabled(!info.picture_shown);
  if (noted_button(region_label)) {
    // A result with x of -1 stands for the whole screen. It shares the path of a picked region,
    // and session_view takes it up later in the same frame.
    if (vs.capture_region.enabled) {
      vs.region_pick_result = RegionFraction{-1, 0, 0, 0};
    } else {
      vs.region_pick_active = !vs.region_pick_active;
    }
    // A drag left over from an earlier pick must not continue when picking is switched on again.
    vs.region_pick_drag.dragging = false;
  }
  ImGui::EndDisabled();
  // Only noted here and applied by apply_terminal_action after the page is drawn; an active
  // terminal turns the button into a close request.
  if (noted_button("远程终端")) *terminal = ui.terminal_active ? TerminalAction::kClose : TerminalAction::kOpen;
}

// Closing ends the bridge and hides the window. Opening goes through the cases in order: the role
// must be viewer, an existing bridge is merely shown again, and a new one needs permissions that
// have arrived and include the terminal. Each refusal gives its own toast.
void apply_terminal_action(ViewState& vs, const SessionPort& port, TerminalAction action) {
  if (action == TerminalAction::kClose) {
    emit(vs, action::CloseTerminal{});
    emit(vs, action::ShowTerminal{false});
    return;
  }
  if (action != TerminalAction::kOpen) return;
  if (port.role != SessionPort::Role::kViewer) {
    emit_toast(vs, "要连上对方才能打开终端");
  } else if (port.terminal_bridge_exists) {
    emit(vs, action::ShowTerminal{true});
  } else if (!port.permissions) {
    emit_toast(vs, "对端尚未通告权限，旧版主机需升级后使用加密终端");
  } else if (!port.permissions->terminal) {
    emit_toast(vs, "对端未授予终端权限");
  } else {
    emit(vs, action::OpenTerminal{});
  }
}

void terminal_window(const UiState& ui, ViewState& vs, const Palette& p) {
  ImGuiIO& io = ImGui::GetIO();
  // This runs in every frame with an active terminal, so the popup is opened only if it is not
  // open yet.
  if (!ImGui::IsPopupOpen("session-terminal")) ImGui::OpenPopup("session-terminal");
  // The content is at most 420 wide and the 16 of padding on each side is added below: a display
  // 1000 wide gives a window of 452, one 400 wide gives 352 + 32 = 384.
  float width = std::clamp(io.DisplaySize.x - 48, 1.0f, 420.0f);
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(width + 32, 0), ImVec2(width + 32, FLT_MAX));
  bool hide = false;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 16));
  const bool shown = ImGui::BeginPopupModal("session-terminal", nullptr,
                                            ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                                ImGuiWindowFlags_AlwaysAutoResize);
  // Popped before the result is tested, because the push must be undone even when the modal is not
  // shown.
  ImGui::PopStyleVar();
  if (shown) {
    sized_text("远程终端", 17, p.text);
    sized_text_wrapped(ui.connection.terminal_status.empty() ? std::string("正在准备终端…") : ui.connection.terminal_status, 12, p.text_secondary);
    ImGui::Dummy(ImVec2(1, 8));
    // Port 0 means there is no local port to connect to yet, so the command is left out and the
    // open button is greyed.
    if (ui.connection.terminal_port != 0) {
      std::string command = "telnet 127.0.0.1 " + std::to_string(ui.connection.terminal_port);
      sized_text(command, 12.5f, p.text, mono_font());
      ImGui::SameLine(0, 8);
      if (noted_button("复制命令")) ImGui::SetClipboardText(command.c_str());
    }
    ImGui::BeginDisabled(ui.connection.terminal_port == 0);
    if (noted_button("打开终端窗口")) emit(vs, action::OpenLocalTerminal{});
    ImGui::EndDisabled();
    ImGui::SameLine(0, 8);
    if (noted_button("收起")) hide = true;
    ImGui::SameLine(0, 8);
    ImGui::PushStyleColor(ImGuiCol_Text, p.danger);
    if (noted_button("结束终端")) emit(vs, action::CloseTerminal{});
    ImGui::PopStyleColor();
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) hide = true;
    // A modal does not close by itself on a click outside, so that case is handled here. The hover
    // flags count child windows and a pressed widget as inside.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
        !ImGui::IsWindowHovered(ImGuiHoveredFlags_RootAndChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
      hide = true;
    }
    // CloseCurrentPopup acts on the popup being built, so it has to come before EndPopup.
    if (hide) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  if (hide) emit(vs, action::ShowTerminal{false});  // the bridge keeps running
}

}  // namespace

// Maps a screen point to the texture pixel under it, clamping points outside to the nearest edge
// pixel. On a rectangle from 0 to 960 with 1920 pixels, 480.3 gives 960, and the right edge itself
// computes 1920 and is clamped to 1919. Width and height must be at least 1, or the clamp's upper
// bound would lie below its lower one.
std::pair<int32_t, int32_t> pointer_to_remote_pixel(const ImRect& rect, uint32_t width, uint32_t height, ImVec2 point) {
  auto axis = [](double pos, double lo, double hi, uint32_t n) {
    double v = std::floor(n * (pos - lo) / (hi - lo));
    // A rectangle without extent divides 0 by 0 when the point lies on it, and clamping would not
    // remove the NaN.
    if (std::isnan(v)) return 0;
    v = std::clamp(v, 0.0, static_cast<double>(n) - 1);
    return saturate_i32(v);
  };
  return {axis(point.x, rect.Min.x, rect.Max.x, width), axis(point.y, rect.Min.y, rect.Max.y, height)};
}

// Uses the smaller of the two scales, so the whole picture fits and keeps its proportions,
// centred. A 1920 × 1080 picture in a 1000 × 800 area becomes 1000 × 562.5 with 118.75 free above
// and below. A size of 0 returns the area unchanged and avoids dividing by it.
ImRect fit_picture_rect(const ImRect& area, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return area;
  float s = std::min(area.GetWidth() / static_cast<float>(width), area.GetHeight() / static_cast<float>(height));
  float w = width * s;
  float h = height * s;
  ImVec2 c = area.GetCenter();
  return ImRect(c.x - w / 2, c.y - h / 2, c.x + w / 2, c.y + h / 2);
}

// Turns fractions of the picture into host screen pixels: x 0.25 on a screen 1920 wide gives 480.
// The size is kept within 160 × 120 and 7680 × 4320, so a width fraction of 0.05, which is 96
// pixels, is raised to 160.
CaptureRegion region_to_capture(const RegionFraction& f, uint32_t sw, uint32_t sh) {
  CaptureRegion r;
  r.enabled = true;
  r.x = round_u32(static_cast<double>(f.x) * sw);
  r.y = round_u32(static_cast<double>(f.y) * sh);
  r.width = std::clamp<uint32_t>(round_u32(static_cast<double>(f.width) * sw), 160, 7680);
  r.height = std::clamp<uint32_t>(round_u32(static_cast<double>(f.height) * sh), 120, 4320);
  return r;
}

// Scales so that the first and last pixels of both ranges coincide, rounding to nearest. From 1280
// to 1920 wide, 0 stays 0, 1279 gives 1919, and 640 gives 960 (640 × 1919 / 1279 is about 960.25).
// The product is formed in 64 bits, where these ranges cannot overflow.
std::pair<int32_t, int32_t> picture_to_host(int32_t px, int32_t py, uint32_t w, uint32_t h, uint32_t cw, uint32_t ch) {
  auto axis = [](int32_t p, uint32_t n, uint32_t c) -> int32_t {
    // A range of one pixel has no last pixel distinct from the first, and n - 1 would be a zero
    // divisor.
    if (n < 2) return 0;
    int64_t v = std::clamp<int64_t>(p, 0, static_cast<int64_t>(n) - 1);
    int64_t span = c == 0 ? 0 : static_cast<int64_t>(c) - 1;
    int64_t r = (v * span + (static_cast<int64_t>(n) - 1) / 2) / (static_cast<int64_t>(n) - 1);
    return static_cast<int32_t>(std::min<int64_t>(r, std::numeric_limits<int32_t>::max()));
  };
  return {axis(px, w, cw), axis(py, h, ch)};
}

// Rounds away from zero in steps of 40, so a small scroll still moves one line: 10 gives 1, 40
// gives 1, 41 gives 2 and -60 gives -2. Values up to 0.5 either way, and NaN through the negated
// test, give 0.
int32_t wheel_lines(float dy) {
  if (!(std::fabs(dy) > 0.5f)) return 0;
  double n = std::ceil(std::fabs(static_cast<double>(dy)) / 40.0);
  // The limit is applied before the cast, since a larger value would not fit the integer.
  n = std::min(n, 2147483647.0);
  return dy < 0 ? -static_cast<int32_t>(n) : static_cast<int32_t>(n);
}

// Viewing is listed without a flag of its own; granted rights follow in fixed order, so input and
// files alone give "观看、键鼠、文件".
std::string rights_line(const HostPermissions& r) {
  std::string out = "观看";
  const std::pair<bool, const char*> order[] = {{r.input, "键鼠"},   {r.clipboard, "剪贴板"},      {r.files, "文件"},
                                                {r.terminal, "终端"}, {r.port_forward, "端口转发"}, {r.sunshine_stream, "Sunshine 串流"}};
  for (const auto& [granted, text] : order) {
    if (granted) out.append("、").append(text);
  }
  return out;
}

std::string rtt_text(int32_t rtt_ms, int64_t unanswered_ms) {
  // A silent link comes first, because the last measured time says nothing about a host that no
  // longer answers. Below that, 0 is a real measurement under one millisecond, while a negative
  // value means none has been made.
  if (unanswered_ms >= kLinkUnansweredMs) return std::string(kRttUnanswered);
  if (rtt_ms == 0) return "<1 ms";
  if (rtt_ms < 0) return "待测";
  return std::to_string(rtt_ms) + " ms";
}

// Bits 0, 1 and 2 are left, middle and right, so 5 gives "左+右". This is not ImGui's numbering,
// where index 1 is the right button.
std::string held_buttons_text(uint8_t bits) {
  std::string out;
  const char* names[3] = {"左", "中", "右"};
  for (int i = 0; i < 3; ++i) {
    if (bits & (1 << i)) {
      if (!out.empty()) out += "+";
      out += names[i];
    }
  }
  return out;
}

// Serves frames stored as packed pixels of four bytes, handing the other overload a reader for
// them.
CursorPixels build_cursor_pixels(const RemoteCursorShape& shape, int64_t x, int64_t y, uint32_t cw, uint32_t ch,
                                 const Bytes& picture, uint32_t pw, uint32_t ph) {
  return build_cursor_pixels(shape, x, y, cw, ch, pw, ph, [&](uint32_t col, uint32_t row, uint8_t* rgb) {
    // Widened before multiplying so the offset of a large picture does not wrap in 32 bits. The
    // test below wants the whole pixel inside the buffer; a buffer that is too short counts as
    // having no pixel there.
    const uint64_t at = (uint64_t{row} * pw + col) * 4;
    if (at + 3 >= picture.size()) return false;
    std::copy_n(&picture[at], 3, rgb);
    return true;
  });
}

// Resolves the cursor's inverting pixels, marked by alpha 0 with a colour that is not black, by
// XOR with the picture beneath. White over a channel value of 200 becomes 255 ^ 200 = 55, drawn
// opaque. Other pixels are copied as they are. The caller must rebuild the result when the cursor
// or the picture under it changes, which the inverting flag tells it.
CursorPixels build_cursor_pixels(const RemoteCursorShape& shape, int64_t x, int64_t y, uint32_t cw, uint32_t ch,
                                 uint32_t pw, uint32_t ph,
                                 const std::function<bool(uint32_t col, uint32_t row, uint8_t* rgb)>& pixel_at) {
  CursorPixels out;
  out.rgba = shape.rgba;
  const size_t n = static_cast<size_t>(shape.width) * shape.height;
  // A shape with fewer bytes than its size calls for is padded with transparent pixels, so the
  // loop stays inside the buffer.
  if (out.rgba.size() < n * 4) out.rgba.resize(n * 4, 0);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* px = &out.rgba[i * 4];
    if (px[3] != 0 || (px[0] == 0 && px[1] == 0 && px[2] == 0)) continue;
    // Set before the position is checked, so a cursor whose inverting pixels are all off screen is
    // still rebuilt once it moves back.
    out.inverting = true;
    int64_t c = static_cast<int64_t>(i % shape.width);
    int64_t r = static_cast<int64_t>(i / shape.width);
    int64_t hx = x - shape.hotspot_x + c;
    int64_t hy = y - shape.hotspot_y + r;
    if (hx < 0 || hy < 0 || hx >= cw || hy >= ch || cw == 0 || ch == 0) {
      // The alpha is already 0, so clearing the colour leaves a fully transparent pixel. The same
      // is done below when the picture has no pixel to mix with.
      px[0] = px[1] = px[2] = 0;
      continue;
    }
    // Scales from the cursor space to the picture: hx 960 of 1920 on a picture 1280 wide reads
    // column 640.
    uint64_t col = static_cast<uint64_t>(pw) * static_cast<uint64_t>(hx) / cw;
    uint64_t row = static_cast<uint64_t>(hy) * ph / ch;
    uint8_t under[3];
    if (col >= pw || row >= ph || !pixel_at(static_cast<uint32_t>(col), static_cast<uint32_t>(row), under)) {
      px[0] = px[1] = px[2] = 0;
      continue;
    }
    px[0] ^= under[0];
    px[1] ^= under[1];
    px[2] ^= under[2];
    // The mixed colour is final, so it must cover the picture instead of blending with it once
    // more.
    px[3] = 255;
  }
  return out;
}

// Lets the user drag a rectangle over the picture. The drag is kept in view state as fractions
// from 0 to 1, so it does not depend on the size the picture is drawn at. A finished selection
// goes into region_pick_result, which session_view consumes in the same frame.
void secondary_screen_picker(const ImRect& P, ViewState& vs, ImU32 accent) {
  JX_ASSERT_UI_THREAD();
  ImGuiIO& io = ImGui::GetIO();
  ImGui::SetCursorScreenPos(P.Min);
  ImGui::InvisibleButton("sec-pick", ImVec2(std::max(1.0f, P.GetWidth()), std::max(1.0f, P.GetHeight())));
  note_last_item("sec-pick");
  RegionDrag& d = vs.region_pick_drag;
  auto frac = [&](ImVec2 m) {
    return ImVec2(std::clamp((m.x - P.Min.x) / P.GetWidth(), 0.0f, 1.0f),
                  std::clamp((m.y - P.Min.y) / P.GetHeight(), 0.0f, 1.0f));
  };
  bool known = ImGui::IsMousePosValid();
  if (ImGui::IsItemActivated() && known) {
    ImVec2 f = frac(io.MousePos);
    // Start and current corner begin at the same point, so a click without movement measures 0 and
    // cancels on release.
    d = RegionDrag{true, f.x, f.y, f.x, f.y};
  } else if (d.dragging && known && ImGui::IsItemActive()) {
    ImVec2 f = frac(io.MousePos);
    d.current_x = f.x;
    d.current_y = f.y;
  }
  if (ImGui::IsItemDeactivated()) {
    bool was = d.dragging;
    d.dragging = false;
    float dx = d.current_x - d.start_x;
    float dy = d.current_y - d.start_y;
    // Both sides must exceed 3 percent of the picture; a click or a thin sliver ends picking
    // without a result.
    if (was && std::fabs(dx) > 0.03f && std::fabs(dy) > 0.03f) {
      vs.region_pick_result =
          RegionFraction{std::min(d.start_x, d.current_x), std::min(d.start_y, d.current_y), std::fabs(dx), std::fabs(dy)};
    } else {
      vs.region_pick_active = false;
    }
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  std::optional<ImRect> sel;
  if (d.dragging) {
    sel = ImRect(P.Min.x + std::min(d.start_x, d.current_x) * P.GetWidth(),
                 P.Min.y + std::min(d.start_y, d.current_y) * P.GetHeight(),
                 P.Min.x + std::max(d.start_x, d.current_x) * P.GetWidth(),
                 P.Min.y + std::max(d.start_y, d.current_y) * P.GetHeight());
  } else if (vs.region_pick_result && vs.region_pick_result->x >= 0) {
    // In the frame of the release the drag is already over, so the selection is drawn from the
    // result. The test for x excludes the whole-screen marker.
    const RegionFraction& r = *vs.region_pick_result;
    sel = ImRect(P.Min.x + r.x * P.GetWidth(), P.Min.y + r.y * P.GetHeight(), P.Min.x + (r.x + r.width) * P.GetWidth(),
                 P.Min.y + (r.y + r.height) * P.GetHeight());
  }
  const ImU32 veil = IM_COL32(0, 0, 0, 110);
  if (sel) {
    const ImRect& S = *sel;
    // Four strips surround the selection: full width above and below, then only its own height
    // left and right. They do not overlap, so the veil is equally dark everywhere.
    dl->AddRectFilled(P.Min, ImVec2(P.Max.x, S.Min.y), veil);
    dl->AddRectFilled(ImVec2(P.Min.x, S.Max.y), P.Max, veil);
    dl->AddRectFilled(ImVec2(P.Min.x, S.Min.y), ImVec2(S.Min.x, S.Max.y), veil);
    dl->AddRectFilled(ImVec2(S.Max.x, S.Min.y), ImVec2(P.Max.x, S.Max.y), veil);
    dl->AddRect(S.Min, S.Max, accent, 2, 0, 1.5f);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f%% × %.0f%%", S.GetWidth() / P.GetWidth() * 100, S.GetHeight() / P.GetHeight() * 100);
    paint_text(dl, S.Max.x - 4, S.Max.y + 12, kAlignRightTop, buf, 10.5f, accent);
  } else {
    dl->AddRectFilled(P.Min, P.Max, IM_COL32(0, 0, 0, 70));
  }
  float cx = (P.Min.x + P.Max.x) / 2;
  ImVec2 hint(cx - 130, P.Min.y + 14);
  dl->AddRectFilled(hint, ImVec2(hint.x + 260, hint.y + 30), IM_COL32(0, 0, 0, 190), 15);
  paint_text(dl, cx, hint.y + 15, kAlignCentre, "拖动框选要投送到副屏的区域", 11.5f, IM_COL32_WHITE);
}

// Draws one frame of the page and does nothing without session info. The order matters: the
// session's state is renewed before input uses it, the region picker and drawer run before their
// requests are emitted, and a frame that did not forward input ends by releasing what the host
// still holds.
void session_view(const UiState& ui, ViewState& vs, SessionPort& port) {
  JX_ASSERT_UI_THREAD();
  if (!ui.connection.session_info) return;
  const SessionInfo info = *ui.connection.session_info;
  const Palette& p = palette(vs.dark_theme);
  const bool host_view = port.role == SessionPort::Role::kHost;
  const bool viewer = port.role == SessionPort::Role::kViewer;
  // Waiting for approval ends as soon as a picture is shown or permissions arrive, whatever the
  // pending flag says.
  const bool approval_wait = viewer && port.direct_approval_pending && !info.picture_shown && !port.permissions;

  // The page is drawn again when something it shows changes (a picture, the pointer, input, the
  // statistics, a toast): the session's threads and the window ask for those frames. Only what
  // moves by itself asks for frames here: the spinner, the seconds of a stalled link, the age
  // of the last picture.
  ImGuiID base = ImHashData(&info.since_ms, sizeof info.since_ms, ImGui::GetID("session"));
  // The key is derived from the session's since_ms, so the drawer's state is remembered per
  // session and starts closed for a new one.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  ImGuiID drawer_key = with_id(base, "drawer");
  bool drawer_open = storage->GetBool(drawer_key, false);

  // Tools bar.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 bar_min = ImGui::GetCursorScreenPos();
  float full_w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  // The bar's height is known only after its contents are laid out. They go to channel 1 first,
  // the background follows in channel 0, and merging puts the background underneath.
  ImDrawListSplitter split;
  split.Split(dl, 2);
  split.SetCurrentChannel(dl, 1);
  ImGui::SetCursorScreenPos(ImVec2(bar_min.x + 12, bar_min.y + 6));
  ImGui::BeginGroup();
  bool disconnect = session_tools_bar(ui, info, p, &drawer_open, port, approval_wait, &vs.main_pages_in_session);
  ImGui::EndGroup();
  float bar_bottom = ImGui::GetItemRectMax().y + 6;
  split.SetCurrentChannel(dl, 0);
  dl->AddRectFilled(bar_min, ImVec2(bar_min.x + full_w, bar_bottom), vs.dark_theme ? IM_COL32(30, 33, 39, 255) : IM_COL32_WHITE);
  split.Merge(dl);
  storage->SetBool(drawer_key, drawer_open);

  // Remaining rectangle, drawer and picture area.
  ImVec2 rest_min(bar_min.x, bar_bottom);
  ImVec2 avail_end(bar_min.x + full_w, ImGui::GetWindowPos().y + ImGui::GetWindowHeight());
  // Kept at least one unit high, so a window shorter than the bar does not produce an inverted
  // rectangle.
  ImRect R(rest_min, ImVec2(avail_end.x, std::max(avail_end.y, rest_min.y + 1)));
  ImRect area = R;
  std::optional<ImRect> drawer;
  if (drawer_open) {
    // With 740 or more the drawer is a column at the right; below that it is a strip at the
    // bottom, 45 percent of the height but at most 204. A height of 400 gives 180, and 600 gives
    // 204 rather than 270.
    if (R.GetWidth() >= 740) {
      drawer = ImRect(R.Max.x - 228, R.Min.y, R.Max.x, R.Max.y);
      area.Max.x -= 228;
    } else {
      float h = std::min(0.45f * R.GetHeight(), 204.0f);
      drawer = ImRect(R.Min.x, R.Max.y - h, R.Max.x, R.Max.y);
      area.Max.y -= h;
    }
  }
  bool full_picture = false;
  TerminalAction terminal = TerminalAction::kNone;
  if (drawer) {
    dl->AddRectFilled(drawer->Min, drawer->Max, vs.dark_theme ? IM_COL32(19, 21, 25, 255) : IM_COL32(250, 251, 252, 255));
    ImGui::SetCursorScreenPos(ImVec2(drawer->Min.x + 10, drawer->Min.y + 10));
    ImGui::BeginChild("session-drawer", ImVec2(std::max(1.0f, drawer->GetWidth() - 20), std::max(1.0f, drawer->GetHeight() - 20)));
    {
      // Tab belongs to the remote desktop: it must not also walk the toolkit's focus into the
      // drawer's fields (which turns the frame-rate slider into a selected text field).
      ImGui::PushItemFlag(ImGuiItemFlags_NoTabStop, true);
      ToolkitFontSize widget_text(13);
      connection_info_panel(ui, vs, info, p, port, approval_wait, &full_picture, &terminal);
      ImGui::PopItemFlag();
    }
    // EndChild is due whatever BeginChild returned, so the result is not tested.
    ImGui::EndChild();
  }
  dl->AddRectFilled(area.Min, area.Max, IM_COL32(15, 20, 29, 255));
  ImVec2 c = area.GetCenter();

  // A new session starts with fresh pointer, key and cursor state.
  if (vs.session_page.session_id != base) {
    // Buttons held in the previous session are dropped without an Up, so the new session gets no
    // release for a press it never received.
    vs.session_page = SessionPageState{};
    vs.session_page.session_id = base;
  }
  PointerState& pointer = vs.session_page.pointer;
  // A terminal, a connection request, the lock setup or any open popup takes the input for itself,
  // so nothing typed or clicked there reaches the host.
  const bool capture_allowed = !ui.terminal_active && !ui.connect_request && !ui.connection.pending_request &&
                               !vs.lock_setup_open && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
  // Stays false on each path that does not reach forward_input, which is what triggers the
  // releases further down.
  bool forwarded = false;
  if (host_view) {
    if (vs.privacy_mode) {
      const ImU32 red = IM_COL32(229, 72, 77, 255);
      dl->AddRectFilled(area.Min, ImVec2(area.Max.x, area.Min.y + 6), red);
      dl->AddRectFilled(ImVec2(area.Min.x, area.Max.y - 6), area.Max, red);
      dl->AddRectFilled(area.Min, ImVec2(area.Min.x + 6, area.Max.y), red);
      dl->AddRectFilled(ImVec2(area.Max.x - 6, area.Min.y), area.Max, red);
    }
    paint_icon(dl, ImRect(c.x - 17, c.y - 34 - 17, c.x + 17, c.y - 34 + 17), 21, p.accent, 1.6f);
    paint_text(dl, c.x, c.y + 14, kAlignCentre, info.peer_name + " 正在控制这台设备", 15, IM_COL32(255, 255, 255, 230));
    paint_text(dl, c.x, c.y + 42, kAlignCentre, "可随时在工具栏断开连接", 11.5f, IM_COL32(255, 255, 255, 140));
  } else if (viewer && port.texture && info.picture_shown) {
    ImRect picture = fit_picture_rect(area, port.texture_width, port.texture_height);
    dl->AddImage(port.texture, picture.Min, picture.Max);
    std::optional<ImVec2> local;
    // Picking a region and losing window focus stop forwarding too; the size checks meet the
    // preconditions of pointer_to_remote_pixel.
    if (capture_allowed && !vs.region_pick_active && port.texture_width >= 1 && port.texture_height >= 1 &&
        picture.GetWidth() > 0 && picture.GetHeight() > 0 && port.window_focused) {
      ImGui::PushID(static_cast<int>(base));
      local = forward_input(port, picture, base, pointer, vs.keyboard_events);
      ImGui::PopID();
      forwarded = true;
    }
    // Runs without forwarding as well; local is then empty, so only the host's own cursor is drawn
    // and the system cursor stays visible.
    draw_session_cursors(port, vs.session_page, dl, picture, base, local);
    if (capture_allowed && vs.region_pick_active) secondary_screen_picker(picture, vs, p.accent);
  } else {
    loading_spinner(dl, c.x, c.y - 20, 12, p.accent, ImGui::GetTime());
    request_repaint(vs, 16);  // the spinner turns
    paint_text(dl, c.x, c.y + 12, kAlignCentre, approval_wait ? "已建立直连，请让对方批准连接" : "已连接，正在等待首帧", 12.5f,
               IM_COL32_WHITE);
  }
  // A host that stopped answering: what shows is the last picture it sent, dimmed, with the
  // notice counting the seconds; the notice appears on time without other input.
  if (viewer && port.unanswered_ms >= kLinkUnansweredMs) {
    dl->AddRectFilled(area.Min, area.Max, IM_COL32(0, 0, 0, 96));
    const std::string notice = format_text(kPictureStalled, {std::to_string(port.unanswered_ms / 1000)});
    const ImVec2 size = text_size(notice, 12.5f);
    const float top = area.Min.y + 14;
    dl->AddRectFilled(ImVec2(c.x - size.x / 2 - 14, top), ImVec2(c.x + size.x / 2 + 14, top + size.y + 14), p.warning_bg, 8);
    paint_text(dl, c.x, top + (size.y + 14) / 2, kAlignCentre, notice, 12.5f, p.warning);
    // Wakes at the next full second, when the number changes: at 4300 ms unanswered the next frame
    // is due in 700 ms.
    request_repaint(vs, static_cast<int>(1000 - port.unanswered_ms % 1000));
  } else if (viewer) {
    // Asks for a frame at the moment the limit is reached, since a stalled link brings no event
    // that would draw one.
    request_repaint(vs, static_cast<int>(kLinkUnansweredMs - port.unanswered_ms));
  }
  // Without this a button or key pressed before a popup opened or focus was lost would stay down
  // on the host, because its release is never forwarded.
  if (!forwarded) release_all(port, pointer);
  if (!forwarded) send_keys(port, pointer.keys.release_all(vs.keyboard_events));

  // Region result, then the full-picture request.
  if (vs.region_pick_result) {
    RegionFraction r = *vs.region_pick_result;
    // Cleared once read, so the region is emitted once and not again in the next frame; picking
    // ends with it.
    vs.region_pick_result.reset();
    vs.region_pick_active = false;
    if (r.x < 0) {
      // A default CaptureRegion is the request for the whole screen.
      emit(vs, action::SetCaptureRegion{CaptureRegion{}});
    } else if (viewer) {
      emit(vs, action::SetCaptureRegion{region_to_capture(r, port.host_screen_width, port.host_screen_height)});
    }
  }
  if (full_picture) {
    emit(vs, action::RequestFullPicture{});
    emit_toast(vs, "已请求重新发送完整画面");
  }
  apply_terminal_action(vs, port, terminal);
  if (ui.terminal_active) {
    terminal_window(ui, vs, p);
  } else {
    // Closes the popup when the terminal ended by another way than its own window, since
    // terminal_window no longer runs to do it.
    close_stale_modal("session-terminal");
  }
  // The frame update calls disconnect_session and shows "已断开连接".
  if (disconnect) emit(vs, action::Disconnect{});
  ImGui::SetCursorScreenPos(R.Min);
}

}  // namespace jx
