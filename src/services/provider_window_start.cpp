// The program's provider-window course: the process becomes the provider-window program beside
// the program, so that WebKitGTK and what it pulls in (GStreamer, ICU, speech synthesis, …)
// are mapped only there and never in the program's own processes.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/text.h"
#include "services/provider_window.h"

namespace jx {

std::optional<std::string> run_provider_window(ProviderWindowId id) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return format_text(kProviderWindowFailed, {error.message()});
  const std::string program = (self.parent_path() / kProviderWindowProgram).string();
  const std::string option(kProviderWindowOption);
  const std::string id_text(provider_window_id_text(id));
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(option.c_str()),
                  const_cast<char*>(id_text.c_str()), nullptr};
  execv(program.c_str(), argv);
  return format_text(kProviderWindowFailed, {program + "：" + std::strerror(errno)});
}

}  // namespace jx
