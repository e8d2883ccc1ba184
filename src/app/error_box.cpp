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
#include "platform/process_launcher.h"

// Writes the message to standard error first, so it is kept even when no box can be shown, then
// hands it to zenity or, if that is not found, xmessage, and blocks until that program ends.
extern char** environ;

namespace jx {
namespace {

// Runs `argv` without a shell and waits for it.
void run_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  // The pointers borrow the strings of `argv`, which must stay unchanged until the spawn returns.
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = 0;
  // Does no PATH search, so the first element must already be a path.
  if (posix_spawn(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) return;
  int status = 0;
  // A signal can interrupt the wait, so EINTR retries; the exit status is ignored.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void show_error_box(std::string_view caption, std::string_view text, BoxIcon icon) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(), static_cast<int>(text.size()),
               text.data());
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') return;
  if (std::optional<std::filesystem::path> zenity = find_program("zenity")) {
    // Without markup, characters such as < and & in the text appear literally.
    run_and_wait({zenity->string(), icon == BoxIcon::kError ? "--error" : "--info", "--no-markup",
                  "--title=" + std::string(caption), "--text=" + std::string(text)});
  } else if (std::optional<std::filesystem::path> xmessage = find_program("xmessage")) {
    run_and_wait({xmessage->string(), "-center", "-title", std::string(caption), std::string(text)});
  }
}

}  // namespace jx
