#pragma once
// The viewer's Moonlight: its settings file "moonlight.json", the stream size it is given, and
// starting it to pair with or stream from a Sunshine host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "services/game_stream/programs.h"

namespace jx {

inline constexpr std::string_view kMoonlightSettingsFile = "moonlight.json";
inline constexpr std::string_view kMoonlightClientFolder = "moonlight-client";
inline constexpr std::string_view kMoonlightProgram = "moonlight";

inline constexpr std::string_view kMoonlightSaveFailed = "无法保存设置：{}";
inline constexpr std::string_view kMoonlightHostInvalid = "请输入 Sunshine 主机的 IP 地址或主机名，可附端口";
inline constexpr std::string_view kMoonlightPathInvalid = "请填写官方 Moonlight.exe 的完整本地路径";
inline constexpr std::string_view kMoonlightNotFound =
    "未找到 Moonlight。请安装官方 Windows 版，或填写便携版 Moonlight.exe 的完整路径。";
inline constexpr std::string_view kMoonlightFolderFailed = "无法准备 Moonlight 的本地配对目录：{}";
inline constexpr std::string_view kMoonlightAppInvalid = "请输入 Sunshine 发布的应用名称";
inline constexpr std::string_view kMoonlightStartFailed = "无法启动 Moonlight：{}";

struct MoonlightSettings {
  std::string host;
  std::string app = "Desktop";
  std::string executable;  // empty: automatic search
  std::string identity;    // the confirmed Sunshine host identity

  bool operator==(const MoonlightSettings&) const = default;
};

// The settings in `data_dir`/moonlight.json; defaults for a missing, unreadable or malformed
// file and for every missing or non-string member. Never fails.
MoonlightSettings load_moonlight_settings(const std::filesystem::path& data_dir);
// Writes the file whole (atomically) as compact JSON, "host", "app" and "executable" trimmed.
// Error: "无法保存设置：{}" with the system's text.
Status save_moonlight_settings(const std::filesystem::path& data_dir, const MoonlightSettings& settings);

struct MoonlightAspect {
  uint32_t width = 0;
  uint32_t height = 0;
};

// "{w}x{h}" for a long edge and an aspect (16:9 unless both parts are non-zero); both sides
// even and at least 2. Computed in 64 bits, so any 32-bit aspect is safe.
std::string moonlight_resolution(uint16_t long_edge, std::optional<MoonlightAspect> aspect);

struct MoonlightPair {};
struct MoonlightStream {
  std::string app;
  uint32_t bitrate_kbps = 0;
  uint16_t long_edge = 0;
  uint8_t fps = 0;
  std::optional<MoonlightAspect> aspect;
};
using MoonlightLaunchRequest = std::variant<MoonlightPair, MoonlightStream>;

// The Moonlight program to start: a configured path (absolute, named "moonlight" in any letter
// case, an existing regular file), else engines/Moonlight/moonlight beside the program, else
// "moonlight" in the install folders. Errors: the texts above.
Result<std::filesystem::path> find_moonlight(std::string_view configured, const GameStreamPrograms& programs);

// The arguments Moonlight gets (without the program). Errors: the host and app texts.
Result<std::vector<std::string>> moonlight_arguments(std::string_view host_text, const MoonlightLaunchRequest& request);

// Starts Moonlight in <data>/moonlight-client (created, with an empty "portable.dat" kept as it
// is) and does not wait for it. Errors: the texts above.
Status launch_moonlight(std::string_view executable, std::string_view host_text, const MoonlightLaunchRequest& request,
                        const GameStreamPrograms& programs);

}  // namespace jx
