#pragma once
// A rate limit per key (a source address, a requester ID) for input from outside: each key may
// pass a burst at once and one more every refill period. At most `max_keys` keys are tracked;
// when the table is full, keys whose bucket has filled up again are forgotten (at most once a
// refill period), and keys that still find no place share one bucket. So the limit keeps working
// however many keys an attacker makes up: new keys beyond the table pass together at one key's
// rate. Not thread-safe; times are milliseconds on the caller's monotonic clock.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace jx {

class KeyedRate {
 public:
  KeyedRate(uint32_t burst, int64_t refill_ms, size_t max_keys)
      : burst_(burst), refill_ms_(refill_ms), max_keys_(max_keys), shared_{0, burst} {}

  // True when one more from `key` is within its rate; a refusal uses up nothing.
  bool admit(std::string_view key, int64_t now_ms);
  size_t tracked_keys() const { return buckets_.size(); }

 private:
  struct Bucket {
    int64_t tokens_at_ms = 0;  // when `tokens` was last brought up to date
    uint32_t tokens = 0;
  };
  bool take(Bucket& bucket, int64_t now_ms) const;

  uint32_t burst_;
  int64_t refill_ms_;
  size_t max_keys_;
  std::unordered_map<std::string, Bucket> buckets_;
  Bucket shared_;  // the keys beyond a full table
  int64_t pruned_at_ms_ = INT64_MIN / 2;
};

}  // namespace jx
