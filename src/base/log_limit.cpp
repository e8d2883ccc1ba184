/*
 * Decides which log lines may be written and counts the rest. LogLimiter spaces out lines of one
 * kind and adds the count to the next one written, while KeyedLogLimiter draws on a per-key and an
 * overall token count and reports refusals through take_summary. The free functions join these
 * decisions to the start-up and audit logs. With a keyed limiter they write a due summary first,
 * then ask admit, and write the line only if it agrees.
 */
#include "base/log_limit.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"

namespace jx {

std::optional<std::string> LogLimiter::admit(std::string_view kind, std::string_view line, int64_t now_ms) {
  auto found = kinds_.find(std::string(kind));
  if (found == kinds_.end()) {
    if (kinds_.size() >= kMaxLimitedLogKinds) {
      // Kinds with nothing held back and a quiet second behind them carry nothing to remember.
      std::erase_if(kinds_, [now_ms](const auto& entry) {
        return entry.second.held_back == 0 && now_ms - entry.second.written_at_ms >= kLimitedLogIntervalMs;
      });
      if (kinds_.size() >= kMaxLimitedLogKinds) return std::string(line);
    }
    kinds_.emplace(std::string(kind), Kind{now_ms, 0});
    return std::string(line);
  }
  Kind& entry = found->second;
  if (now_ms - entry.written_at_ms < kLimitedLogIntervalMs) {
    ++entry.held_back;
    return std::nullopt;
  }
  // For lines of one kind at 0, 300, 600 and 1200 ms, the first is written, the next two are
  // counted, and the last goes out with a count of 2.
  std::string text(line);
  if (entry.held_back > 0) text += format_text(kLogLinesHeldBack, {std::to_string(entry.held_back)});
  entry = Kind{now_ms, 0};
  return text;
}

bool log_line_limited(Clock& clock, std::string_view kind, std::string_view line) {
  static std::mutex mutex;
  static LogLimiter limiter;
  std::optional<std::string> text;
  {
    // The lock covers only the shared limiter; the line is written after its release, so a slow
    // disk does not hold up other threads' decisions.
    std::lock_guard lock(mutex);
    text = limiter.admit(kind, line, clock.monotonic_ms());
  }
  if (!text) return false;
  log_line(*text);
  return true;
}

KeyedLogLimiter::KeyedLogLimiter(const KeyedLogLimits& limits)
    : per_key_(limits.per_key_burst, limits.per_key_refill_ms, limits.max_keys),
      overall_burst_(limits.overall_burst),
      overall_refill_ms_(limits.overall_refill_ms),
      overall_tokens_(limits.overall_burst),
      summary_interval_ms_(limits.summary_interval_ms) {}

bool KeyedLogLimiter::admit(std::string_view key, int64_t now_ms) {
  if (overall_tokens_ < overall_burst_) {
    const int64_t refills = overall_refill_ms_ > 0 ? (now_ms - overall_at_ms_) / overall_refill_ms_ : overall_burst_;
    if (refills > 0) {
      overall_tokens_ = static_cast<uint32_t>(std::min<int64_t>(overall_burst_, int64_t{overall_tokens_} + refills));
      // Advancing by whole periods keeps the remainder: with a 2000 ms refill, 5000 ms adds two
      // tokens and leaves 1000 ms towards the third.
      overall_at_ms_ += refills * overall_refill_ms_;
    }
  }
  // The overall rate is only looked at before the key's own is asked: a line held back by one
  // of the two uses up nothing of the other.
  if (overall_tokens_ > 0 && per_key_.admit(key, now_ms)) {
    if (overall_tokens_ == overall_burst_) overall_at_ms_ = now_ms;  // refilling starts now
    --overall_tokens_;
    return true;
  }
  // The summary interval runs from the first line held back, so later refusals do not postpone it.
  if (held_back_ == 0) first_held_ms_ = now_ms;
  ++held_back_;
  return false;
}

std::optional<uint64_t> KeyedLogLimiter::take_summary(int64_t now_ms) {
  if (held_back_ == 0 || now_ms - first_held_ms_ < summary_interval_ms_) return std::nullopt;
  return std::exchange(held_back_, 0);
}

std::string held_back_summary(uint64_t count) { return format_text(kLogLinesHeldBack, {std::to_string(count)}); }

void append_audit_summary_if_due(KeyedLogLimiter& limiter, Clock& clock, std::string_view action) {
  if (std::optional<uint64_t> count = limiter.take_summary(clock.monotonic_ms())) {
    append_audit_log(action, held_back_summary(*count));
  }
}

bool append_audit_log_limited(KeyedLogLimiter& limiter, Clock& clock, std::string_view key, std::string_view action,
                              std::string_view detail) {
  // The summary takes no token and counts only earlier lines; if this line is then refused, it
  // joins the count not yet due or opens a new one.
  append_audit_summary_if_due(limiter, clock, action);
  if (!limiter.admit(key, clock.monotonic_ms())) return false;
  append_audit_log(action, detail);
  return true;
}

void log_summary_if_due(KeyedLogLimiter& limiter, Clock& clock, std::string_view label) {
  if (std::optional<uint64_t> count = limiter.take_summary(clock.monotonic_ms())) {
    log_line(std::string(label) + held_back_summary(*count));
  }
}

bool log_line_keyed(KeyedLogLimiter& limiter, Clock& clock, std::string_view key, std::string_view label,
                    std::string_view line) {
  log_summary_if_due(limiter, clock, label);
  if (!limiter.admit(key, clock.monotonic_ms())) return false;
  // The label appears only in the summary; the line is written as given.
  log_line(line);
  return true;
}

}  // namespace jx
