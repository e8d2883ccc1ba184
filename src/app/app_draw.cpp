// The drawing step of the frame update and the view requests it carries out: the central area
// (session page, outgoing page or main pages), the dialogs, the toast. UI thread, inside an
// ImGui frame, under the application lock.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/app.h"
#include "base/clock.h"
#include "connect/picture_upload.h"
#include "connect/viewer_flow.h"
#include "connect/services.h"
#include "connect/teardown.h"
#include "session/remote_terminal_bridge.h"
#include "views/chrome.h"
#include "views/dialogs.h"
#include "views/session_view.h"
#include "views/theme.h"
#include "views/widgets.h"

namespace jx {
namespace {

constexpr ImU32 kToastBackground = IM_COL32(24, 26, 32, 255);
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
constexpr float kSidebarWidth = 208;

void draw_toast(const UiState& ui) {
  if (!ui.toast) return;
  const int64_t age = default_clock().monotonic_ms() - ui.toast->shown_at_ms;
  if (age > kToastLifeMs) return;
  const float opacity = toast_opacity(age);
  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  const ImVec2 size = text_size(ui.toast->text, 12.5f, cjk_font());
  const float centre_y = screen.y - (ui.session_info ? 96.0f : 64.0f);
  const ImVec2 min(screen.x / 2 - size.x / 2 - 16, centre_y - size.y / 2 - 10);
  const ImVec2 max(screen.x / 2 + size.x / 2 + 16, centre_y + size.y / 2 + 10);
  ImDrawList* painter = ImGui::GetForegroundDrawList();
  painter->AddRectFilled(min, max, with_alpha(kToastBackground, static_cast<uint8_t>(232 * opacity)), 8);
  const uint8_t level = static_cast<uint8_t>(255 * opacity);
  paint_text(painter, screen.x / 2, centre_y, kAlignCentre, ui.toast->text, 12.5f,
             IM_COL32(level, level, level, level), cjk_font());
}

// A panel window without inner margin; `filled` paints the window background of the colour set.
bool begin_panel(const char* id, ImVec2 pos, ImVec2 size, bool filled, const Palette& p) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, filled ? ImGui::ColorConvertU32ToFloat4(p.window_bg) : ImVec4(0, 0, 0, 0));
  const bool open = ImGui::Begin(id, nullptr, kPanelFlags);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  return open;
}

ImTextureID to_imgui_texture(TextureId id) { return reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(id)); }

}  // namespace

std::function<ImTextureID(const std::string&, const Bytes&, uint32_t, uint32_t, ImTextureID)> cursor_uploader(
    GuiContext& gui) {
  return [&gui](const std::string& name, const Bytes& rgba, uint32_t w, uint32_t h,
                ImTextureID previous) -> ImTextureID {
    if (w == 0 || h == 0 || rgba.size() / 4 / w < h) return nullptr;
    CapturedFrame picture = texture_picture(rgba, w, h, gui.max_texture_side());
    if (previous != nullptr) {
      gui.replace_texture(static_cast<TextureId>(reinterpret_cast<uintptr_t>(previous)), picture);
      return previous;
    }
    return to_imgui_texture(gui.load_texture(name, picture));
  };
}

SessionPort App::session_port(WindowPort& window, GuiContext& gui) {
  SessionPort port;
  if (net.host()) {
    port.role = SessionPort::Role::kHost;
    return port;
  }
  ViewerSessionSlot* viewer = net.viewer();
  if (viewer == nullptr || !viewer->session) return port;
  port.role = SessionPort::Role::kViewer;
  if (viewer->picture.texture) {
    port.texture = to_imgui_texture(*viewer->picture.texture);
    port.texture_width = viewer->picture.width;
    port.texture_height = viewer->picture.height;
    port.texture_serial = viewer->picture.serial.value_or(0);
  }
  port.picture_width = viewer->picture.width;
  port.picture_height = viewer->picture.height;
  const std::shared_ptr<ViewerShared>& shared = viewer->session->shared();
  port.shared = shared;
  shared->frame.with([&](RemoteFrame& frame) {
    port.host_screen_width = frame.cursor.space_width != 0 ? frame.cursor.space_width : frame.width;
    port.host_screen_height = frame.cursor.space_height != 0 ? frame.cursor.space_height : frame.height;
  });
  port.direct_approval_pending = net.direct_approval_pending;
  port.permissions = viewer->session->peer_permissions();
  port.receive_kbps = shared->stats.kbps.load();
  port.rtt_ms = shared->stats.last_ping_ms.load() == 0 ? -1 : static_cast<int32_t>(shared->stats.rtt_ms.load());
  port.bytes_sent = viewer->session->sender().sent_bytes();
  port.bytes_received = viewer->session->sender().received_bytes();
  port.terminal_bridge_exists = net.terminal_bridge != nullptr;
  ViewerSession* session = viewer->session.get();
  port.send_input = [session](InputEvent event) { return session->send_input(std::move(event)); };
  port.window_focused = window.focused();
  port.upload_cursor = cursor_uploader(gui);
  return port;
}

void App::run_view_requests(WindowPort& window, GuiContext& gui) {
  WindowRequests requests = std::exchange(views.window, {});
  if (requests.minimise) window.minimise();
  if (requests.toggle_maximise) window.toggle_maximise();
  if (requests.start_drag) window.start_drag();
  if (requests.theme_changed) apply_theme_visuals(views.dark_theme);
  // 18. Signal reload from the status chip's refresh button.
  if (std::exchange(views.signal_reload_requested, false)) {
    ui.signal_error_text.clear();
    if (net.signal_hooks.reload_signal_pool_if_changed) net.signal_hooks.reload_signal_pool_if_changed(net, ui, gui);
  }

  if (std::optional<ConnectRequest> action = std::exchange(views.connect_action, std::nullopt)) {
    ui.connect_request = std::move(action);
    ui.host_wait.reset();
    dispatch_connect_request(net, ui);
  }
  if (std::optional<CaptureRegion> region = std::exchange(views.capture_region_request, std::nullopt)) {
    Control::SetCaptureArea command;
    if (region->enabled) command.area = SecondaryArea{region->x, region->y, region->width, region->height};
    send_viewer_command(net, Control{command});
    views.capture_region = *region;
    show_toast(ui, region->enabled ? "副屏已开启：" + std::to_string(region->width) + "×" + std::to_string(region->height)
                                   : std::string("已恢复整屏"));
  }
  if (std::exchange(views.full_picture_requested, false)) send_viewer_command(net, Control{Control::RequestKeyFrame{}});
  if (std::exchange(views.terminal_action, TerminalAction::kNone) == TerminalAction::kOpen) {
    ViewerSessionSlot* viewer = net.viewer();
    const TransportSender* sender = viewer && viewer->session ? &viewer->session->sender() : nullptr;
    std::optional<HostPermissions> rights;
    if (sender != nullptr) rights = viewer->session->peer_permissions();
    TerminalOpenOutcome outcome = open_remote_terminal(sender, rights, net.terminal_bridge);
    if (outcome.action == TerminalOpenOutcome::Action::kToast) {
      show_toast(ui, outcome.toast);
    } else {
      ui.terminal_active = true;
      if (outcome.action == TerminalOpenOutcome::Action::kStarted) {
        ui.terminal_status = "正在等对端起终端…";
        ui.terminal_port = 0;
      }
    }
  }
  if (std::exchange(views.disconnect_requested, false)) {
    disconnect_session(net, ui);
    show_toast(ui, kDisconnectedToast);
  }
}

void App::draw(WindowPort& window, GuiContext& gui) {
  const Palette& p = palette(views.dark_theme);
  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  views.screen_width = screen.x;
  views.window_maximised = window.maximised();
  views.lock_setup_open = false;

  if (ui.session_info) {
    if (begin_panel("central", ImVec2(0, 0), screen, false, p)) {
      title_bar(ui, views);
      SessionPort port = session_port(window, gui);
      session_view(ui, views, port);
    }
    ImGui::End();
  } else if (!ui.connect_stage.none()) {
    if (begin_panel("central", ImVec2(0, 0), screen, true, p)) {
      title_bar(ui, views);
      outgoing_workspace(ui, views, !ui.pending_request && !ui.connect_request && !views.lock_setup_open);
    }
    ImGui::End();
  } else {
    float left = 0;
    if (screen.x >= 800) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(kSidebarWidth, screen.y));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(p.panel_bg));
      if (ImGui::Begin("sidebar", nullptr, kPanelFlags)) side_panel(ui, views);
      ImGui::End();
      ImGui::PopStyleColor();
      ImGui::PopStyleVar();
      left = kSidebarWidth;
    }
    if (begin_panel("central", ImVec2(left, 0), ImVec2(screen.x - left, screen.y), true, p)) {
      main_pages_frame(ui, views);
    }
    ImGui::End();
  }

  // Every frame: the dialog decides itself whether to show, and closes a modal left open when
  // the request went away or another dialog took its place.
  connect_password_window(ui, views);
  if (ui.pending_request) incoming_request_dialog(ui, views);
  draw_toast(ui);
  if (ui.toast) gui.repaint()->request_repaint_after(60);
  // The shortest delay the views asked for in this frame; the window keeps the earliest anyway.
  if (std::optional<int> delay = std::exchange(views.repaint_after_ms, std::nullopt)) {
    gui.repaint()->request_repaint_after(*delay);
  }
}

}  // namespace jx
