#pragma once
// View state that lives beside `UiState` in the application object: what the pages keep
// between frames (typed texts, selected tabs, dialog flags) and the actions the views raised in
// this frame for the frame update to carry out. Main thread only, under the application lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "model/account.h"
#include "model/ui_state.h"
#include "views/game_stream_state.h"
#include "views/key_map.h"
#include "views/lock_card.h"
#include "views/node_profile_panel.h"
#include "views/session_page_state.h"
#include "views/settings_state.h"
#include "views/ui_action.h"
#include "proto/messages.h"
#include "model/remote_frame.h"

namespace jx {

// A rectangle as fractions of the picture; x below 0 asks for the whole screen again.
struct RegionFraction {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

struct RegionDrag {
  bool dragging = false;
  float start_x = 0;
  float start_y = 0;
  float current_x = 0;
  float current_y = 0;
};

// The donation picture as the usage page shows it: its texture once decoded, or the failure
// of the last attempt (the frame update tries again while the page is shown).
struct DonationPicture {
  ImTextureID texture = nullptr;
  float width = 0;
  float height = 0;
  bool failed = false;
};

struct ViewState {
  // Theme (every run starts light and does not follow the system).
  bool dark_theme = false;
  bool theme_follow_system = false;
  uint8_t theme_index = 0;
  bool window_maximised = false;  // as the window system reports it; set by the shell each frame
  float screen_width = 0;         // the window's width in points; set by the shell each frame
  // The key and character reports the window system delivered to this frame, in order (the
  // same ones the toolkit's widgets see); set by the shell each frame.
  std::vector<KeyboardEvent> keyboard_events;

  // Remote control page.
  std::string connect_input;
  uint8_t allow_mode = 0;  // 0 "设备 ID", 1 "临时协助"
  bool show_one_time_password = true;
  uint8_t devices_tab = 0;

  // Node-profile panel (remote-control card and settings page).
  NodeProfilePanel profile_panel;

  // Settings page, port forwards: the add form's two fields as typed.
  std::string forward_target_text;
  std::string forward_local_text;

  // Settings page, services list: the list as edited (saved only by its save action) and the
  // RustDesk row's ID field.
  ServiceListState service_list;
  std::string rustdesk_id_input;

  // Devices page (LAN panel).
  std::string lan_address;
  bool lan_address_invalid = false;
  bool show_add_device_hint = true;

  // Connect password dialog: the typed password and the request (target, label) it is typed
  // for; a request the dialog has not seen yet starts it afresh.
  std::string connect_password;
  std::optional<std::pair<std::string, std::string>> password_dialog_target;
  bool password_empty = false;
  bool password_focus_request = true;

  // What the views asked for in this frame, in order; the frame update takes them all.
  std::vector<UiAction> actions;
  // The shortest repaint delay the views asked for in this frame (time-driven drawing:
  // spinners, counters); the frame update passes it to the window and clears it.
  std::optional<int> repaint_after_ms;

  // Account panel (remote-control, devices and settings pages): the origin as typed.
  std::string account_origin;

  // The client-lock card's typed texts and notice.
  LockCardInput lock_card;

  // Session page.
  bool privacy_mode = false;
  bool lock_setup_open = false;
  bool region_pick_active = false;
  RegionDrag region_pick_drag;
  std::optional<RegionFraction> region_pick_result;
  CaptureRegion capture_region;  // the region last sent
  bool video_settings_unsaved = false;  // the editor changed the settings; saved on release
  SessionPageState session_page;

  // Main pages: recent records, file transfer, usage, and the status cards above them.
  bool clear_recent_armed = false;    // the first click of "清空记录" was made
  DonationPicture donation;           // set by the frame update while the usage page shows
  bool main_pages_in_session = false;  // "主界面" of the session tools bar; cleared when it ends
  // The host's resume window (its deadline) while an interrupted session may resume.
  std::optional<int64_t> resume_deadline_ms;
  // The last wait of the accepted request (name, ID, stage, failure, start), kept while the
  // request exists so that its card stays during a resume wait.
  std::optional<HostWait> accepted_wait;
  // Settings page: stored settings shown there and the page's own state, and the game-streaming
  // sections' own state (what their controller finds is in `UiState::services`).
  SettingsView settings;
  MoonlightSectionState moonlight_section;
  SunshineHostSectionState sunshine_section;
  float status_area_height = 0;  // the status cards' height in the last frame
};

// Appends `action` for the frame update.
inline void emit(ViewState& vs, UiAction action) { vs.actions.push_back(std::move(action)); }
// Asks for a toast with `text`.
inline void emit_toast(ViewState& vs, std::string_view text) { emit(vs, action::Toast{std::string(text)}); }
// Asks for the connect password dialog for `target`, shown as `label`.
inline void emit_connect(ViewState& vs, std::string_view target, std::string_view label) {
  emit(vs, action::RequestConnect{ConnectRequest{std::string(target), std::string(label), std::nullopt}});
}

// What the session page reads of the running session, filled by the frame update from the
// connection manager each frame (nothing here blocks or touches a socket).
struct SessionPort {
  enum class Role : uint8_t { kNone, kHost, kViewer };
  Role role = Role::kNone;
  // Viewer only:
  ImTextureID texture = nullptr;
  uint32_t texture_width = 0;   // the texture's own size (smaller when the GPU limit cut it)
  uint32_t texture_height = 0;
  uint32_t picture_width = 0;   // the remote picture's size in pixels
  uint32_t picture_height = 0;
  uint64_t texture_serial = 0;  // serial of the picture in the texture
  uint32_t host_screen_width = 0;
  uint32_t host_screen_height = 0;
  bool direct_approval_pending = false;
  std::optional<HostPermissions> permissions;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint32_t receive_kbps = 0;
  int32_t rtt_ms = -1;  // -1 while not measured
  // How long the host has left the pings unanswered: since its last pong, or since the session
  // started while none came yet (milliseconds on the program's clock).
  int64_t unanswered_ms = 0;
  int64_t now_ms = 0;  // the program's clock when the port was filled
  bool terminal_bridge_exists = false;
  std::shared_ptr<ViewerShared> shared;                  // picture state and cursor
  // Queues one input event as an action for the frame update; false when it was refused.
  std::function<bool(InputEvent)> send_input;
  bool window_focused = true;                            // the OS keyboard focus is on the window
  // Uploads a cursor picture (RGBA) for the overlay; null: cursors are not painted.
  std::function<ImTextureID(const std::string& name, const Bytes& rgba, uint32_t w, uint32_t h,
                            ImTextureID previous)>
      upload_cursor;
  // The RGB of the picture's pixel (col, row) when the picture is held as planes (lock held by
  // the caller); false when it has none. An inverting pointer shape is resolved against it.
  std::function<bool(const RemoteFrame& frame, uint32_t col, uint32_t row, uint8_t* rgb)> planar_pixel;
};

}  // namespace jx
