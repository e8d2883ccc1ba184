#pragma once
// The host's own Sunshine: reading its configured port, probing whether it answers, and starting
// the copy bundled beside the program for the current run.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "services/game_stream/programs.h"

namespace jx {

inline constexpr std::string_view kSunshineProgram = "sunshine";
inline constexpr size_t kSunshineConfigLimit = 262144;

inline constexpr std::string_view kSunshineConfigMissing = "未找到配置文件，检查默认端口";
inline constexpr std::string_view kSunshineConfigReadFailed = "读取配置失败：{}";
inline constexpr std::string_view kSunshineConfigTooLarge = "配置文件过大，未读取";
inline constexpr std::string_view kSunshineConfigRead = "已读取配置文件";
inline constexpr std::string_view kSunshineConfigBadPort = "配置中的 port 无效";

inline constexpr std::string_view kSunshineLockFailed = "无法检查并行启动状态：{}";
inline constexpr std::string_view kSunshineStartLocked = "另一个澄岚进程正在启动 Sunshine";
inline constexpr std::string_view kSunshineAlreadyRunning = "本机已有 Sunshine 正在运行，请使用既有引擎完成配置和配对";
inline constexpr std::string_view kSunshineProcessCheckFailed = "检查已运行的 Sunshine 失败：{}";
inline constexpr std::string_view kSunshineBundleStartFailed = "启动组合包 Sunshine 失败：{}";

// What one look at a Sunshine folder found.
struct SunshineProbe {
  std::string note;
  std::optional<uint16_t> port;
  bool executable_found = false;
  bool engine_answered = false;
  bool console_reachable = false;
};

// The note and port read from a configuration file's bytes (262,144 at most were read; one more
// means too large). Pure.
struct SunshineConfigPort {
  std::string note;
  std::optional<uint16_t> port;
};
SunshineConfigPort sunshine_config_port(std::string_view content, bool over_limit);

// True when an HTTP answer's head has status 200 and its body holds "<root ", "<appversion>",
// "<PairStatus>" and "</root>". Pure.
bool sunshine_answer_ok(std::string_view answer);

// Where a Sunshine folder keeps its program and configuration. A bundle folder holds both;
// an installed Sunshine (the program in an install folder) keeps its configuration in
// $XDG_CONFIG_HOME/sunshine/sunshine.conf, else ~/.config/sunshine/sunshine.conf.
struct SunshineLayout {
  std::filesystem::path program;
  std::filesystem::path config;
};
SunshineLayout sunshine_bundle_layout(const std::filesystem::path& folder);
SunshineLayout sunshine_installed_layout(const std::filesystem::path& folder);

// Reads the configured port and asks 127.0.0.1 at it for /serverinfo (HTTP/1.0, 900 ms); when
// the program exists and the engine does not answer, tries port + 1 within 300 ms. Blocks up to
// about 2.1 s; the 900 ms answer limit runs on `clock`.
SunshineProbe probe_local_sunshine(const SunshineLayout& layout, Clock& clock);

// The bundled copy's folder: engines/Sunshine beside the program.
Result<std::filesystem::path> sunshine_bundle_dir(const GameStreamPrograms& programs);

// True for an absolute local path (not starting with "//").
bool is_local_drive_path(std::string_view text);

// True when a process named "sunshine" (any letter case) runs, read from /proc/*/comm.
Result<bool> sunshine_process_running(const std::filesystem::path& proc_root = "/proc");

// A started bundled Sunshine. The process leads its own process group; dropping the last
// reference kills the whole group (SIGKILL) and reaps the process. Until then the group is one
// of the program's owned groups (platform/owned_groups.h): an end of the process that comes
// first, such as the exit watchdog's, kills it too. Thread-safe.
class SunshineBundleProcess {
 public:
  explicit SunshineBundleProcess(std::unique_ptr<LaunchedProcess> process);
  ~SunshineBundleProcess();
  SunshineBundleProcess(const SunshineBundleProcess&) = delete;
  SunshineBundleProcess& operator=(const SunshineBundleProcess&) = delete;

  // The exit status once ended, else none.
  std::optional<int> exit_status();
  int64_t process_id() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<LaunchedProcess> process_;
};

// The start lock's file in the runtime folder ($XDG_RUNTIME_DIR, else the data folder).
std::filesystem::path sunshine_start_lock_path(const GameStreamPrograms& programs);

// Starts the bundled Sunshine: takes the start lock (flock, not waiting), refuses when a
// "sunshine" process runs, then starts folder/sunshine in its folder as its own process group.
// Errors: the texts above, or the bundle folder's.
Result<std::shared_ptr<SunshineBundleProcess>> start_sunshine_bundle(const GameStreamPrograms& programs,
                                                                      const std::filesystem::path& proc_root = "/proc");

}  // namespace jx
