#pragma once
// The start-up log and the audit log. Neither reports a failure: a log that cannot be written
// is simply not written. Any thread may log; each line is one write call. Each file is kept
// under 8 MB: past that it moves to its one previous copy ("启动日志.1.txt", "audit.1.log") and
// a new file begins (base/log_file.h). Lines are stamped with the machine's clock: they record
// when something really happened, whatever clock the program's timers run on.

#include <cstdint>
#include <string>
#include <string_view>

namespace jx {

// "[澄岚] " + message to standard error, and the message as one line of "启动日志.txt".
void log_line(std::string_view message);
// The same, the file line prefixed with "[<Windows file-time count>] ".
void log_line_timestamped(std::string_view message);
// One line of "audit.log": HH:MM:SS (UTC+8), two spaces, action, two spaces, detail.
void append_audit_log(std::string_view action, std::string_view detail);

// The audit line for a wall-clock reading, without the trailing line feed's write.
std::string format_audit_line(int64_t wall_ns, std::string_view action, std::string_view detail);

}  // namespace jx
