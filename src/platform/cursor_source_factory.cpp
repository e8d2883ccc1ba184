// Picks the pointer source of this platform.

#include "base/log.h"
#include "platform/cursor_source.h"

#ifdef __linux__
#include "platform/linux/cursor_source_x11.h"
#endif

namespace jx {

std::unique_ptr<CursorSource> create_cursor_source() {
#ifdef __linux__
  auto source = create_x11_cursor_source();
  if (source.ok()) return std::move(source).value();
  log_line("X11 光标读取不可用：" + source.error().text);
#else
  log_line("当前平台没有光标读取实现");
#endif
  return std::make_unique<NullCursorSource>();
}

}  // namespace jx
