#pragma once
// Password guessing: through signal nodes, a requester device ID that gave five wrong passwords
// within 60 s is refused for the next 60 s without its password being checked; on the data port
// the same holds for a source address (SourceThrottle below). A correct
// password forgets the ID's failures. Kept in memory only; times are milliseconds on the
// monotonic clock the caller passes in (the connection manager's). Runs under the application lock.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "connect/net_task.h"

namespace jx {

inline constexpr size_t kPasswordFailuresBeforeLock = 5;
inline constexpr int64_t kPasswordFailureWindowMs = 60'000;
inline constexpr int64_t kPasswordLockMs = 60'000;
// Requester IDs remembered at once; stale entries are pruned first, and a full table records
// no new ID (each ID is limited on its own anyway).
inline constexpr size_t kMaxThrottledRequesters = 4096;
inline constexpr std::string_view kPasswordLockLog = "设备 {} 连续输错密码，{} 秒内不再受理它的请求";

// Whether `requester_id` is locked out now.
bool password_locked(const PasswordThrottle& throttle, std::string_view requester_id, int64_t now_ms);
// Records one wrong password; true when this failure starts a lock-out (the caller's cue for the
// one log line).
bool record_password_failure(PasswordThrottle& throttle, std::string_view requester_id, int64_t now_ms);
// A correct password: the ID's failures are forgotten.
void record_password_success(PasswordThrottle& throttle, std::string_view requester_id);

// The same rule for direct connections to the data port, keyed by the connection's source
// address: an address whose connections failed the handshake five times within 60 s has its
// connections closed unread for the next 60 s. Shared by "jx-listen", which closes a locked
// address's connections as it accepts them, and the poll, which records the handshakes'
// outcomes. Thread-safe.
class SourceThrottle {
 public:
  bool locked(std::string_view source, int64_t now_ms) const {
    std::lock_guard lock(mutex_);
    return password_locked(throttle_, source, now_ms);
  }
  // True when this failure starts a lock-out.
  bool record_failure(std::string_view source, int64_t now_ms) {
    std::lock_guard lock(mutex_);
    return record_password_failure(throttle_, source, now_ms);
  }
  void record_success(std::string_view source) {
    std::lock_guard lock(mutex_);
    record_password_success(throttle_, source);
  }

 private:
  mutable std::mutex mutex_;
  PasswordThrottle throttle_;
};

}  // namespace jx
