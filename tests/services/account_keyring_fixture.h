#pragma once
// A private Secret Service for one test process: its own HOME, XDG_RUNTIME_DIR (0700) and
// XDG_DATA_HOME, a session bus (dbus-daemon) and gnome-keyring-daemon's secrets component
// unlocked with a password from standard input. The environment of the process points at them
// for the object's lifetime (children inherit it). Teardown ends the keyring, then the bus; the
// process's own bus connection does not end the process when the bus goes.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "support/test_env.h"

namespace jx::testing {

class Keyring {
 public:
  Keyring();
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;
  bool ready() const { return ready_; }
  const std::filesystem::path& home() const { return home_; }
  // Locks the default collection; true when it did.
  bool lock_default();
  // Ends the keyring and the bus, then starts a new bus and a new keyring daemon on the same
  // folders (the keyring files under `home()` stay); true when the new service is ready. The
  // environment then names the new bus.
  bool restart();

 private:
  bool start();
  void stop();
  bool owned(const char* name);

  TempDir dir_;
  std::filesystem::path home_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
  GDBusConnection* connection_ = nullptr;
  bool ready_ = false;
};

// Every regular file under `root` whose bytes contain `needle`.
std::vector<std::string> files_holding(const std::filesystem::path& root, const std::string& needle);

}  // namespace jx::testing
