// Picks the screen capturer of this platform.

#include "base/log.h"
#include "platform/screen_capturer.h"

#ifdef __linux__
#include "platform/linux/screen_capturer_x11.h"
#endif

namespace jx {

std::unique_ptr<ScreenCapturer> create_screen_capturer(std::shared_ptr<const CaptureExclusion> exclusion) {
#ifdef __linux__
  X11CaptureOptions options;
  options.exclusion = std::move(exclusion);
  auto capturer = create_x11_capturer(options);
  if (capturer.ok()) return std::move(capturer).value();
  // This branch does not return: control goes on to the shared NullCapturer below, so the caller
  // still gets a usable object and meets the failure only in its captures and its 0 × 0 size.
  log_line("X11 采集不可用：" + capturer.error().text);
#else
  log_line("当前平台没有屏幕采集实现");
#endif
  return std::make_unique<NullCapturer>();
}

}  // namespace jx
