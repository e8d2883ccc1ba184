/*
 * Limits password guessing in two independent ways. The free functions keep a lockout per
 * requester in a PasswordThrottle that the caller passes in, and take no lock themselves.
 * SourceThrottle instead files each failure under a source's address, its network and its wider
 * site, derives a waiting time from the first two, and meters handshake starts through one shared
 * budget. Its public methods take the mutex, while count, slowed_until, add and budget_at rely on
 * the caller holding it. Time always comes in as an argument.
 */
#include "connect/password_throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

namespace jx {
namespace {

// A running lock keeps an entry alive even though its failure list was emptied when the lock
// began.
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
      // Expired entries are purged only when a new requester meets a full table; if none can go,
      // the failure is not recorded.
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
  // Counting restarts after a lock. With five failures allowed in 60 s and a 60 s lock, failures
  // at 0, 10, 20, 30 and 40 s lock until 100 s, and the next lock needs five new ones.
  entry.failures_ms.clear();
  entry.locked_until_ms = now_ms + kPasswordLockMs;
  return true;
}

void record_password_success(PasswordThrottle& throttle, std::string_view requester_id) {
  throttle.entries.erase(std::string(requester_id));
}

std::string source_prefix(std::string_view source) { return source_network(source, false); }

std::string source_network(std::string_view source, bool site) {
  const std::string text(source);
  uint8_t bytes[16] = {};
  const uint8_t* v4 = nullptr;
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    v4 = bytes;
  } else if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(std::begin(kMapped), std::end(kMapped), bytes)) {
      v4 = bytes + 12;
    } else {
      char out[48];
      if (site) {
        std::snprintf(out, sizeof out, "%x:%x:%x::/48", (bytes[0] << 8) | bytes[1], (bytes[2] << 8) | bytes[3],
                      (bytes[4] << 8) | bytes[5]);
      } else {
        std::snprintf(out, sizeof out, "%x:%x:%x:%x::/64", (bytes[0] << 8) | bytes[1], (bytes[2] << 8) | bytes[3],
                      (bytes[4] << 8) | bytes[5], (bytes[6] << 8) | bytes[7]);
      }
      return out;
    }
  } else {
    return text;
  }
  char out[24];
  if (site) {
    std::snprintf(out, sizeof out, "%u.%u.0.0/16", v4[0], v4[1]);
  } else {
    std::snprintf(out, sizeof out, "%u.%u.%u.0/24", v4[0], v4[1], v4[2]);
  }
  return out;
}

namespace {

// The letter keeps the three kinds apart in one map, even for unparsable text, where all three
// would otherwise be equal.
std::string address_key(std::string_view source) { return "a " + std::string(source); }
std::string prefix_key(std::string_view source) { return "p " + source_prefix(source); }
std::string site_key(std::string_view source) { return "s " + source_network(source, true); }

}  // namespace

size_t SourceThrottle::count(const std::string& key, int64_t now_ms) const {
  auto found = failures_.find(key);
  if (found == failures_.end()) return 0;
  // Expired times are skipped here because only add removes them.
  return static_cast<size_t>(std::count_if(found->second.at_ms.begin(), found->second.at_ms.end(),
                                           [&](int64_t at) { return now_ms - at < kSourceFailureWindowMs; }));
}

int64_t SourceThrottle::slowed_until(const std::string& key, size_t threshold, int64_t delay_ms,
                                     int64_t now_ms) const {
  // The minimum value drops out of the std::max in ready_at, so an unslowed key adds no wait.
  if (count(key, now_ms) < threshold) return std::numeric_limits<int64_t>::min();
  return failures_.at(key).at_ms.back() + delay_ms;
}

void SourceThrottle::add(const std::string& key, size_t keep, int64_t now_ms) {
  auto found = failures_.find(key);
  if (found == failures_.end()) {
    if (failures_.size() >= kMaxThrottledSources) {
      std::erase_if(failures_, [&](const auto& item) {
        return item.second.at_ms.empty() || now_ms - item.second.at_ms.back() >= kSourceFailureWindowMs;
      });
      if (failures_.size() >= kMaxThrottledSources) return;
    }
    found = failures_.emplace(key, Failures{}).first;
  }
  std::vector<int64_t>& at = found->second.at_ms;
  std::erase_if(at, [&](int64_t time) { return now_ms - time >= kSourceFailureWindowMs; });
  at.push_back(now_ms);
  // Keeping the newest times up to the threshold is enough to decide a slowdown, and bounds the
  // list.
  if (at.size() > keep) at.erase(at.begin(), at.end() - static_cast<std::ptrdiff_t>(keep));
}

int64_t SourceThrottle::ready_at(std::string_view source, int64_t now_ms) const {
  std::lock_guard lock(mutex_);
  return std::max({now_ms,
                   slowed_until(address_key(source), kSourceFailuresBeforeSlowdown, kSourceSlowdownMs, now_ms),
                   slowed_until(prefix_key(source), kPrefixFailuresBeforeSlowdown, kPrefixSlowdownMs, now_ms)});
}

size_t SourceThrottle::standing(std::string_view source, int64_t now_ms) const {
  std::lock_guard lock(mutex_);
  // One fresh failure normally counts three times here, once under each key.
  return count(address_key(source), now_ms) + count(prefix_key(source), now_ms) + count(site_key(source), now_ms);
}

int64_t SourceThrottle::budget_at(int64_t now_ms) const {
  const int64_t full = kGlobalStartsPerSecond * 1000;
  if (!budget_at_ms_) return full;
  // A clock reading earlier than the last start counts as no time passed.
  const int64_t elapsed = std::max<int64_t>(now_ms - *budget_at_ms_, 0);
  // Refills kGlobalStartsPerSecond starts (thousandths: that many per millisecond) a second.
  return elapsed >= 1000 ? full : std::min(full, budget_ + elapsed * kGlobalStartsPerSecond);
}

bool SourceThrottle::can_start(int64_t now_ms) const {
  std::lock_guard lock(mutex_);
  return budget_at(now_ms) >= 1000;
}

void SourceThrottle::take_start(int64_t now_ms) {
  std::lock_guard lock(mutex_);
  // Budget is in thousandths of a start, so one start costs 1000; the floor at 0 prevents debt.
  budget_ = std::max<int64_t>(budget_at(now_ms) - 1000, 0);
  budget_at_ms_ = now_ms;
}

bool SourceThrottle::record_failure(std::string_view source, int64_t now_ms) {
  std::lock_guard lock(mutex_);
  const std::string address = address_key(source);
  // Read before adding, so true is returned only for the failure that crosses the threshold, not
  // for later ones while the count stays there.
  const bool was_slowed = count(address, now_ms) >= kSourceFailuresBeforeSlowdown;
  add(address, kSourceFailuresBeforeSlowdown, now_ms);
  add(prefix_key(source), kPrefixFailuresBeforeSlowdown, now_ms);
  add(site_key(source), kPrefixFailuresBeforeSlowdown, now_ms);
  return !was_slowed && count(address, now_ms) >= kSourceFailuresBeforeSlowdown;
}

void SourceThrottle::record_success(std::string_view source) {
  std::lock_guard lock(mutex_);
  // Network and site failures stay until they expire, so one success does not clear the
  // neighbours' record.
  failures_.erase(address_key(source));
}

}  // namespace jx
