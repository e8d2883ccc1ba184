#include "platform/capture_exclusion.h"

#include <algorithm>
#include <mutex>

namespace jx {
namespace {

struct ExclusionState {
  std::mutex mu;
  std::vector<uint64_t> windows;
  bool enabled = false;
};

ExclusionState& state() {
  static ExclusionState s;
  return s;
}

}  // namespace

void register_own_window(uint64_t native_id) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (std::find(s.windows.begin(), s.windows.end(), native_id) == s.windows.end()) s.windows.push_back(native_id);
}

void unregister_own_window(uint64_t native_id) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  std::erase(s.windows, native_id);
}

void set_capture_exclusion(bool exclude) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.enabled = exclude;
}

bool capture_exclusion_enabled() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.enabled;
}

std::vector<uint64_t> windows_to_exclude() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.enabled ? s.windows : std::vector<uint64_t>{};
}

}  // namespace jx
