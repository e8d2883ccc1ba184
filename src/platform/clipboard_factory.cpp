// Picks the clipboard of this platform.

#include "base/log.h"
#include "platform/clipboard.h"

#ifdef __linux__
#include "platform/linux/clipboard_x11.h"
#endif

namespace jx {

std::shared_ptr<Clipboard> create_clipboard() {
  static std::mutex mu;
  static std::shared_ptr<Clipboard> shared;
  std::lock_guard lock(mu);
  if (shared) return shared;
#ifdef __linux__
  auto clipboard = create_x11_clipboard();
  if (clipboard.ok()) {
    shared = std::move(clipboard).value();
    return shared;
  }
  log_line("X11 剪贴板不可用：" + clipboard.error().text);
#else
  log_line("当前平台没有剪贴板实现");
#endif
  return std::make_shared<NullClipboard>();
}

}  // namespace jx
