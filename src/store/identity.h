#pragma once
// This device's fixed ID ("identity.json"), its display name, and the two short-lived codes
// (one-time password and assist code) with their acceptance rule.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace jx {

// Path of "identity.json" in the data directory.
std::filesystem::path identity_file_path();

// The text between the quotes of the first string value after the key `key` in `text`, found by
// a plain text search (not a JSON parse): "\"key\"", then ':', then two double quotes.
std::optional<std::string> json_string_field(std::string_view text, std::string_view key);

// The nine-digit ID made from a wall-clock reading in nanoseconds since 1970.
std::string device_id_from_nanos(uint64_t nanos);

// True for the IDs this program makes: nine ASCII digits, the first not 0.
bool is_device_id_form(std::string_view text);

// "identity.json" is a few bytes; a larger file is not one this program wrote and is not read.
inline constexpr size_t kIdentityFileMaxBytes = 4096;

struct DeviceIdOutcome {
  std::string id;
  // Ok, or why a newly made ID could not be stored: it then serves this run only, and the next
  // start makes another one.
  Status stored;
  // Where a file whose content was not a usable ID was moved before the new ID was stored
  // ("identity.json.bad-" and the wall-clock seconds); empty when there was none, or when it
  // could not be moved (the start-up log then names the failure).
  std::filesystem::path set_aside;
};

// Reads the ID from "identity.json"; when the file is missing, unreadable or holds no "id"
// string of the device-ID form (or is larger than kIdentityFileMaxBytes), makes a new ID from
// `clock`'s wall time and stores it (the file is replaced in one step, never left short). A file
// with unusable content is first moved aside, never deleted, and the start-up log says so.
// Called once on the UI thread.
DeviceIdOutcome load_or_create_device_id(Clock& clock);

// Start-up log lines for a stored ID that was not used: the reason, then where the file went
// (or why it could not be moved).
inline constexpr std::string_view kStoredIdSetAsideLog = "设备 ID 文件无效（{}），已改名为 {} 保留，并生成新的设备 ID";
inline constexpr std::string_view kStoredIdNotMovedLog = "设备 ID 文件无效（{}），未能改名保留（{}），将生成新的设备 ID";
inline constexpr std::string_view kStoredIdTooLarge = "文件过大";
inline constexpr std::string_view kStoredIdNotText = "不是 UTF-8 文本";
inline constexpr std::string_view kStoredIdMalformed = "ID 不是九位数字";

// What the user is told when a new ID could not be stored, with the error's text.
inline constexpr std::string_view kDeviceIdNotStored = "设备 ID 未能保存：{}。本次照常使用，但下次启动会换成新的 ID";

// COMPUTERNAME, else HOSTNAME, else the host name of the system, else "我的电脑".
std::string device_name();

// Eight characters of kTempCodeAlphabet drawn from the system's random source.
std::string new_one_time_password();
// Four alphabet characters, "-", four more.
std::string new_assist_code();

inline constexpr std::string_view kTempCodeAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
// Codes are accepted while fewer than this many whole seconds have passed since their creation.
inline constexpr int64_t kTempCodeLifetimeSeconds = 600;

// The host's current one-time password and assist code with their common creation time
// (milliseconds on the monotonic clock).
struct TempCodes {
  std::string one_time_password;
  std::string assist_code;
  int64_t created_ms = 0;
};

// Fresh codes (one-time password first, then the assist code) stamped with `clock`'s
// monotonic time.
TempCodes regenerate_temp_codes(Clock& clock);

// True when `input`, trimmed of white space, is not empty and equals either code (ASCII letters
// compared without regard to case), while the codes are younger than 600 whole seconds at
// `now_ms`. Reads only.
bool check_temp_code(const TempCodes& codes, int64_t now_ms, std::string_view input);

}  // namespace jx
