#pragma once
// The tray as a StatusNotifierItem through libayatana-appindicator3. GTK runs on "jx-tray" only,
// which also runs GLib's default main context; the item needs an X display, a session bus and a
// StatusNotifierWatcher (the host of the notification area).

#include <memory>

#include "base/result.h"
#include "platform/tray.h"

namespace jx {

// Starts "jx-tray"; fails when the thread cannot start. The thread ends by itself (and the
// tray counts as not running) when GTK cannot open the display.
Result<std::unique_ptr<Tray>> create_appindicator_tray(TrayConfig config);

}  // namespace jx
