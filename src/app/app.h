#pragma once
// The application object: the connection manager's state and the shared UI state, built once
// when the main window opens, updated once per frame on the UI thread and polled by
// "jx-session-tick" while no frame runs. Both run under the one application lock (`SharedApp`).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_account.h"
#include "app/app_pages.h"
#include "app/app_profiles.h"
#include "app/app_relay_usage.h"
#include "app/app_services.h"
#include "app/client_lock.h"
#include "app/gui_context.h"
#include "app/runtime.h"
#include "app/texture_cache.h"
#include "base/thread.h"
#include "connect/connection_manager.h"
#include "services/tailscale.h"
#include "app/app_game_stream.h"
#include "app/outside_feature.h"
#include "session/file_transfer_picker.h"
#include "model/ui_state.h"
#include "platform/portal_colour_scheme.h"
#include "views/ui_action.h"
#include "views/view_state.h"

struct ImFont;

namespace jx {

inline constexpr std::string_view kAppNewLog = "窗口回调已触发（App::new），开始装字体…";
inline constexpr std::string_view kNoCjkFontLog = "未找到中文字体，界面中的中文会显示成方块";
inline constexpr std::string_view kDefaultDeviceName = "我的电脑";
inline constexpr std::string_view kCloseHideLog = "关闭窗口：已隐藏到托盘";
inline constexpr std::string_view kCloseQuitLog = "关闭窗口：真退出";
inline constexpr std::string_view kHiddenStartTrayLog = "开机自启：已静默进入托盘";
inline constexpr std::string_view kHiddenStartShownLog = "开机自启：托盘未就绪，保持窗口显示";
inline constexpr std::string_view kCancelledToast = "已取消连接";
inline constexpr std::string_view kDisconnectedToast = "已断开连接";

inline constexpr std::string_view kTrayHelpToast = "帮助：输入对方 ID 和一次性密码连接；被控端需点「接受」。";
inline constexpr std::string_view kLocalGroupKey = "computer";
inline constexpr std::string_view kLocalGroupLabel = "本机设备";
inline constexpr std::string_view kLocalDeviceSubtitle = "这台设备";
inline constexpr uint8_t kLocalGroupIcon = 21;  // the computer

inline constexpr int64_t kToastLifeMs = 3000;
inline constexpr int64_t kHiddenStartDelayMs = 1500;

// What the frame update needs of the native window. UI thread only.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  // Whether the window system asked to close the window since the last frame.
  virtual bool close_requested() = 0;
  virtual void cancel_close() = 0;
  virtual void hide() = 0;
  // Visible, not minimised, focused.
  virtual void show_and_focus() = 0;
  // Paths dropped on the window since the last call.
  virtual std::vector<std::string> take_dropped_files() = 0;
  // The key and character reports handed to the toolkit for this frame, in order.
  virtual std::vector<KeyboardEvent> take_keyboard_events() { return {}; }
  virtual void minimise() = 0;
  virtual void toggle_maximise() = 0;
  virtual bool maximised() = 0;
  // Whether the window holds the keyboard focus.
  virtual bool focused() = 0;
  // Moves the window with the pointer while the left button stays down.
  virtual void start_drag() = 0;
  // Client lock: whether the window reports itself minimised (iconified), and giving it the
  // keyboard focus without changing its visibility.
  virtual bool minimised() { return false; }
  virtual void focus() {}
};

// Shell fields of the application object that the shared UI state does not hold.
struct ShellState {
  float ui_scale = 1.0f;
  bool minimize_to_tray = false;
  bool autostart_enabled = false;
  std::optional<std::string> cjk_font_path;
  bool start_hidden = false;
  std::optional<int64_t> hide_window_at_ms;
  std::optional<int64_t> program_start_ms;  // monotonic time at the start of main
  bool first_frame_pending = true;
  bool startup_done = false;
  bool signal_started = false;
  bool theme_applied = false;
};

// The requests the views left for fixed places of the next frame update.
struct StepRequests {
  std::optional<CaptureRegion> capture_region;  // step 9
  bool signal_reload = false;                   // step 18
  bool cancel = false;                          // step 19
  bool retry = false;                           // step 20
  std::optional<ConnectRequest> connect;        // step 21
  bool profiles_reload = false;                 // step 12: a profile was applied
  std::optional<NodeProfile> profile_qr_toggle;  // after the drawing, with the GUI at hand
};

// Inputs of `App::create` that come from the process and the toolkit.
struct AppOptions {
  bool start_hidden = false;
  std::optional<int64_t> program_start_ms;  // monotonic time at the start of main
  bool install_fonts = true;                // false in tests without a font atlas of their own
};

struct App {
  explicit App(Runtime& runtime_ref) : runtime(runtime_ref) {}

  Runtime& runtime;
  // Declared first so that it is destroyed last: the UI state goes before the connection state.
  ConnectionManager connection{*runtime.clock};
  UiState ui;
  ViewState views;
  ShellState shell;
  StepRequests steps;
  std::unique_ptr<TextureCache> textures;  // made with the first frame's GUI

  // The shown node-profile QR code's texture.
  Texture profile_qr_texture;
  std::shared_ptr<RepaintHandle> repaint_handle;  // the GUI's, taken at each frame
  // Dialog program of the profile import and export and of "选择文件" (a test puts a scripted
  // one here).
  std::string file_dialog_program = "zenity";
  // Node-profile jobs (app_profiles.cpp): the imports and the export's save dialog.
  ProfileJobsController profile_jobs{file_dialog_program};
  // The desktop's light/dark preference; started the first time the theme follows it.
  std::unique_ptr<ColourSchemeWatch> colour_scheme;

  // Main pages (app_pages.cpp): the open-file dialog of "选择文件"; the donation picture's
  // texture once made and the PNG it is made from (the built-in one; tests put others here).
  SendPickController send_pick{file_dialog_program};
  Texture donation_texture;
  ByteView donation_png_bytes;

  // Outside services (app_services.cpp): the Tailscale and RustDesk controllers, and the
  // program started for a provider window (empty: this program).
  TailscaleController tailscale;
  RustDeskController rustdesk;
  // Game streaming (app_game_stream.cpp): the Moonlight section, the Sunshine card and the
  // session's Moonlight job.
  GameStreamController game_stream;
  std::string provider_program;
  // Relay usage (app_relay_usage.cpp): the queries and their reports.
  RelayUsageController relay_usage;
  // Account (app_account.cpp): the request that may run and its events.
  AccountController account;

  // The outside features that plug in through `OutsideFeature` (app_outside.cpp wires them).
  std::vector<OutsideFeature*> outside_features() {
    return {&profile_jobs, &account, &tailscale, &rustdesk, &game_stream, &relay_usage, &send_pick};
  }
  // Every controller of an outside feature, for the ordered exit (each under its own name).
  std::vector<FeatureController*> controllers() {
    std::vector<FeatureController*> all;
    for (OutsideFeature* feature : outside_features()) all.push_back(feature);
    return all;
  }

  // Builds the application state; never fails (every unreadable file gives its default).
  static std::unique_ptr<App> create(Runtime& runtime, const AppOptions& options);

  // One frame: close request, wake-up, hidden start, dropped files, one-shot requests, toast
  // expiry, connect actions, the network poll, then the drawing. UI thread, under the lock.
  void update(WindowPort& window, GuiContext& gui);

  // Clears the hidden start and shows the window, logging the source.
  void show_main_window(WindowPort& window, std::string_view source);

  // Shell glue (app_shell.cpp): the tray's commands, in arrival order. A lock asked for from the
  // tray is left in `tray_lock_requested` (after the window is shown) for the client lock.
  void run_tray_commands(WindowPort& window);
  bool tray_lock_requested = false;

  // The client lock (app_lock.cpp): its switches, their files and whether it is engaged. The
  // views see it through the settings page's copy and `ViewState::lock_setup_open`.
  ClientLock client_lock;

  // Applies what the connection manager told since the last call (window request, recent list,
  // terminal end) to what the window shows.
  void take_connection_notices();
 private:
  void run_requests(GuiContext& gui);
  void run_step_requests();
  void draw(WindowPort& window, GuiContext& gui);
  // Carries out what the views asked for in this frame: step requests are kept for the next
  // frame's fixed places, everything else happens now.
  void take_view_actions(WindowPort& window);
  void run_action(WindowPort& window, UiAction action);
  void show_remote_picture(GuiContext& gui);
  void open_terminal();
  // The node-profile panel's steps that need the store, the GUI or the clipboard
  // (app_profiles.cpp); its jobs are the `profile_jobs` feature's.
  void apply_profile(const NodeProfile& profile);
  void copy_profile_link(const NodeProfile& profile);
  void toggle_profile_qr(GuiContext& gui, const NodeProfile& profile);
  void reset_profile_panel();
  // Main pages (app_pages.cpp): the transfer rows of this frame; the page state read from the
  // connection manager and the donation texture, before the drawing; the recent list's clear.
  void refresh_transfer_rows();
  void prepare_pages(GuiContext& gui);
  void clear_recent();
  // The services list's actions that no outside feature carries out (app_services.cpp).
  void run_service_action(const action::Service& request);
  // Opens a web address through the runtime's opener; a failure is logged.
  void open_link(std::string_view url);
  // The outside features (app_outside.cpp): what a frame tells them; their jobs' reports taken
  // in and their reports published just before the drawing; their actions carried out after it;
  // and what they ask of the window.
  OutsideFrame outside_frame();
  void poll_outside_features(WindowPort& window);
  bool run_outside_action(WindowPort& window, const UiAction& action);
  bool main_pages_drawn() const;
  void apply_outside_effects(WindowPort& window, const OutsideEffects& effects);
  // The window's close: hidden to the tray when asked for and possible, else the program ends.
  void close_window(WindowPort& window);
  // Client lock (app_lock.cpp): the minimise, lock-now, guidance, start and session steps of the
  // frame, and the card drawn over everything with its actions carried out.
  void run_lock_steps(WindowPort& window);
  void draw_client_lock();
  // Settings page (app_settings.cpp): the stored settings it shows, filled before each drawing
  // of the page; its requests, carried out after the drawing; the end of a device's session
  // when its trust changes.
  void fill_settings_view();
  void run_settings_request(SettingsRequest request);
  void end_session_of_device(std::string_view device_id);
  // Frame step 15 while "跟随系统" is on: the theme follows the desktop's preference.
  void follow_system_theme();

 public:
  // What the session page reads of the running session this frame.
  SessionPort session_port(WindowPort& window);
};

// `App` behind the one application lock.
struct SharedApp {
  std::mutex lock;
  std::unique_ptr<App> app;
};

// The longest "jx-session-tick" waits between two looks.
inline constexpr int kSessionTickWaitMs = 100;
// Starts "jx-session-tick": every 100 ms, and at once when the connection manager's poll wake
// comes (attached here: something a thread of the connection manager's finished waits to be
// taken), it polls the network under the lock when the connection manager is busy and, unless
// woken, no pass ran in the last 90 ms. Ends once `shared` is gone or the runtime stops.
Result<JoinHandle> start_session_tick(std::weak_ptr<SharedApp> shared, std::shared_ptr<GuiContext> gui);

// Puts the application's threads and teardown under the runtime's shutdown: "jx-session-tick"
// (started here), the session's end and the listeners' and signal links' release.
void own_app_threads(Runtime& runtime, std::shared_ptr<SharedApp> shared, std::shared_ptr<GuiContext> gui);

// Frees the application's textures before the window goes, unless a straggling thread still
// holds the application lock. UI thread, with the GL context current.
void release_app_for_exit(SharedApp& shared);

// The devices page's group of this device: "本机设备" with one row, marked as this device.
DeviceGroup local_device_group(const std::string& device_id, const std::string& device_name);

// Opacity of a toast `age_ms` old (fade in over 0.2 s, out over the last 0.4 s of 3 s).
float toast_opacity(int64_t age_ms);

}  // namespace jx
