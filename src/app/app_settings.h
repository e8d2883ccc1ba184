#pragma once
// Pieces of the settings page's glue that stand alone: the diagnostics snapshot and the check
// of a new security password. Pure functions; the frame update calls them under the lock.

#include <optional>
#include <string>
#include <string_view>

#include "connect/route_history.h"
#include "views/settings_state.h"

namespace jx {

// The size of the interface fonts at scale 1.0, in points.
inline constexpr float kBaseFontPx = 16.0f;

// The interface zoom ("界面大小"): every size on screen is multiplied by it. The frame loop
// hands the toolkit a display `zoom` times smaller and a framebuffer scale `zoom` times larger,
// so that every view's sizes grow with it, and rebuilds the font atlas at the zoomed size so
// that text stays sharp. Any thread may set it; the loop reads it on the UI thread.
void set_ui_zoom(float zoom);
float ui_zoom();
// UI thread, between the platform backend's new frame and ImGui::NewFrame: scales the display
// size, the framebuffer scale and the pointer position by the zoom.
void apply_ui_zoom_to_frame_input();
// UI thread, before the renderer's new frame: when the zoom changed since the atlas was built,
// rebuilds it at kBaseFontPx × zoom (the views' fonts are replaced) and returns true, so that
// the caller recreates the font texture.
bool rebuild_fonts_for_zoom();

// The route diagnostics as compact JSON with members sorted by name: "history" (each record as
// {"path","relay","signal"}, null for a missing address; no device IDs), "last_failure" (its
// relay, signal and stage, or null) and "stage".
std::string route_diagnostics_json(const RouteDiagnostics& route);
// The same diagnostics for the lines "连接诊断" shows (device IDs left out as well).
DiagnosticsSnapshot route_diagnostics_snapshot(const RouteDiagnostics& route);

// Why a new security password is refused, or nothing when `password` and `confirmation`,
// trimmed of surrounding white space, may be stored.
enum class PasswordRefusal : uint8_t { kTooShort, kMismatch };
std::optional<PasswordRefusal> check_new_password(std::string_view password, std::string_view confirmation);

}  // namespace jx
