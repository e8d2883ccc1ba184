/*
 * Keeps a token bucket per key: admit finds or creates the key's bucket, or falls back to the
 * shared one when the table stays full, and take refills it by elapsed time before spending a
 * token.
 */
#include "base/keyed_rate.h"

#include <algorithm>

namespace jx {

bool KeyedRate::take(Bucket& bucket, int64_t now_ms) const {
  const int64_t refills = refill_ms_ > 0 ? (now_ms - bucket.tokens_at_ms) / refill_ms_ : burst_;
  if (refills > 0) {
    bucket.tokens = static_cast<uint32_t>(std::min<int64_t>(burst_, int64_t{bucket.tokens} + refills));
    // A partly filled bucket keeps its remainder: with a 1000 ms refill, 2500 ms adds two tokens
    // and 500 ms still count towards the next. A full one restarts at now.
    bucket.tokens_at_ms = bucket.tokens == burst_ ? now_ms : bucket.tokens_at_ms + refills * refill_ms_;
  }
  if (bucket.tokens == 0) return false;
  --bucket.tokens;
  return true;
}

bool KeyedRate::admit(std::string_view key, int64_t now_ms) {
  auto found = buckets_.find(std::string(key));
  if (found == buckets_.end()) {
    if (buckets_.size() >= max_keys_ && now_ms - pruned_at_ms_ >= refill_ms_) {
      pruned_at_ms_ = now_ms;
      // A bucket that has filled up again holds nothing worth remembering.
      std::erase_if(buckets_, [&](const auto& entry) {
        return now_ms - entry.second.tokens_at_ms >= int64_t{burst_} * refill_ms_;
      });
    }
    if (buckets_.size() >= max_keys_) return take(shared_, now_ms);
    found = buckets_.emplace(std::string(key), Bucket{now_ms, burst_}).first;
  }
  return take(found->second, now_ms);
}

}  // namespace jx
