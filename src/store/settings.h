#pragma once
// One-value settings files in the data directory: on/off flags ("<key>.txt" holding "1" or
// "0") and the UI scale ("ui_scale.txt"); and `json_u64_field`, a text search for a number in a
// JSON reply. Reads never fail (every problem yields the default); writes replace the file in
// one step and report a failure (the old value then stays).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace jx {

// Flag keys and their defaults.
inline constexpr std::string_view kFlagLockOn = "lock_on";                // off
inline constexpr std::string_view kFlagLockOnRemote = "lock_on_remote";   // on
inline constexpr std::string_view kFlagLockOnStart = "lock_on_start";     // off
inline constexpr std::string_view kFlagLockOnMin = "lock_on_min";         // off
inline constexpr std::string_view kFlagMinimizeToTray = "minimize_to_tray";  // off

std::filesystem::path flag_file_path(std::string_view key);
// On exactly when the trimmed content is "1"; `fallback` when the file is missing or unreadable.
bool read_flag_file(std::string_view key, bool fallback);
Status write_flag_file(std::string_view key, bool on);

inline constexpr float kMinUiScale = 0.8f;
inline constexpr float kMaxUiScale = 2.0f;

std::filesystem::path ui_scale_path();
// The trimmed text as a finite decimal number clamped to 0.8-2.0, or nothing when the text is
// not exactly such a number (NaN and infinities are refused; no locale is consulted).
std::optional<float> parse_ui_scale(std::string_view text);
// The stored scale, 1.0 when the file is missing or unparsable.
float read_ui_scale();
// "1.25": `scale` rounded to a multiple of 0.05, clamped, two decimals (1.00 for a non-finite
// value).
std::string format_ui_scale(float scale);
Status write_ui_scale(float scale);

// The toast of a setting that could not be stored, with the error's text: the new value holds
// for this run only.
inline constexpr std::string_view kSettingNotSavedToast = "设置未能保存：{}";

// The unsigned number written right after "\"key\":" in `text` (white space may follow the
// colon), or 0 when absent, not digits or out of range. A text search, not a JSON parse.
uint64_t json_u64_field(std::string_view text, std::string_view key);

}  // namespace jx
