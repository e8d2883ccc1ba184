#pragma once
// The desktop's light or dark preference as the settings portal publishes it: the value
// "color-scheme" of the namespace "org.freedesktop.appearance", read once with
// org.freedesktop.portal.Settings.Read and followed through its SettingChanged signal. 1 means
// dark; 0 (no preference), 2 (light), no portal and no answer all mean light.
//
// `ColourSchemeWatch::start` connects to the bus and runs "jx-portal-theme", which blocks on the
// bus for at most 200 ms at a time; `dark()` may be read from any thread. The destructor stops
// and joins the thread.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/thread.h"

namespace jx {

inline constexpr std::string_view kAppearanceNamespace = "org.freedesktop.appearance";
inline constexpr std::string_view kColourSchemeKey = "color-scheme";

class ColourSchemeWatch {
 public:
  // `bus_address` empty: the session bus named by DBUS_SESSION_BUS_ADDRESS (none: light). `on_change` runs on the watch's
  // thread after every change of `dark()` (the first answer included).
  static std::unique_ptr<ColourSchemeWatch> start(std::string bus_address, std::function<void()> on_change);
  ~ColourSchemeWatch();
  ColourSchemeWatch(const ColourSchemeWatch&) = delete;
  ColourSchemeWatch& operator=(const ColourSchemeWatch&) = delete;

  bool dark() const { return dark_->load(); }
  // Whether the portal has answered the first read (or sent a change) yet.
  bool answered() const { return answered_->load(); }

 private:
  ColourSchemeWatch() = default;
  StopFlag stop_ = make_stop_flag();
  std::shared_ptr<std::atomic<bool>> dark_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> answered_ = std::make_shared<std::atomic<bool>>(false);
  JoinHandle thread_;
};

}  // namespace jx
