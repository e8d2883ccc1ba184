// The start-up failure box, shared by the program and its provider-window program.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/startup.h"

extern char** environ;

namespace jx {
namespace {

std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Runs `argv` without a shell and waits for it.
void run_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) return;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void show_error_box(std::string_view caption, std::string_view text, BoxIcon icon) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(), static_cast<int>(text.size()),
               text.data());
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') return;
  if (std::optional<std::string> zenity = find_program("zenity")) {
    run_and_wait({*zenity, icon == BoxIcon::kError ? "--error" : "--info", "--no-markup",
                  "--title=" + std::string(caption), "--text=" + std::string(text)});
  } else if (std::optional<std::string> xmessage = find_program("xmessage")) {
    run_and_wait({*xmessage, "-center", "-title", std::string(caption), std::string(text)});
  }
}

}  // namespace jx
