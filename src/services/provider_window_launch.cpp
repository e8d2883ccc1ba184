// Starting a provider-window process from the main program.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/process_launcher.h"
#include "services/provider_window.h"

namespace jx {

Status start_provider_window_process(const std::string& program, std::string_view provider_id) {
  LaunchSpec spec;
  spec.program = program;
  spec.arguments = {std::string(kProviderWindowOption), std::string(provider_id)};
  spec.stdin_pipe = true;
  Result<std::unique_ptr<LaunchedProcess>> child = launch_process(spec);
  if (!child.ok()) return child.error();
  // Dropping the handle leaves the child running: the launcher's reaper waits for its end and
  // only then closes the write end of its standard input.
  return Ok{};
}

Status open_provider_window(std::string_view provider_id) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Error(error.message());
  return start_provider_window_process(self.string(), provider_id);
}

}  // namespace jx
