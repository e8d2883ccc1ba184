// Picks the tray of this platform.

#include <cstdlib>

#include "base/log.h"
#include "platform/null/tray_null.h"
#include "platform/tray.h"

#ifdef __linux__
#include "platform/linux/tray_status_notifier.h"
#endif

namespace jx {

std::unique_ptr<Tray> create_tray(TrayConfig config) {
#ifdef __linux__
  const char* display = std::getenv("DISPLAY");
  // A DISPLAY that is set but empty counts as no display.
  if (display == nullptr || display[0] == '\0') {
    log_line("托盘不可用：没有 X 显示");
    return std::make_unique<NullTray>();
  }
  Result<std::unique_ptr<Tray>> tray = create_status_notifier_tray(std::move(config));
  if (tray.ok()) return std::move(tray).value();
  log_line_timestamped("托盘线程启动失败");
#else
  (void)config;
#endif
  // On Linux this is also reached after a failed start, when `config` may already be moved from;
  // the null tray needs nothing from it.
  return std::make_unique<NullTray>();
}

}  // namespace jx
