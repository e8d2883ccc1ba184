#pragma once
// Password guessing: through signal nodes, a requester device ID that gave five wrong passwords
// within 60 s is refused for the next 60 s without its password being checked (a device ID is the
// requester's own; on the data port sources are slowed instead, SourceThrottle below). A correct
// password forgets the ID's failures. Kept in memory only; times are milliseconds on the
// monotonic clock the caller passes in (the connection manager's). Runs under the application lock.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// Direct connections to the data port are slowed, never refused: a failing source waits longer
// for its next handshake, so a viewer that shares its address with a guesser (the same NAT, the
// same machine) still gets in with the right password, after the delay at most. Failures count
// per address, per network prefix (/24 for IPv4, /64 for IPv6, where one party holds every
// address) and in all:
// - an address with five failures within 60 s has each next handshake start no earlier than
//   kSourceSlowdownMs after its last failure;
// - a prefix with twenty failures within 60 s, no earlier than kPrefixSlowdownMs after the
//   prefix's last failure;
// - handshakes start at most kGlobalStartsPerSecond a second in all (a burst of as many), so no
//   spread of addresses gives a guesser of the one-time password more tries.
// Among connections that may start, those of the sources with the fewest failures go first
// (`standing`, which also counts the failures of the wider network: /16 for IPv4, /48 for IPv6,
// the site a guesser that takes a fresh /64 for every try is given). Shared by "jx-listen", which holds each connection until it may start, and the
// poll, which records the handshakes' outcomes. Thread-safe; times are milliseconds on the
// listener's clock.
inline constexpr size_t kSourceFailuresBeforeSlowdown = 5;
inline constexpr int64_t kSourceSlowdownMs = 1'000;
inline constexpr size_t kPrefixFailuresBeforeSlowdown = 20;
inline constexpr int64_t kPrefixSlowdownMs = 250;
inline constexpr int64_t kSourceFailureWindowMs = 60'000;
inline constexpr int64_t kGlobalStartsPerSecond = 10;
// Addresses and prefixes remembered at once; stale ones are pruned first, and a full table
// records no new key (the global budget still holds for everyone).
inline constexpr size_t kMaxThrottledSources = 8192;
inline constexpr std::string_view kSourceSlowedLog = "{} 连续输错密码，此后它的连接每 {} 毫秒最多受理一次";

// The network a source address belongs to for the failure budget: "a.b.c.0/24" for IPv4
// (also when mapped into IPv6), the first 64 bits and "/64" for IPv6, the text itself otherwise.
std::string source_prefix(std::string_view source);
// The network at `site` level ("a.b.0.0/16", the first 48 bits and "/48") or, without it, the
// prefix above.
std::string source_network(std::string_view source, bool site);

class SourceThrottle {
 public:
  // The earliest time a handshake of `source` may start (at most `now_ms` when it may now),
  // leaving the global budget aside.
  int64_t ready_at(std::string_view source, int64_t now_ms) const;
  // Failures within the window of the source's address, prefix and site, added: lower goes first.
  size_t standing(std::string_view source, int64_t now_ms) const;
  // Whether the global budget has a start left now; `take_start` spends it.
  bool can_start(int64_t now_ms) const;
  void take_start(int64_t now_ms);
  // True when this failure starts slowing the address down (the caller's cue for one log line).
  bool record_failure(std::string_view source, int64_t now_ms);
  // A correct password: the address's failures are forgotten (its prefix's stay).
  void record_success(std::string_view source);

 private:
  struct Failures {
    std::vector<int64_t> at_ms;  // within the window, oldest first, at most the count that slows
  };
  size_t count(const std::string& key, int64_t now_ms) const;
  int64_t slowed_until(const std::string& key, size_t threshold, int64_t delay_ms, int64_t now_ms) const;
  void add(const std::string& key, size_t keep, int64_t now_ms);
  int64_t budget_at(int64_t now_ms) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Failures> failures_;
  // The global budget in thousandths of a start, as it stood at `budget_at_ms_`.
  int64_t budget_ = kGlobalStartsPerSecond * 1000;
  std::optional<int64_t> budget_at_ms_;
};

}  // namespace jx
