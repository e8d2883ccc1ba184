#pragma once
// Keeps the program's own windows out of the pictures the host streams.
//
// Windows can ask the system to leave a window out of captures; X11 cannot, so the capturers
// blank the registered windows in every picture while exclusion is on. The program makes one
// `CaptureExclusion` and hands it to the GUI (which registers its windows by native id, an X11
// window id), to the connection manager (which switches exclusion on while a host session runs)
// and to the capturers it creates (which read it at every capture).

#include <cstdint>
#include <mutex>
#include <vector>

namespace jx {

// Thread-safe; every call holds the object's lock briefly.
class CaptureExclusion {
 public:
  // Adds a window (once, however often it is registered).
  void register_window(uint64_t native_id);
  void unregister_window(uint64_t native_id);
  // Turned on when sharing begins and off when the host session ends.
  void set_enabled(bool enabled);
  bool enabled() const;
  // The registered windows while exclusion is on, else nothing.
  std::vector<uint64_t> windows_to_exclude() const;

 private:
  mutable std::mutex mutex_;
  std::vector<uint64_t> windows_;
  bool enabled_ = false;
};

}  // namespace jx
