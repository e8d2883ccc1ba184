/*
 * Finds this executable's folder through the /proc/self/exe link, leaving it empty when the link
 * cannot be read, and answers false for paths that cannot be checked.
 */
#include "services/outside_programs.h"

#include <system_error>

namespace jx {

OutsidePrograms OutsidePrograms::for_this_process() {
  OutsidePrograms programs;
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && self.has_parent_path()) programs.program_dir = self.parent_path();
  return programs;
}

bool is_absolute_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  return path.is_absolute() && std::filesystem::is_regular_file(path, error);
}

}  // namespace jx
