/*
 * Keeps a mutex-guarded list of window ids and a switch that decides whether readers get that list
 * or an empty one.
 */
#include "platform/capture_exclusion.h"

#include <algorithm>

namespace jx {

void CaptureExclusion::register_window(uint64_t native_id) {
  std::lock_guard lock(mutex_);
  if (std::find(windows_.begin(), windows_.end(), native_id) == windows_.end()) windows_.push_back(native_id);
}

void CaptureExclusion::unregister_window(uint64_t native_id) {
  std::lock_guard lock(mutex_);
  std::erase(windows_, native_id);
}

// Leaves the list alone, so windows registered while exclusion is off count once it is turned on.
void CaptureExclusion::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

bool CaptureExclusion::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

std::vector<uint64_t> CaptureExclusion::windows_to_exclude() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, which stays valid after the lock is released.
  return enabled_ ? windows_ : std::vector<uint64_t>{};
}

}  // namespace jx
