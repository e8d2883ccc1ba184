// Picks the input injector of this platform.

#include "base/log.h"
#include "platform/input_injector.h"

#ifdef __linux__
#include "platform/linux/input_injector_x11.h"
#endif

namespace jx {

// Tries X11 injection on Linux and falls back to a NullInjector after logging a message, so the
// caller receives an object instead of an error.
std::unique_ptr<InputInjector> create_input_injector() {
#ifdef __linux__
  auto injector = create_x11_injector();
  if (injector.ok()) return std::move(injector).value();
  log_line("X11 输入注入不可用：" + injector.error().text);
#else
  log_line("当前平台没有输入注入实现");
#endif
  return std::make_unique<NullInjector>();
}

}  // namespace jx
