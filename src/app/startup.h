#pragma once
// The program's start: which course the command line selects, the self-tests, the start-up
// failure box and the application start with its single-instance check. Main thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jx {

inline constexpr std::string_view kErrorBoxCaption = "澄岚远程 · 启动失败";
// The window could not be opened although the desktop's display answers: the graphics stack.
inline constexpr std::string_view kWindowFailedText =
    "界面初始化失败，通常是显卡驱动或 OpenGL 不可用。\n\n{}\n\n请在本机桌面重试；如日志显示的 OpenGL 版本低于 3.0，"
    "请安装显卡驱动（Mesa 或显卡厂商提供的驱动）。\n详细日志：{}";
// No display to open a window on (DISPLAY unset, or no X server answers there).
inline constexpr std::string_view kNoDesktopText =
    "无法连接到图形桌面（没有可用的 X 显示，请检查 DISPLAY）。\n\n{}\n\n请在桌面会话中启动澄岚远程。\n详细日志：{}";
inline constexpr std::string_view kUnknownProvider = "未知的第三方服务";

struct StartCourse {
  enum class Kind { kProviderWindow, kGraphicsSelftest, kTunnelSelftest, kTermSelftest, kApplication };
  Kind kind = Kind::kApplication;
  std::string value;          // provider id, or the tunnel self-test's value
  bool start_hidden = false;  // "-t", "--tray" or "--minimized" anywhere
};

// `args` holds every argument, the program path first. Options compare byte for byte; options
// that are not known are ignored.
StartCourse choose_start_course(const std::vector<std::string>& args);

enum class BoxIcon { kError, kInformation };

// Shows a modal message box (zenity or xmessage when a display and one of them exist) and always
// writes the text to standard error. Without a display it never blocks.
void show_error_box(std::string_view caption, std::string_view text, BoxIcon icon = BoxIcon::kError);

// Removes what interrupted runs left in the program's own folders: temporary files of the atomic
// writer in the data directory and its "video" folder, part files of unfinished downloads in
// "downloads"; only those last changed before `started_wall_ns` (nanoseconds since 1970), so
// nothing a running writer has open now. Logs and returns how many were removed. Called once the
// single-instance lock is held.
size_t remove_interrupted_writes(int64_t started_wall_ns);
inline constexpr std::string_view kLeftoversRemovedLog = "已清理上次中断留下的临时文件 {} 个";

// The whole program; returns the process's exit code.
int run_program(const std::vector<std::string>& args);

}  // namespace jx
