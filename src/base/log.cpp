/*
 * Writes the program's two logs, one formatted line at a time. The log_line functions send a
 * message to standard error first and then to the start-up log, so a failing file does not keep it
 * from the former. Audit lines go only to their own file in the data directory, stamped by
 * format_audit_line. Results of the file calls are dropped, so callers learn of no failure.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdio>

#include "base/clock.h"
#include "base/files.h"
#include "base/log_file.h"

namespace jx {
namespace {

void write_stderr(std::string_view message) {
  std::string line = "[澄岚] ";
  line.append(message);
  line.push_back('\n');
  // One write so that lines from different threads stay whole.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

void append_startup_line(const std::string& line) {
  const fs::path dir = startup_log_dir();
  if (!create_private_dirs(dir).ok()) return;
  (void)append_bounded_log(dir / "启动日志.txt", line);
}

}  // namespace

void log_line(std::string_view message) {
  write_stderr(message);
  std::string line(message);
  line.push_back('\n');
  append_startup_line(line);
}

void log_line_timestamped(std::string_view message) {
  write_stderr(message);
  std::string line = "[" + std::to_string(windows_file_time(machine_clock().wall_ns())) + "] ";
  line.append(message);
  line.push_back('\n');
  append_startup_line(line);
}

std::string format_audit_line(int64_t wall_ns, std::string_view action, std::string_view detail) {
  int64_t day_seconds = 28'800;
  // The eight hours are added before the modulo so that the time wraps at local midnight: 57,600 s
  // after 1970 gives 0 and prints 00:00:00. Readings before 1970 print 08:00:00.
  if (wall_ns >= 0) day_seconds = (wall_ns / 1'000'000'000 + 28'800) % 86'400;
  char time[16];
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", static_cast<int>(day_seconds / 3600),
                static_cast<int>(day_seconds % 3600 / 60), static_cast<int>(day_seconds % 60));
  std::string line = time;
  line += "  ";
  line.append(action);
  line += "  ";
  // A detail with line feeds stays on the record's one line.
  for (char c : detail) line.push_back(c == '\n' ? ' ' : c);
  line.push_back('\n');
  return line;
}

void append_audit_log(std::string_view action, std::string_view detail) {
  const std::string line = format_audit_line(machine_clock().wall_ns(), action, detail);
  const fs::path dir = data_dir();
  (void)create_private_dirs(dir);
  (void)append_bounded_log(dir / "audit.log", line);
}

}  // namespace jx
