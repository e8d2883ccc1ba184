#pragma once
// Start-up log lines that outside input causes (a node's frames, connection attempts, requests,
// adverts) are limited so that a flood cannot grow the log without bound: at most one line of
// each kind per second. Lines held back are counted, and the count goes out with the next line
// of that kind that is written. The kind is a text of the caller's choosing, normally the
// line's format constant.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/keyed_rate.h"

namespace jx {

class Clock;

inline constexpr int64_t kLimitedLogIntervalMs = 1000;
// Kinds remembered at once; a kind beyond is written without being limited (kinds come from the
// program's own texts, so the table never fills in practice).
inline constexpr size_t kMaxLimitedLogKinds = 256;
// Appended to a written line when lines of its kind were held back since the last one.
inline constexpr std::string_view kLogLinesHeldBack = "（另有 {} 条同类记录未写入）";

// The decision part of the limiter, with time passed in. Not thread-safe.
class LogLimiter {
 public:
  // The text to write for `line` of `kind` at `now_ms`, or nothing when a line of that kind was
  // written less than kLimitedLogIntervalMs earlier (the line is then counted).
  std::optional<std::string> admit(std::string_view kind, std::string_view line, int64_t now_ms);

 private:
  struct Kind {
    int64_t written_at_ms = 0;
    uint64_t held_back = 0;
  };
  std::unordered_map<std::string, Kind> kinds_;
};

// `log_line` through the process-wide limiter, its seconds counted on `clock`. Any thread. True
// when the line was written.
bool log_line_limited(Clock& clock, std::string_view kind, std::string_view line);

// The rates of a KeyedLogLimiter: each key (a requester ID, a source address, a session) may
// write `per_key_burst` lines at once and one more every `per_key_refill_ms`; all keys together
// `overall_burst` at once and one more every `overall_refill_ms`. Lines held back are summed up
// in one line at most every `summary_interval_ms`. At most `max_keys` keys are told apart.
struct KeyedLogLimits {
  uint32_t per_key_burst = 3;
  int64_t per_key_refill_ms = 60'000;
  uint32_t overall_burst = 30;
  int64_t overall_refill_ms = 2'000;
  int64_t summary_interval_ms = 60'000;
  size_t max_keys = 1024;
};

// One kind of log line that outside input causes, limited per key and overall so that neither
// one source nor many sources together can flood a log, with a periodic count of what was held
// back. Lines of the program's own records are never put through it. Times are milliseconds on
// the caller's monotonic clock. Not thread-safe: its owner serialises the calls.
class KeyedLogLimiter {
 public:
  explicit KeyedLogLimiter(const KeyedLogLimits& limits = {});

  // Whether a line for `key` may be written at `now_ms`: within its key's rate and the overall
  // rate. A line held back is counted for the summary.
  bool admit(std::string_view key, int64_t now_ms);
  // The count of lines held back since the last summary, once `summary_interval_ms` has passed
  // since the first of them; nothing otherwise. Taking it starts a new count.
  std::optional<uint64_t> take_summary(int64_t now_ms);
  // Lines held back and not yet summed up.
  uint64_t held_back() const { return held_back_; }

 private:
  KeyedRate per_key_;
  uint32_t overall_burst_;
  int64_t overall_refill_ms_;
  uint32_t overall_tokens_;
  int64_t overall_at_ms_ = 0;  // when the overall tokens were last brought up to date
  int64_t summary_interval_ms_;
  uint64_t held_back_ = 0;
  int64_t first_held_ms_ = 0;
};

// The summary's detail: kLogLinesHeldBack with the count.
std::string held_back_summary(uint64_t count);

// One audit line (`append_audit_log`) of an outside-driven kind through `limiter`, timed on
// `clock`; first the kind's summary when one is due. True when the line was written.
bool append_audit_log_limited(KeyedLogLimiter& limiter, Clock& clock, std::string_view key, std::string_view action,
                              std::string_view detail);
// Writes the summary audit line for `action` ("<action>  （另有 N 条同类记录未写入）") when one is
// due; called now and then so that a count is written after a flood stops too.
void append_audit_summary_if_due(KeyedLogLimiter& limiter, Clock& clock, std::string_view action);

// The same for the start-up log: `line` through `limiter`, the summary line being `label`
// followed by the count.
bool log_line_keyed(KeyedLogLimiter& limiter, Clock& clock, std::string_view key, std::string_view label,
                    std::string_view line);
void log_summary_if_due(KeyedLogLimiter& limiter, Clock& clock, std::string_view label);

}  // namespace jx
