#pragma once
// Appending to a log file that is kept under a size bound. Once a line would carry the file past
// the bound, the file becomes its previous copy (one only: "audit.log" -> "audit.1.log",
// replacing an older copy) and the line starts a new file. Nothing written is lost: every line is
// whole in either the previous copy or the current file.
//
// Any thread or process may append at the same time: the rotation and the write hold an
// exclusive lock on the file, and a writer that finds the file rotated under it reopens the new
// one.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace jx {

// A size a user accepts for a diagnostic file that is never read back by the program.
inline constexpr uint64_t kLogFileLimitBytes = 8 * 1024 * 1024;

// "dir/name.1.ext" for "dir/name.ext".
std::filesystem::path previous_log_path(const std::filesystem::path& path);

// Appends `line` to `path` in one write call (the file 0600 when created), rotating first when the
// file is not empty and would then exceed `limit_bytes`. A line longer than the bound is written
// whole to a new file.
Status append_bounded_log(const std::filesystem::path& path, std::string_view line,
                          uint64_t limit_bytes = kLogFileLimitBytes);

}  // namespace jx
