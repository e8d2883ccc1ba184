#include "base/log_limit.h"

#include <mutex>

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
    std::lock_guard lock(mutex);
    text = limiter.admit(kind, line, clock.monotonic_ms());
  }
  if (!text) return false;
  log_line(*text);
  return true;
}

}  // namespace jx
