#pragma once
// The viewer's answer to a host's device-key challenge, signed with this device's key.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "proto/messages.h"

namespace jx {

inline constexpr std::string_view kDeviceKeyFileName = "device-signing-key";
inline constexpr std::string_view kDeviceKeyWrongLength = "设备密钥文件长度错误";

// The 32-byte signing seed in "device-signing-key" of the data directory. Creates the folder
// when needed and the file only when it does not exist (filled from the system's random source,
// 0600, written whole and flushed before it appears under its name); an existing file is never
// rewritten and must be exactly 32 bytes. Blocks on the disk.
Result<Key32> load_or_create_device_key(const std::filesystem::path& dir);

// The DeviceProof for `challenge` in the session with `connect_target` and `session_id`, or
// none when the key cannot be had (the host's wait then runs out).
std::optional<Control::DeviceProof> answer_device_challenge(const Key32& challenge, std::string_view connect_target,
                                                            uint64_t session_id);

}  // namespace jx
