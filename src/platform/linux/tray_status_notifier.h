#pragma once
// The tray as a StatusNotifierItem on the session bus, spoken with libdbus on "jx-tray": the item
// (org.kde.StatusNotifierItem) at "/org/ayatana/NotificationItem/<id>" and its menu
// (com.canonical.dbusmenu) at ".../<id>/Menu", registered with the StatusNotifierWatcher (the
// host of the notification area). The host draws the menu; the icon is ready while a watcher has
// taken the item, and registers again whenever a watcher appears.

#include <memory>

#include "base/result.h"
#include "platform/tray.h"

namespace jx {

// Starts "jx-tray"; fails when the thread cannot start. The thread ends by itself (and the tray
// counts as not running) when the session bus cannot be reached.
Result<std::unique_ptr<Tray>> create_status_notifier_tray(TrayConfig config);

}  // namespace jx
