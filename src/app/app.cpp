#include "app/app.h"

#include <imgui.h>

#include <chrono>
#include <thread>

#include "app/client_lock.h"
#include "app/app_pages.h"
#include "app/app_settings.h"
#include "app/fonts.h"
#include "app/tray.h"
#include "app/exit.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/text.h"
#include "base/files.h"
#include "base/ui_thread.h"
#include "base/log.h"
#include "connect/poll.h"
#include "connect/route_history.h"
#include "connect/shell_actions.h"
#include "connect/signal_state.h"
#include "connect/teardown.h"
#include "connect/viewer_flow.h"
#include "session/file_transfer.h"
#include "session/video_settings.h"
#include "store/autostart.h"
#include "store/identity.h"
#include "store/node_profiles.h"
#include "store/recent.h"
#include "store/security.h"
#include "store/service_list.h"
#include "store/settings.h"
#include "views/theme.h"
#include "views/widgets.h"

namespace jx {
namespace {

void apply_shell_style() {
  ImGuiStyle& style = ImGui::GetStyle();
  style.ItemSpacing = ImVec2(0, 8);
  style.FramePadding = ImVec2(10, 6);
  style.WindowPadding = ImVec2(0, 0);
}

}  // namespace

std::unique_ptr<App> App::create(Runtime& runtime, const AppOptions& options) {
  log_line(kAppNewLog);
  auto app = std::make_unique<App>(runtime);
  UiState& ui = app->ui;
  ui.clock = runtime.clock;
  ShellState& shell = app->shell;

  if (options.install_fonts) {
    InstalledFonts fonts = install_fonts(kBaseFontPx, cjk_font_candidates(), mono_font_candidates());
    set_view_fonts(fonts.cjk, fonts.mono);
    shell.cjk_font_path = fonts.cjk_path;
    apply_shell_style();
  }

  DeviceIdOutcome identity = load_or_create_device_id(*runtime.clock);
  ui.own_id = std::move(identity.id);
  if (!identity.stored.ok()) {
    const std::string message = format_text(kDeviceIdNotStored, {identity.stored.error().text});
    log_line(message);
    show_toast(ui, message);
  }
  app->connection.regenerate_temp_codes();
  ui.own_name = device_name();
  app->connection.set_identity(ui.own_id, ui.own_name);
  ui.lan_groups.insert(ui.lan_groups.begin(), local_device_group(ui.own_id, ui.own_name));
  app->donation_png_bytes = donation_png();
  ui.recent_connections = load_recent_connections();
  app->connection.set_recent_connections(ui.recent_connections);

  for (OutsideFeature* feature : app->outside_features()) feature->attach(runtime);
  app->views.account_origin = app->account.stored_origin();

  Result<std::vector<NodeProfile>> profiles = load_node_profiles();
  if (profiles.ok()) {
    ui.node_profiles = std::move(profiles.value());
  } else {
    app->views.profile_panel.message = profiles.error().text;
  }
  app->connection.select_video_settings("", load_video_settings(""));
  shell.ui_scale = read_ui_scale();
  shell.minimize_to_tray = read_flag_file(kFlagMinimizeToTray, false);
  shell.autostart_enabled = autostart_enabled();
  app->client_lock = ClientLock::load();
  app->views.service_list = load_service_list_state();

  set_ui_zoom(shell.ui_scale);
  if (shell.cjk_font_path) {
    log_line("中文字体：" + *shell.cjk_font_path);
  } else if (options.install_fonts) {
    log_line(kNoCjkFontLog);
  }
  if (options.program_start_ms) {
    log_line("界面构建完成，耗时 " + std::to_string(runtime.clock->monotonic_ms() - *options.program_start_ms) + " ms");
  }
  ConnectionSetup connection_setup;
  connection_setup.host_environment = runtime.host_environment;
  if (!connection_setup.host_environment.clock) connection_setup.host_environment.clock = runtime.clock;
  connection_setup.facilities = runtime.facilities;
  connection_setup.https = runtime.https;
  connection_setup.program_stop = runtime.stop;
  // The host's candidate reply offers this machine's tailnet addresses as last read.
  connection_setup.overlay_addresses = [cache = runtime.tailscale_addresses] {
    std::vector<std::string> texts;
    for (const IpAddress& address : cache->cached_tailscale_addresses()) texts.push_back(format_ip_address(address));
    return texts;
  };
  connection_setup.route = load_route_history(data_dir());
  app->connection.configure(std::move(connection_setup));
  shell.start_hidden = options.start_hidden;
  shell.program_start_ms = options.program_start_ms;
  if (shell.start_hidden) shell.hide_window_at_ms = runtime.clock->monotonic_ms() + kHiddenStartDelayMs;
  return app;
}

void App::take_connection_notices() {
  for (const ConnectionNotice& notice : connection.take_notices()) {
    if (notice.kind == ConnectionNotice::kRecentChanged) {
      ui.recent_connections = load_recent_connections();
      connection.set_recent_connections(ui.recent_connections);
    }
    apply_connection_notice(ui, notice, connection.status());
  }
}

void App::show_main_window(WindowPort& window, std::string_view source) {
  shell.hide_window_at_ms.reset();
  shell.start_hidden = false;
  window.show_and_focus();
  log_line(format_text("显示主界面（来源：{}）", {source}));
}

void App::close_window(WindowPort& window) {
  if (shell.minimize_to_tray && tray_icon_ready(runtime)) {
    window.cancel_close();
    window.hide();
    log_line(kCloseHideLog);
  } else {
    log_line(kCloseQuitLog);
    quit_app(runtime);
  }
}

void App::update(WindowPort& window, GuiContext& gui) {
  JX_ASSERT_UI_THREAD();
  // The window's repaint handle, kept for the workers the frames start (each takes a copy of
  // its own when it starts, so that none reads this field while a frame writes it).
  if (repaint_handle != gui.repaint()) {
    repaint_handle = gui.repaint();
  }
  compact_font_texture();
  views.keyboard_events = window.take_keyboard_events();
  // 1. Close request from the window system (the title bar's button acts after its frame).
  if (window.close_requested()) close_window(window);
  // Quitting: nothing more runs in this frame; the window's loop ends the program.
  if (exit_requested(runtime)) return;
  // 4. Tray commands.
  run_tray_commands(window);
  // 5. A second start's wake-up, or an incoming request that wants the local user.
  if (runtime.take_wake()) {
    log_line(kShowWindowLog);
    show_main_window(window, "重复启动");
  } else if (runtime.wake_pending()) {
    gui.repaint()->request_repaint_after(200);
  }
  take_connection_notices();
  if (std::exchange(ui.show_window_requested, false)) window.show_and_focus();
  // 7. Hidden start.
  const int64_t now = runtime.clock->monotonic_ms();
  if (shell.hide_window_at_ms) {
    if (now >= *shell.hide_window_at_ms) {
      shell.hide_window_at_ms.reset();
      shell.start_hidden = false;
      if (tray_icon_ready(runtime)) {
        window.hide();
        log_line(kHiddenStartTrayLog);
      } else {
        log_line(kHiddenStartShownLog);
      }
    } else {
      gui.repaint()->request_repaint_after(200);
    }
  }
  // 8. Dropped files go to the session or the file transfer page; elsewhere they are ignored.
  std::vector<std::string> dropped = window.take_dropped_files();
  if (connection.status().session_info || ui.page == MainPage::kFileTransfer) {
    for (const std::string& path : dropped) {
      if (path.empty()) continue;
      SendFileOutcome outcome = runtime.facilities->file_transfer_hub().send_file(path);
      if (!outcome.toast.empty()) show_toast(ui, outcome.toast);
    }
  }
  run_lock_steps(window);
  run_requests(gui);
  // 24. Transfer rows.
  refresh_transfer_rows();
  // 25. The network poll.
  connection.poll(*gui.repaint(), true);
  take_connection_notices();
  // 26. Signal latency of the first link; offline, the loop keeps polling.
  if (!connection.refresh_signal_latency()) {
    gui.repaint()->request_repaint_after(500);
  }
  show_remote_picture(gui);
  // 27. Drawing, then what the views asked for in it.
  prepare_pages(gui);
  poll_outside_features(window);
  take_connection_notices();
  draw(window, gui);
  take_view_actions(window);
  if (std::optional<NodeProfile> profile = std::exchange(steps.profile_qr_toggle, std::nullopt)) {
    toggle_profile_qr(gui, *profile);
  }
}

void App::run_requests(GuiContext& gui) {
  // 9. Capture region.
  if (std::optional<CaptureRegion> region = std::exchange(steps.capture_region, std::nullopt)) {
    Control::SetCaptureArea command;
    if (region->enabled) command.area = SecondaryArea{region->x, region->y, region->width, region->height};
    connection.send_viewer_command(Control{command});
    views.capture_region = *region;
    show_toast(ui, region->enabled ? "副屏已开启：" + std::to_string(region->width) + "×" + std::to_string(region->height)
                                   : std::string("已恢复整屏"));
  }
  // 12. Node-profile reload after an apply or a services-list save: the stored profiles, the
  // panel, the services list, the signal links.
  const bool list_saved = std::exchange(views.service_list.profiles_reload_requested, false);
  if (std::exchange(steps.profiles_reload, false) || list_saved) {
    Result<std::vector<NodeProfile>> profiles = load_node_profiles();
    ui.node_profiles = profiles.ok() ? std::move(profiles.value()) : std::vector<NodeProfile>{};
    if (!profiles.ok()) views.profile_panel.message = profiles.error().text;
    reset_profile_panel();
    views.service_list = load_service_list_state();
    connection.clear_signal_chip(true);
    connection.reload_signal_pool_if_changed();
  }
  // 14. First frame.
  if (shell.first_frame_pending) {
    shell.startup_done = true;
    shell.first_frame_pending = false;
    if (shell.program_start_ms) {
      log_line("首帧完成，冷启动 " + std::to_string(runtime.clock->monotonic_ms() - *shell.program_start_ms) + " ms");
    }
  }
  // 15. Theme: the desktop's preference while followed, then once per run.
  follow_system_theme();
  if (!shell.theme_applied && ImGui::GetCurrentContext() != nullptr) {
    apply_theme_visuals(views.dark_theme);
    shell.theme_applied = true;
  }
  // 16. Toast expiry.
  const int64_t now = runtime.clock->monotonic_ms();
  if (ui.toast && now - ui.toast->shown_at_ms > kToastLifeMs) {
    ui.toast.reset();
  } else if (ui.toast) {
    gui.repaint()->request_repaint_after(200);
  }
  // 17. The first start of the signal link and the data port.
  connection.attach_repaint(gui.repaint());
  if (!shell.signal_started) {
    shell.signal_started = true;
    connection.start_signal_and_data_port();
  }
  run_step_requests();
}

void App::run_step_requests() {
  // 18. Signal reload from the status chip's refresh button.
  if (std::exchange(steps.signal_reload, false)) {
    connection.clear_signal_chip(false);
    connection.reload_signal_pool_if_changed();
  }
  // 19. Cancel.
  if (std::exchange(steps.cancel, false)) {
    connection.disconnect_session();
    show_toast(ui, kCancelledToast);
  }
  // 20. Retry the last attempt with its password.
  if (std::exchange(steps.retry, false) && ui.last_connect) steps.connect = ui.last_connect;
  // 21. Connect action: the last attempt is recorded even when the action is dropped.
  if (std::optional<ConnectRequest> action = std::exchange(steps.connect, std::nullopt)) {
    connection.drop_host_wait();
    ui.last_connect = *action;
    if (connection.has_session() || connection.status().accepted_request || connection.status().pending_request) return;
    ui.connect_request.reset();
    connection.dispatch_connect_request(*action);
  }
}

float toast_opacity(int64_t age_ms) {
  const float t = static_cast<float>(age_ms) / 1000.0f;
  if (t < 0.2f) return std::max(0.0f, t / 0.2f);
  if (t > 2.6f) return std::max(0.0f, (3.0f - t) / 0.4f);
  return 1.0f;
}

Result<JoinHandle> start_session_tick(std::weak_ptr<SharedApp> shared, std::shared_ptr<GuiContext> gui) {
  // The connection manager's poll wakes (a socket handed over, a handshake or dial ended) end the
  // tick's wait at once; many before the next pass make one.
  auto wake_channel = make_channel<bool>(1);
  Sender<bool> wake_sender = std::move(wake_channel.first);
  if (std::shared_ptr<SharedApp> strong = shared.lock()) {
    std::lock_guard lock(strong->lock);
    if (strong->app) {
      strong->app->connection.attach_poll_wake([wake_sender]() mutable { (void)wake_sender.try_send(true); });
    }
  }
  auto wakes = std::make_shared<Receiver<bool>>(std::move(wake_channel.second));
  return spawn_thread("jx-session-tick", [shared = std::move(shared), gui = std::move(gui), wakes] {
    for (;;) {
      const bool woken = wakes->recv_for(std::chrono::milliseconds(kSessionTickWaitMs)).ok();
      std::shared_ptr<SharedApp> strong = shared.lock();
      if (!strong) return;
      std::lock_guard lock(strong->lock);
      if (!strong->app || strong->app->runtime.stop->load()) return;
      App& app = *strong->app;
      if (app.connection.session_tick_due(app.runtime.clock->monotonic_ms(), woken)) {
        const uint64_t shown = connection_view_digest(app.ui, app.connection.status());
        app.connection.poll(*gui->repaint(), false);
        app.take_connection_notices();
        // What the poll changed on screen, and an incoming request that wants the local user
        // (which also wakes a hidden window), is drawn without waiting for the next frame.
        if (app.ui.show_window_requested || connection_view_digest(app.ui, app.connection.status()) != shown) {
          gui->repaint()->request_repaint_after(0);
        }
      }
    }
  });
}

}  // namespace jx
