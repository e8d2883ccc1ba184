#pragma once
// A private session bus (dbus-daemon as a child process) and, on it, a fake settings portal that
// answers org.freedesktop.portal.Settings.Read for "org.freedesktop.appearance" "color-scheme"
// and emits SettingChanged on request. For the tests of the desktop light/dark preference.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/thread.h"

namespace jx::testing {

class PrivateSessionBus {
 public:
  PrivateSessionBus();  // starts dbus-daemon; `ok()` tells whether it runs
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

class FakeSettingsPortal {
 public:
  // Serves on `bus_address` with the value `scheme`; `ok()` once the name is owned.
  FakeSettingsPortal(const std::string& bus_address, uint32_t scheme);
  ~FakeSettingsPortal();
  FakeSettingsPortal(const FakeSettingsPortal&) = delete;
  FakeSettingsPortal& operator=(const FakeSettingsPortal&) = delete;
  bool ok() const { return owned_->load(); }
  // Changes the value and emits SettingChanged (from the portal's own thread).
  void set_scheme(uint32_t scheme);
  // Read calls answered so far.
  int reads() const { return reads_->load(); }

 private:
  StopFlag stop_ = make_stop_flag();
  std::shared_ptr<std::atomic<bool>> owned_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint32_t>> scheme_;
  std::shared_ptr<std::atomic<bool>> emit_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> reads_ = std::make_shared<std::atomic<int>>(0);
  JoinHandle thread_;
};

}  // namespace jx::testing
