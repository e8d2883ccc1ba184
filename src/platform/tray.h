#pragma once
// The notification-area icon with its menu. The tray runs on a thread of its own ("jx-tray")
// and reports to its owner only through the callbacks it was given, which run on that thread
// and must not block.
//
// Linux: a StatusNotifierItem with a dbusmenu menu on the session bus (libdbus on "jx-tray"); the
// host of the notification area draws the menu, so an item is chosen by the host, not by this
// program. Without a display, or when the tray is not built for the platform, a null tray stands
// in: never running, never ready. Without a session bus the tray thread ends at once: not
// running, never ready.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/picture.h"

namespace jx {

// One menu entry; an empty label makes a separator (its id is not used).
struct TrayMenuItem {
  int id = 0;
  std::string label;
};

struct TrayConfig {
  // Names the icon on the session bus: the menu is served at
  // "/org/ayatana/NotificationItem/<id>/Menu".
  std::string id = "chenglan_remote";
  std::string title;  // the icon's tooltip and title
  std::vector<TrayMenuItem> menu;
  // A private folder (0700) in which the icon's picture is written.
  std::filesystem::path icon_dir;
  // An entry was chosen (its id). On "jx-tray".
  std::function<void(int)> on_item;
  // The entry that the icon's own activation (the host's secondary activation, a middle click)
  // chooses; 0 for none.
  int activate_item_id = 0;
  // The icon became ready (true: the host took it) or was lost (false). On "jx-tray".
  std::function<void(bool)> on_ready_changed;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Whether the tray thread is up and its icon was handed to the session bus.
  virtual bool running() const = 0;
  // Whether a host of the notification area currently shows the icon.
  virtual bool icon_ready() const = 0;
  // Asks the tray thread to end and waits at most `limit_ms` for it; true when it ended (or never
  // ran). A thread that does not end in time is abandoned. Any thread except "jx-tray".
  virtual bool stop(int64_t limit_ms) = 0;
};

// Starts this platform's tray; a null tray (after logging why) when none can be made.
std::unique_ptr<Tray> create_tray(TrayConfig config);

// The icon drawn when the program ships no picture: a rounded blue square, darker towards the
// bottom, with a white dot and the right part of a white ring. Straight (not premultiplied) RGBA
// of side × side pixels; `side` below 16 counts as 16.
CapturedFrame fallback_tray_icon(int side);

}  // namespace jx
