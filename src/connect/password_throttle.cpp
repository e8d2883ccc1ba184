#include "connect/password_throttle.h"

#include <algorithm>
#include <string>

namespace jx {
namespace {

bool stale(const PasswordThrottle::Entry& entry, int64_t now_ms) {
  if (entry.locked_until_ms && now_ms < *entry.locked_until_ms) return false;
  return entry.failures_ms.empty() || now_ms - entry.failures_ms.back() >= kPasswordFailureWindowMs;
}

}  // namespace

bool password_locked(const PasswordThrottle& throttle, std::string_view requester_id, int64_t now_ms) {
  auto found = throttle.entries.find(std::string(requester_id));
  if (found == throttle.entries.end() || !found->second.locked_until_ms) return false;
  return now_ms < *found->second.locked_until_ms;
}

bool record_password_failure(PasswordThrottle& throttle, std::string_view requester_id, int64_t now_ms) {
  const std::string key(requester_id);
  auto found = throttle.entries.find(key);
  if (found == throttle.entries.end()) {
    if (throttle.entries.size() >= kMaxThrottledRequesters) {
      std::erase_if(throttle.entries, [now_ms](const auto& item) { return stale(item.second, now_ms); });
      if (throttle.entries.size() >= kMaxThrottledRequesters) return false;
    }
    found = throttle.entries.emplace(key, PasswordThrottle::Entry{}).first;
  }
  PasswordThrottle::Entry& entry = found->second;
  if (entry.locked_until_ms && now_ms >= *entry.locked_until_ms) entry.locked_until_ms.reset();
  std::erase_if(entry.failures_ms, [now_ms](int64_t at) { return now_ms - at >= kPasswordFailureWindowMs; });
  entry.failures_ms.push_back(now_ms);
  if (entry.failures_ms.size() < kPasswordFailuresBeforeLock) return false;
  entry.failures_ms.clear();
  entry.locked_until_ms = now_ms + kPasswordLockMs;
  return true;
}

void record_password_success(PasswordThrottle& throttle, std::string_view requester_id) {
  throttle.entries.erase(std::string(requester_id));
}

}  // namespace jx
