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

}  // namespace jx
