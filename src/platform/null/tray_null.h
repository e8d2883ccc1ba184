#pragma once
// The tray of a machine without one: never running, never ready, stopped at once.

#include "platform/tray.h"

namespace jx {

class NullTray final : public Tray {
 public:
  bool running() const override { return false; }
  bool icon_ready() const override { return false; }
  bool stop(int64_t) override { return true; }
};

}  // namespace jx
