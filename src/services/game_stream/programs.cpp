/*
 * Resolves the folders that game streaming works with: one set in GameStreamPrograms wins, and an
 * empty one falls back to the running executable's folder or to data_dir().
 */
#include "services/game_stream/programs.h"

#include <system_error>

#include "base/files.h"

namespace jx {

Result<std::filesystem::path> own_program_dir() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Error(error.message(), ErrorKind::kIo);
  if (!self.has_parent_path()) return Error("no parent folder", ErrorKind::kNotFound);
  return self.parent_path();
}

Result<std::filesystem::path> program_dir_of(const GameStreamPrograms& programs) {
  if (!programs.program_dir.empty()) return programs.program_dir;
  return own_program_dir();
}

std::filesystem::path data_dir_of(const GameStreamPrograms& programs) {
  return programs.data_dir.empty() ? data_dir() : programs.data_dir;
}

bool is_regular_file_at(const std::filesystem::path& path) {
  // The error_code overload turns a failed lookup into false where the other would throw, so
  // callers can probe paths that may not exist.
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace jx
