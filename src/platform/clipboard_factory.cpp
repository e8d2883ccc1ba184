// Picks the clipboard of this platform.

#include "base/log.h"
#include "platform/clipboard.h"

#ifdef __linux__
#include "platform/linux/clipboard_x11.h"
#endif

namespace jx {

std::shared_ptr<Clipboard> create_clipboard() {
#ifdef __linux__
  auto clipboard = create_x11_clipboard();
  if (clipboard.ok()) return std::move(clipboard).value();
  log_line("X11 剪贴板不可用：" + clipboard.error().text);
#else
  log_line("当前平台没有剪贴板实现");
#endif
  return std::make_shared<NullClipboard>();
}

}  // namespace jx
