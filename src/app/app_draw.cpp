// The drawing step of the frame update and the view requests it carries out: the central area
// (session page, outgoing page or main pages), the dialogs, the toast. UI thread, inside an
// ImGui frame, under the application lock.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <type_traits>
#include <variant>

#include "app/app.h"
#include "app/client_lock.h"
#include "base/clock.h"
#include "base/ui_thread.h"
#include "connect/viewer_flow.h"
#include "connect/shell_actions.h"
#include "connect/teardown.h"
#include "media/colour.h"
#include "session/video_settings.h"
#include "session/remote_terminal_bridge.h"
#include "views/account_panel.h"
#include "views/chrome.h"
#include "views/dialogs.h"
#include "views/session_view.h"
#include "views/theme.h"
#include "views/widgets.h"

namespace jx {
namespace {

constexpr ImU32 kToastBackground = IM_COL32(24, 26, 32, 255);
// `NoBringToFrontOnFocus` keeps a click on a panel from raising it above a dialog window.
// `NoSavedSettings` keeps ImGui from storing positions that are set again in each frame anyway.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
// Also the left edge of the central panel while the sidebar is drawn, so the two windows meet
// without a gap or an overlap.
constexpr float kSidebarWidth = 208;

// Paints straight onto the foreground list, above the windows, so the toast takes no clicks and
// needs no window of its own. An expired toast is skipped here but not removed from `ui`; at an
// age of exactly `kToastLifeMs` it is still painted.
void draw_toast(const UiState& ui, int64_t now_ms) {
  if (!ui.toast) return;
  const int64_t age = now_ms - ui.toast->shown_at_ms;
  if (age > kToastLifeMs) return;
  const float opacity = toast_opacity(age);
  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  // Measured with the same size and font as the painting below, or the box would not fit its text.
  // The margins are 16 to each side and 10 above and below, so a text of 100 by 14 gets a box of
  // 132 by 34.
  const ImVec2 size = text_size(ui.toast->text, 12.5f, cjk_font());
  // Counted up from the lower edge, and higher during a session: on a screen 720 high the centre
  // lies at 624 with a session and at 656 without.
  const float centre_y = screen.y - (ui.connection.session_info ? 96.0f : 64.0f);
  const ImVec2 min(screen.x / 2 - size.x / 2 - 16, centre_y - size.y / 2 - 10);
  const ImVec2 max(screen.x / 2 + size.x / 2 + 16, centre_y + size.y / 2 + 10);
  ImDrawList* painter = ImGui::GetForegroundDrawList();
  // The background lets a little through even at full opacity: its alpha is 232 of 255, and 116 at
  // an opacity of 0.5. The casts to a byte rely on `toast_opacity` staying between 0 and 1.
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
  // Popped before returning, whatever `Begin` answered: the colour and the two style values are
  // meant for this window's frame and must not reach the widgets inside it. The caller then owes
  // only `ImGui::End`, which ImGui requires even when this returns false.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  return open;
}

// Goes through `uintptr_t` because the ImGui handle is a pointer here and the id is an integer. An
// id of 0 would become a null handle, the value `upload_cursor` below gives for a missing texture.
ImTextureID to_imgui_texture(TextureId id) { return reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(id)); }

}  // namespace

// Hands the running viewer's frame to the texture cache, which is created on first use because it
// needs `gui`. Without a viewer the cache gets key 0 and no frame, so it is told that there is no
// remote picture now.
void App::show_remote_picture(GuiContext& gui) {
  JX_ASSERT_UI_THREAD();
  if (!textures) textures = std::make_unique<TextureCache>(gui);
  const std::optional<RunningViewer> viewer = connection.running_viewer();
  if (!viewer) {
    textures->show_remote_picture(0, nullptr);
    return;
  }
  // The session's start instant tells one session from the next.
  const uint64_t key = static_cast<uint64_t>(viewer->started_at_ms) + 1;
  const std::shared_ptr<ViewerShared>& shared = viewer->shared;
  // The `+ 1` in the key keeps 0 for the case without a viewer: a session started at instant 0
  // gets 1, one started at 5000 gets 5001. The second argument points at `frame` but shares
  // ownership of the whole `ViewerShared`, so the frame stays alive as long as a copy of that
  // pointer is held.
  textures->show_remote_picture(key, std::shared_ptr<SharedRemoteFrame>(shared, &shared->frame));
  // Asked after the cache call, so the connection learns the outcome of this call and not the
  // state left by the previous frame.
  connection.note_picture_shown(textures->remote_texture().has_value());
}

// Gathers what the session page may read or call during one frame. A host gets its role alone, and
// without a running viewer the port keeps its defaults. Some callbacks hold plain pointers to
// `views` and to the texture cache, so a port must not outlive them; `draw` builds a new one for
// each frame that shows the session page.
SessionPort App::session_port(WindowPort& window) {
  SessionPort port;
  if (connection.hosting()) {
    port.role = SessionPort::Role::kHost;
    return port;
  }
  const std::optional<RunningViewer> viewer = connection.running_viewer();
  if (!viewer) return port;
  port.role = SessionPort::Role::kViewer;
  if (textures) {
    // Texture and serial are set together or not at all, while the picture size is copied whenever
    // the cache exists. A size in the port therefore does not prove that there is a texture.
    if (std::optional<TextureId> texture = textures->remote_texture()) {
      port.texture = to_imgui_texture(*texture);
      port.texture_serial = textures->picture_serial();
    }
    port.picture_width = textures->picture_width();
    port.picture_height = textures->picture_height();
    port.texture_width = port.picture_width;
    port.texture_height = port.picture_height;
  }
  const std::shared_ptr<ViewerShared>& shared = viewer->shared;
  port.shared = shared;
  // The cursor's coordinate space gives the host's screen size; where it is 0 the frame's size
  // stands in. A cursor space of 2560 by 1440 with a frame of 1280 by 720 reports 2560 by 1440.
  // Width and height are decided separately.
  shared->frame.with([&](RemoteFrame& frame) {
    port.host_screen_width = frame.cursor.space_width != 0 ? frame.cursor.space_width : frame.width;
    port.host_screen_height = frame.cursor.space_height != 0 ? frame.cursor.space_height : frame.height;
  });
  port.direct_approval_pending = connection.direct_approval_pending();
  port.permissions = shared->permissions.get();
  port.receive_kbps = shared->stats.kbps.load();
  // -1 marks that no ping has been recorded yet, so that a round trip of 0 is not shown as a
  // measured one.
  port.rtt_ms = shared->stats.last_ping_ms.load() == 0 ? -1 : static_cast<int32_t>(shared->stats.rtt_ms.load());
  const int64_t last_pong = static_cast<int64_t>(shared->stats.last_pong_ms.load());
  port.now_ms = runtime.clock->monotonic_ms();
  // Silence is counted from the last pong or from the session's start, whichever is later, so a
  // new session does not begin with a huge value. Started at 10000 with no pong yet, at 13500 it
  // is 3500; after a pong at 12000 it is 1500. The outer `max` keeps a pong newer than the clock
  // reading from giving a negative time.
  port.unanswered_ms = std::max<int64_t>(0, runtime.clock->monotonic_ms() - std::max(last_pong, viewer->started_at_ms));
  port.bytes_sent = viewer->bytes_sent;
  port.bytes_received = viewer->bytes_received;
  port.terminal_bridge_exists = connection.terminal_bridge_open();
  ViewState* view_state = &views;
  // Only queues the input as an action; `take_view_actions` passes it to the connection after
  // drawing. The result true therefore means queued, not delivered.
  port.send_input = [view_state](InputEvent event) {
    emit(*view_state, action::SendInput{std::move(event)});
    return true;
  };
  port.window_focused = window.focused();
  // Null as long as `show_remote_picture` has not created the cache. The callback tests for this
  // and answers with a null handle, as it does when the upload yields no texture.
  TextureCache* cache = textures.get();
  port.upload_cursor = [cache](const std::string& name, const Bytes& rgba, uint32_t w, uint32_t h,
                               ImTextureID) -> ImTextureID {
    if (cache == nullptr) return nullptr;
    std::optional<TextureId> texture = cache->upload_cursor(name, rgba, w, h);
    return texture ? to_imgui_texture(*texture) : nullptr;
  };
  // Reads one pixel of a planar frame as three bytes and drops the alpha. It returns false and
  // leaves `rgb` untouched for a frame that is not planar, for a position outside the picture
  // (column 1920 at a width of 1920), and when `packed_i420_of` finds no usable planes.
  port.planar_pixel = [](const RemoteFrame& frame, uint32_t col, uint32_t row, uint8_t* rgb) {
    if (!frame.planar() || col >= frame.width || row >= frame.height) return false;
    const std::optional<I420View> planes = packed_i420_of(frame.planes, frame.width, frame.height);
    if (!planes) return false;
    uint8_t rgba[4];
    i420_pixel_rgba(*planes, col, row, rgba);
    std::copy_n(rgba, 3, rgb);
    return true;
  };
  return port;
}

void App::take_view_actions(WindowPort& window) {
  JX_ASSERT_UI_THREAD();
  // The queue is emptied before anything runs, so an action queued by a running one lands in the
  // new list and waits for the next call instead of changing the vector under the loop.
  std::vector<UiAction> actions = std::exchange(views.actions, {});
  // The actions run after this frame's drawing: the next frame, at once, shows what they
  // changed. Input sent to the host changes nothing here.
  const bool shown_change = std::any_of(actions.begin(), actions.end(), [](const UiAction& action) {
    return !std::holds_alternative<action::SendInput>(action);
  });
  // Decided before the loop because the loop moves the actions away. A frame that queued only
  // `SendInput` asks for no redraw here; a single `ShowPage` among them is enough to ask for one.
  if (shown_change && repaint_handle) repaint_handle->request_repaint_after(0);
  for (UiAction& action : actions) {
    run_action(window, std::move(action));
    // Inside the loop, so the notices left by one action are handled before the next one runs.
    take_connection_notices();
  }
}

// Offers the action to the outside features first and stops when one takes it. The others are
// matched by type: those written to `steps` are only recorded for later, the rest are carried out
// before this returns. The chain has no final `else`, so an alternative of `UiAction` without a
// branch compiles and does nothing.
void App::run_action(WindowPort& window, UiAction action) {
  if (run_outside_action(window, action)) return;
  std::visit(
      [&](auto&& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, action::Connect>) {
          // The action was moved into the visitor, so its payload can be moved on without a copy.
          // A second `Connect` before this slot is used replaces the first.
          steps.connect = std::move(a.request);
        } else if constexpr (std::is_same_v<A, action::CancelAttempt>) {
          steps.cancel = true;
        } else if constexpr (std::is_same_v<A, action::CloseConnectCard>) {
          connection.close_connect_card();
        } else if constexpr (std::is_same_v<A, action::RetryAttempt>) {
          steps.retry = true;
        } else if constexpr (std::is_same_v<A, action::ReloadSignal>) {
          steps.signal_reload = true;
        } else if constexpr (std::is_same_v<A, action::SetCaptureRegion>) {
          steps.capture_region = a.region;
        } else if constexpr (std::is_same_v<A, action::AnswerIncoming>) {
          connection.answer_incoming(a.accept);
        } else if constexpr (std::is_same_v<A, action::RenewTempCodes>) {
          connection.regenerate_temp_codes();
        } else if constexpr (std::is_same_v<A, action::SendInput>) {
          (void)connection.send_viewer_input(std::move(a.event));
        } else if constexpr (std::is_same_v<A, action::Disconnect>) {
          connection.disconnect_session();
          show_toast(ui, kDisconnectedToast);
        } else if constexpr (std::is_same_v<A, action::RequestFullPicture>) {
          // A full picture is obtained by asking for a key frame, which decodes without the frames
          // before it.
          connection.send_viewer_command(Control{Control::RequestKeyFrame{}});
        } else if constexpr (std::is_same_v<A, action::OpenTerminal>) {
          open_terminal();
        } else if constexpr (std::is_same_v<A, action::OpenLocalTerminal>) {
          connection.open_local_terminal();
        } else if constexpr (std::is_same_v<A, action::CloseTerminal>) {
          connection.close_terminal_bridge();
        } else if constexpr (std::is_same_v<A, action::AddForward>) {
          connection.add_forward(a.target, a.local_port);
        } else if constexpr (std::is_same_v<A, action::CloseForward>) {
          connection.close_forward(a.tunnel_id_base);
        } else if constexpr (std::is_same_v<A, action::SetVideoSettings>) {
          connection.set_video_settings(a.settings);
        } else if constexpr (std::is_same_v<A, action::SaveVideoSettings>) {
          Status saved = save_video_settings(a.key, a.settings);
          // Success is silent here; only a failure is shown, with the error's own text.
          if (!saved.ok()) show_toast(ui, saved.error().text);
        } else if constexpr (std::is_same_v<A, action::ApplyProfile>) {
          apply_profile(a.profile);
        } else if constexpr (std::is_same_v<A, action::CopyProfileLink>) {
          copy_profile_link(a.profile);
        } else if constexpr (std::is_same_v<A, action::ToggleProfileQr>) {
          steps.profile_qr_toggle = std::move(a.profile);
        } else if constexpr (std::is_same_v<A, action::ClearRecent>) {
          clear_recent();
        } else if constexpr (std::is_same_v<A, action::Settings>) {
          run_settings_request(std::move(a.request));
        } else if constexpr (std::is_same_v<A, action::Service>) {
          run_service_action(a);
        } else if constexpr (std::is_same_v<A, action::ShowPage>) {
          ui.page = a.page;
        } else if constexpr (std::is_same_v<A, action::Toast>) {
          show_toast(ui, a.text);
        } else if constexpr (std::is_same_v<A, action::CancelHostResume>) {
          connection.drop_host_wait();
        } else if constexpr (std::is_same_v<A, action::DropAcceptedRequest>) {
          connection.drop_accepted_request();
        } else if constexpr (std::is_same_v<A, action::OpenLink>) {
          open_link(a.url);
        } else if constexpr (std::is_same_v<A, action::RequestConnect>) {
          request_connect(ui, a.request.target, a.request.label, std::move(a.request.password));
        } else if constexpr (std::is_same_v<A, action::DropConnectRequest>) {
          ui.connect_request.reset();
        } else if constexpr (std::is_same_v<A, action::SetIncomingChoices>) {
          connection.set_incoming_choices(a.permissions, a.trust);
        } else if constexpr (std::is_same_v<A, action::ShowTerminal>) {
          ui.terminal_active = a.shown;
        } else if constexpr (std::is_same_v<A, action::ToggleDeviceGroup>) {
          // Flips each group with this key between 0 and 1; a key that is no longer in the list
          // changes nothing.
          for (DeviceGroup& group : ui.lan_groups) {
            if (group.key == a.key) group.collapsed = group.collapsed ? 0 : 1;
          }
        } else if constexpr (std::is_same_v<A, action::LockNow>) {
          client_lock.request_lock_now();
        } else if constexpr (std::is_same_v<A, action::Window>) {
          switch (a.command) {
            case action::WindowCommand::kClose: close_window(window); break;
            case action::WindowCommand::kMinimise: window.minimise(); break;
            case action::WindowCommand::kToggleMaximise: window.toggle_maximise(); break;
            case action::WindowCommand::kStartDrag: window.start_drag(); break;
            // Uses the theme found in `views` when the action runs, after drawing, so the ImGui
            // style does not change in the middle of a frame.
            case action::WindowCommand::kApplyTheme: apply_theme_visuals(views.dark_theme); break;
          }
        }
      },
      std::move(action));
}

// The terminal becomes the active view only when opening it produced no toast. Otherwise the text
// is shown and `terminal_active` keeps its value, so the user stays where they were.
void App::open_terminal() {
  TerminalOpenOutcome outcome = connection.open_terminal_bridge();
  if (outcome.action == TerminalOpenOutcome::Action::kToast) {
    show_toast(ui, outcome.toast);
    return;
  }
  ui.terminal_active = true;
}

// Fills the window by fixed precedence: an effective lock, then a session, then an outgoing
// attempt, then the main pages. With `main_pages_in_session` set a session gives way, but an
// attempt in progress still comes before the main pages. Dialogs and the toast follow after the
// branches, so they appear over whichever page was chosen.
void App::draw(WindowPort& window, GuiContext& gui) {
  JX_ASSERT_UI_THREAD();
  const Palette& p = palette(views.dark_theme);
  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  views.screen_width = screen.x;
  views.window_maximised = window.maximised();
  // Set-up mode holds the dialogs back only while its card is on screen: a password stored
  // elsewhere in the meantime must not leave them held back with no card to close.
  views.lock_setup_open = client_lock.state().lock_setup_open && client_lock.card_shown();
  // An effective client lock hides pages, dialogs and toasts: only its card is drawn.
  if (client_lock.effective()) {
    // This path returns before the code that draws these two modals and could close them, so they
    // are closed here by name; otherwise ImGui would keep them open behind the lock.
    close_stale_modal("connect-password");
    close_stale_modal("session-terminal");
    draw_client_lock();
    // Leaving here also skips the repaint delay asked for by the views; it stays in
    // `views.repaint_after_ms` until a frame without the lock takes it.
    return;
  }

  if (ui.connection.session_info && !views.main_pages_in_session) {
    if (begin_panel("central", ImVec2(0, 0), screen, false, p)) {
      title_bar(ui, views);
      SessionPort port = session_port(window);
      session_view(ui, views, port);
    }
    ImGui::End();
  } else if (!ui.connection.connect_stage.none()) {
    if (begin_panel("central", ImVec2(0, 0), screen, true, p)) {
      title_bar(ui, views);
      // The last argument is true only when no incoming request, no connect request and no lock
      // set-up card is competing for the user's input.
      outgoing_workspace(ui, views, !ui.connection.pending_request && !ui.connect_request && !views.lock_setup_open);
    }
    ImGui::End();
  } else {
    float left = 0;
    // Below 800 there is no sidebar and the central panel starts at 0. At 1280 it starts at 208
    // and is 1072 wide; at 799 it takes the whole width.
    if (screen.x >= 800) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(kSidebarWidth, screen.y));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(p.panel_bg));
      // Unlike in `begin_panel`, the zero padding and the colour stay pushed until after `End`, so
      // they also hold while `side_panel` draws. The two pops below must match the two pushes.
      if (ImGui::Begin("sidebar", nullptr, kPanelFlags)) side_panel(ui, views);
      ImGui::End();
      ImGui::PopStyleColor();
      ImGui::PopStyleVar();
      left = kSidebarWidth;
    }
    const bool settings_shown = ui.page == MainPage::kSettings;
    // Must come before `main_pages_frame`, so that the settings page draws from values filled in
    // this frame. The other pages skip the work.
    if (settings_shown) fill_settings_view();
    if (begin_panel("central", ImVec2(left, 0), ImVec2(screen.x - left, screen.y), true, p)) {
      main_pages_frame(ui, views);
    }
    ImGui::End();
  }

  // Every frame: the dialog decides itself whether to show, and closes a modal left open when
  // the request went away or another dialog took its place.
  connect_password_window(ui, views);
  if (ui.connection.pending_request) incoming_request_dialog(ui, views);
  draw_toast(ui, runtime.clock->monotonic_ms());
  // Without this an idle window would not redraw, and the toast would neither fade nor disappear.
  // 60 ms gives about 16 frames a second.
  if (ui.toast) gui.repaint()->request_repaint_after(60);
  // The shortest delay the views asked for in this frame; the window keeps the earliest anyway.
  if (std::optional<int> delay = std::exchange(views.repaint_after_ms, std::nullopt)) {
    // `exchange` has cleared the wish, so it causes one request; a view that still needs
    // repainting has to ask again in the next frame.
    gui.repaint()->request_repaint_after(*delay);
  }
  // Last, so that a card shown without an effective lock, as in set-up mode, comes after the pages
  // and dialogs.
  draw_client_lock();
}

}  // namespace jx
