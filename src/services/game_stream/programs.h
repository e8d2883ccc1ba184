#pragma once
// Where the game-streaming programs are looked for and how they are started. The product keeps
// the defaults; tests point the folders at their own and may replace the launcher.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.h"
#include "platform/process_launcher.h"

namespace jx {

using ProcessLaunchFn = std::function<Result<std::unique_ptr<LaunchedProcess>>(const LaunchSpec&)>;

struct GameStreamPrograms {
  // The folder of the program's own executable (its "engines" folder holds bundled copies);
  // empty: taken from /proc/self/exe when needed.
  std::filesystem::path program_dir;
  // Folders searched for installed programs, in order.
  std::vector<std::filesystem::path> install_dirs = {"/usr/bin", "/usr/local/bin"};
  // The data folder; empty: `data_dir()`.
  std::filesystem::path data_dir;
  ProcessLaunchFn launch = launch_process;
};

// The folder of the running executable, or the system's error text.
Result<std::filesystem::path> own_program_dir();

// `programs.program_dir`, or the running executable's folder when it is empty.
Result<std::filesystem::path> program_dir_of(const GameStreamPrograms& programs);

// `programs.data_dir`, or `data_dir()` when it is empty.
std::filesystem::path data_dir_of(const GameStreamPrograms& programs);

// True for an existing regular file (symbolic links followed).
bool is_regular_file_at(const std::filesystem::path& path);

}  // namespace jx
