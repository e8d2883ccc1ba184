#pragma once
// A private session bus and a small StatusNotifierWatcher on it, for tests of the tray without a
// desktop: the watcher takes "org.kde.StatusNotifierWatcher", records the items that register,
// and drives an item as a notification-area host would (its dbusmenu layout and events, its
// secondary activation).

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace jx::testing {

// `dbus-daemon --session` on a socket in a temporary folder; stopped when the object goes, and
// with the test process when that ends first (so started from the test's own thread).
class SessionBus {
 public:
  // `environment` ("NAME=value") is added to the daemon's, and so to the services it starts.
  // Returns once the daemon accepts connections.
  static Result<std::unique_ptr<SessionBus>> start(const std::vector<std::string>& environment = {});
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  // The bus's address, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  SessionBus(pid_t pid, std::string dir, std::string address)
      : pid_(pid), dir_(std::move(dir)), address_(std::move(address)) {}
  pid_t pid_;
  std::string dir_;
  std::string address_;
};

// One registered StatusNotifierItem.
struct SniItem {
  std::string bus_name;
  std::string path;
};

// One entry of an item's menu as the host reads it (dbusmenu GetLayout).
struct SniMenuEntry {
  int id = 0;
  std::string label;  // empty for a separator
  bool separator = false;
};

// A host's view of the bus: the items a watcher (ours or a real panel's) lists, and calls on
// them.
class SniClient {
 public:
  static Result<std::unique_ptr<SniClient>> connect(const std::string& bus_address);
  ~SniClient();
  SniClient(const SniClient&) = delete;
  SniClient& operator=(const SniClient&) = delete;

  // Whether `name` has an owner on the bus now.
  bool name_has_owner(const std::string& name);
  // The items the watcher lists ("RegisteredStatusNotifierItems"); empty without a watcher.
  std::vector<SniItem> watcher_items();
  Result<std::vector<SniMenuEntry>> menu(const SniItem& item);
  Status click(const SniItem& item, const std::string& label);
  Status secondary_activate(const SniItem& item);

 private:
  explicit SniClient(void* connection) : connection_(connection) {}
  void* connection_;  // GDBusConnection
};

class SniWatcher {
 public:
  // Owns the watcher's name on the bus at `bus_address` (runs its own GLib context on a thread).
  static Result<std::unique_ptr<SniWatcher>> start(const std::string& bus_address);
  // Leaves the bus (the items see the watcher go).
  ~SniWatcher();
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  // The items registered so far, in order.
  std::vector<SniItem> items() const;

  // The item's menu, top level, in order.
  Result<std::vector<SniMenuEntry>> menu(const SniItem& item);
  // Sends the "clicked" event to the menu entry labelled `label`.
  Status click(const SniItem& item, const std::string& label);
  // Calls the item's SecondaryActivate (a middle click on the icon).
  Status secondary_activate(const SniItem& item);
  // Calls `interface`.`method` on the item's object, or on its menu's with `on_menu`, with the
  // arguments in GVariant text ("(0, -1, @as [])"). The answer in GVariant text with its types;
  // a failure carries the D-Bus error's name first.
  Result<std::string> call(const SniItem& item, bool on_menu, const std::string& interface, const std::string& method,
                           const std::string& arguments);
  // Sends a signal from the watcher's connection to `destination` alone, arguments in GVariant
  // text; as any peer on the bus can.
  Status send_signal(const std::string& destination, const std::string& path, const std::string& interface,
                     const std::string& member, const std::string& arguments);

  struct State;

 private:
  explicit SniWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace jx::testing
