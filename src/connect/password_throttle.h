#pragma once
// Password guessing through signal nodes: a requester device ID that gave five wrong passwords
// within 60 s is refused for the next 60 s without its password being checked. A correct
// password forgets the ID's failures. Kept in memory only; times are milliseconds on the
// monotonic clock of `default_clock()`. Runs under the application lock.

#include <cstddef>
#include <cstdint>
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

}  // namespace jx
