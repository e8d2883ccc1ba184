// The settings page's glue: what the page shows of the stored settings, and the effects of its
// controls (autostart entry, flag files, scale, picture settings of a device, security
// password, trusted devices, diagnostics, clipboard, links). UI thread, under the application
// lock, right after the drawing of the frame in which the control was used.

#include "app/app_settings.h"

#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/fonts.h"
#include "app/tray.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/ui_thread.h"
#include "connect/teardown.h"
#include "session/video_settings.h"
#include "store/autostart.h"
#include "store/security.h"
#include "store/settings.h"
#include "store/trust.h"
#include "views/settings_links.h"
#include "views/theme.h"
#include "views/widgets.h"

namespace jx {
namespace {

// Carries out what the settings page asks for and gathers what it shows. `fill_settings_view`
// copies live and stored state into `views.settings`; `run_settings_request` goes the other way,
// applying one request and reporting failures as toasts or log lines. The interface scale is
// shared through `g_ui_zoom`: `set_ui_zoom` stores it, `rebuild_fonts_for_zoom` bakes glyphs for
// it and `apply_ui_zoom_to_frame_input` converts the frame's coordinates, so a frame's fonts and
// layout need the same value. The remaining functions follow the system's colour scheme, check a
// new password and turn the route record into JSON or a typed snapshot, with this helper writing
// an empty address as null.
nlohmann::json address_or_null(const std::string& address) {
  return address.empty() ? nlohmann::json(nullptr) : nlohmann::json(address);
}

// The monitors GLFW enumerates, clamped to 1..255; 1 without a GLFW context (tests).
uint32_t count_monitors() {
  if (glfwGetCurrentContext() == nullptr) return 1;
  int count = 0;
  glfwGetMonitors(&count);
  // GLFW reports a count of 0 when it finds no monitor or fails; the lower bound turns that into
  // 1.
  return static_cast<uint32_t>(std::clamp(count, 1, 255));
}

// Atomic, so the zoom may be set and read from different threads. It starts equal to
// `g_font_zoom`, so no font rebuild happens until the zoom really changes.
std::atomic<float> g_ui_zoom{1.0f};
float g_font_zoom = 1.0f;  // the zoom the font atlas was last built for; UI thread only

}  // namespace

void set_ui_zoom(float zoom) {
  // Needed before the clamp, because NaN compares false with both bounds and would pass through
  // it. Infinity becomes 1 as well, not the largest scale.
  if (!std::isfinite(zoom)) zoom = 1.0f;
  g_ui_zoom.store(std::clamp(zoom, kMinUiScale, kMaxUiScale));
}

float ui_zoom() { return g_ui_zoom.load(); }

// Shrinks the logical window and enlarges the framebuffer scale by the same factor, so their
// product stays the real pixel size. At zoom 1.25 a 1600x900 window becomes 1280x720 with scale
// 1.25, and a mouse at x 800 moves to 640. The values in `io` must be fresh each time: a second
// call on the same ones would divide them again.
void apply_ui_zoom_to_frame_input() {
  const float zoom = ui_zoom();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(io.DisplaySize.x / zoom, io.DisplaySize.y / zoom);
  io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * zoom, io.DisplayFramebufferScale.y * zoom);
  // ImGui marks an absent mouse with a huge negative position, which is a sign and not a
  // coordinate, so it is left unscaled.
  if (ImGui::IsMousePosValid(&io.MousePos)) io.MousePos = ImVec2(io.MousePos.x / zoom, io.MousePos.y / zoom);
}

// Returns true only when the fonts were installed anew. At zoom 1.5 glyphs are baked at 1.5 times
// the base size and drawn at 1/1.5 of that, so text keeps its logical size but has the pixels for
// the enlarged framebuffer.
bool rebuild_fonts_for_zoom() {
  JX_ASSERT_UI_THREAD();
  const float zoom = ui_zoom();
  // An exact comparison is enough, since `g_font_zoom` is a copy of an earlier `ui_zoom()` result
  // and not a computed value.
  if (zoom == g_font_zoom) return false;
  g_font_zoom = zoom;
  InstalledFonts fonts = install_fonts(kBaseFontPx * zoom, cjk_font_candidates(), mono_font_candidates());
  set_view_fonts(fonts.cjk, fonts.mono);
  // Glyphs are baked `zoom` times larger; the toolkit draws them at the logical size, which
  // the framebuffer scale then enlarges again.
  ImGui::GetIO().FontGlobalScale = 1.0f / zoom;
  return true;
}

void App::follow_system_theme() {
  if (!views.theme_follow_system) return;
  // The watch starts the first time the theme is to follow the system, and is kept if that option
  // is later switched off.
  if (!colour_scheme) {
    // The callback holds its own copy of the repaint handle and not the `App`; it only asks for a
    // frame, and the new scheme is read below when that frame runs.
    colour_scheme = ColourSchemeWatch::start("", [repaint = repaint_handle] {
      if (repaint) repaint->request_repaint_after(0);
    });
  }
  const bool dark = colour_scheme->dark();
  // Leaves the style alone while nothing changed, which keeps repeated calls cheap.
  if (dark == views.dark_theme) return;
  views.dark_theme = dark;
  views.theme_index = dark ? 1 : 0;
  if (ImGui::GetCurrentContext() != nullptr) apply_theme_visuals(dark);
}

std::string route_diagnostics_json(const RouteDiagnostics& route) {
  // nlohmann's object type is a sorted map: members come out in name order whatever the
  // order of insertion.
  nlohmann::json history = nlohmann::json::array();
  for (const RouteRecord& record : route.history) {
    // nlohmann takes a brace list for an object only if each element is a pair that starts with a
    // string; a change to that shape would silently give an array.
    history.push_back({{"path", record.path},
                       {"relay", address_or_null(record.relay)},
                       {"signal", address_or_null(record.signal)}});
  }
  nlohmann::json failure(nullptr);
  if (route.last_failure) {
    // Here the addresses go in as they stand: an empty one stays an empty string, where the
    // history has null.
    failure = {{"relay", route.last_failure->relay},
               {"signal", route.last_failure->signal},
               {"stage", route.last_failure->stage}};
  }
  nlohmann::json snapshot = {{"history", std::move(history)}, {"last_failure", std::move(failure)},
                             {"stage", route.stage}};
  // The indent of -1 keeps the text on one line. The `replace` handler puts U+FFFD in place of
  // invalid UTF-8, on which `dump` would otherwise throw.
  return snapshot.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

DiagnosticsSnapshot route_diagnostics_snapshot(const RouteDiagnostics& route) {
  DiagnosticsSnapshot snapshot;
  snapshot.stage = route.stage;
  if (route.last_failure) {
    snapshot.last_failure =
        DiagnosticsSnapshot::Failure{route.last_failure->stage, route.last_failure->signal, route.last_failure->relay};
  }
  // The braces fill the members by position, so the order must follow the snapshot's struct: the
  // signal comes before the relay.
  for (const RouteRecord& record : route.history) snapshot.history.push_back({record.path, record.signal, record.relay});
  return snapshot;
}

// Both entries are compared without outer white space: " abcd" and "abcd " match. Length is
// checked first, so " abc " is too short whatever the confirmation holds.
std::optional<PasswordRefusal> check_new_password(std::string_view password, std::string_view confirmation) {
  const std::string_view trimmed = trim_unicode(password);
  if (trimmed.size() < 4) return PasswordRefusal::kTooShort;
  if (trimmed != trim_unicode(confirmation)) return PasswordRefusal::kMismatch;
  return std::nullopt;
}

void App::fill_settings_view() {
  // The password fields in this view are left out of the refill; overwriting them here would wipe
  // what the user is typing.
  SettingsView& s = views.settings;
  s.autostart_enabled = shell.autostart_enabled;
  s.minimize_to_tray = shell.minimize_to_tray;
  s.tray_ready = tray_icon_ready(runtime);
  s.ui_scale = shell.ui_scale;
  const ClientLockState& lock = client_lock.state();
  s.security_password_set = lock.security_password_set;
  s.lock_on = lock.lock_on;
  s.lock_on_remote = lock.lock_on_remote;
  s.lock_on_start = lock.lock_on_start;
  s.lock_on_min = lock.lock_on_min;
  // Read again every frame the page is shown, so that changes made elsewhere appear at once.
  s.trusted.clear();
  for (const auto& [id, record] : load_trusted_devices()) {
    // The view learns only whether a device key is stored, not the key itself.
    s.trusted.push_back(TrustedDeviceRow{id, record.permissions, record.device_key.has_value()});
  }
  s.monitor_count = count_monitors();
}

void App::end_session_of_device(std::string_view device_id) {
  connection.end_session_of_device(device_id);
}

void App::run_settings_request(SettingsRequest request) {
  namespace r = settings_request;
  // A `return` inside a branch leaves only this lambda. The chain has no final `else`, so a new
  // request type without a branch would compile and do nothing.
  std::visit(
      [&](auto&& q) {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, r::SetAutostart>) {
          std::error_code error;
          // The link gives the running program's path whatever the working directory or the
          // command line was.
          const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
          if (error) {
            show_toast(ui, "设置失败：拿不到程序路径：" + error.message());
            return;
          }
          Status written = set_autostart(q.on, program);
          if (!written.ok()) {
            show_toast(ui, "设置失败：" + written.error().text);
            return;
          }
          // Changed only after the entry was written, so after a failure the page goes on showing
          // the earlier state.
          shell.autostart_enabled = q.on;
          show_toast(ui, q.on ? kAutostartOnText : kAutostartOffText);
          append_audit_log(q.on ? "开启开机自启" : "关闭开机自启", "");
        } else if constexpr (std::is_same_v<Q, r::SetFlag>) {
          Status saved;
          switch (q.flag) {
            case SettingFlag::kMinimizeToTray:
              // Unlike autostart, the switch changes before the write: if that fails, the new
              // value stays in `shell` and the toast says it was not saved.
              shell.minimize_to_tray = q.on;
              saved = write_flag_file(kFlagMinimizeToTray, q.on);
              break;
            case SettingFlag::kLockOn:
            case SettingFlag::kLockOnRemote:
            case SettingFlag::kLockOnStart:
            case SettingFlag::kLockOnMin:
              saved = client_lock.set_switch(q.flag, q.on);
              break;
            case SettingFlag::kPrivacyMode:
              append_audit_log("切换隐私模式", q.on ? "开" : "关");
              return;
          }
          if (!saved.ok()) {
            show_toast(ui, format_text(kSettingNotSavedToast, {saved.error().text}));
            return;
          }
          // Only a warning: the setting stays on and saved although there is no tray icon yet.
          if (q.flag == SettingFlag::kMinimizeToTray && q.on && !tray_icon_ready(runtime)) {
            show_toast(ui, kTrayNotReadyToast);
          }
        } else if constexpr (std::is_same_v<Q, r::SetUiScale>) {
          shell.ui_scale = q.scale;
          // The zoom applies before the write, so a failed write loses only the stored value. The
          // glyphs follow at the next `rebuild_fonts_for_zoom`.
          set_ui_zoom(q.scale);
          if (Status saved = write_ui_scale(q.scale); !saved.ok()) {
            show_toast(ui, format_text(kSettingNotSavedToast, {saved.error().text}));
          }
        } else if constexpr (std::is_same_v<Q, r::SelectVideoKey>) {
          connection.select_video_settings(q.key, load_video_settings(q.key));
        } else if constexpr (std::is_same_v<Q, r::SavePassword>) {
          // The password is trimmed again when stored below, so what is kept is exactly what
          // passed this check.
          if (std::optional<PasswordRefusal> refusal = check_new_password(q.password, q.confirmation)) {
            const bool short_one = *refusal == PasswordRefusal::kTooShort;
            log_line(short_one ? "设置页：密码少于 4 位被拒" : "设置页：两次密码不一致被拒");
            show_toast(ui, short_one ? kPasswordTooShortToast : kPasswordMismatchToast);
            return;
          }
          // A failed write is reported, not taken for a stored password.
          Status stored = client_lock.store_password(trim_unicode(q.password), *runtime.clock);
          if (!stored.ok()) {
            show_toast(ui, stored.error().text);
            return;
          }
          // Reached only once the password is stored; after a refusal or a failed write the typed
          // text stays for another try.
          views.settings.new_password_text.clear();
          views.settings.confirm_password_text.clear();
          show_toast(ui, kPasswordSavedToast);
          append_audit_log("设置固定密码", "设置页");
        } else if constexpr (std::is_same_v<Q, r::ClearPassword>) {
          Status cleared = client_lock.clear_password(*runtime.clock);
          if (!cleared.ok()) {
            show_toast(ui, cleared.error().text);
            return;
          }
          views.settings.new_password_text.clear();
          views.settings.confirm_password_text.clear();
          show_toast(ui, kPasswordClearedToast);
          append_audit_log("清除固定密码", "设置页");
          // A second step with its own outcome: if it fails, the password is already gone, and
          // this toast comes in addition to the one above.
          if (Status saved = client_lock.switch_off_lock(); !saved.ok()) {
            show_toast(ui, format_text(kSettingNotSavedToast, {saved.error().text}));
          }
        } else if constexpr (std::is_same_v<Q, r::SetTrustedRights>) {
          // The device's live session ends first, whatever the write does.
          end_session_of_device(q.device_id);
          Status saved = set_trusted_device_permissions(q.device_id, q.permissions);
          show_toast(ui, saved.ok() ? kRightsSavedToast : kRightsFailedToast);
        } else if constexpr (std::is_same_v<Q, r::RevokeTrust>) {
          // The session ends before the trust record is touched, so the device is disconnected
          // even when the removal fails.
          end_session_of_device(q.device_id);
          // `std::nullopt` in place of a record removes the device's entry.
          Status removed = save_trusted_device(q.device_id, std::nullopt);
          if (!removed.ok()) {
            show_toast(ui, kTrustRevokeFailedToast);
            return;
          }
          show_toast(ui, kTrustRevokedToast);
          append_audit_log("撤销设备信任", q.device_id);
        } else if constexpr (std::is_same_v<Q, r::ReadDiagnostics>) {
          // The text and the typed rows are taken in the same step, so both describe the same
          // route.
          views.settings.route_diagnostics_text = route_diagnostics_json(connection.route());
          views.settings.route_diagnostics = route_diagnostics_snapshot(connection.route());
        } else if constexpr (std::is_same_v<Q, r::CopyText>) {
          if (ImGui::GetCurrentContext() != nullptr) ImGui::SetClipboardText(q.text.c_str());
        } else if constexpr (std::is_same_v<Q, r::OpenLink>) {
          if (Status opened = runtime.open_link(q.url); !opened.ok()) log_line(opened.error().text);
        }
      },
      std::move(request));
}

}  // namespace jx
