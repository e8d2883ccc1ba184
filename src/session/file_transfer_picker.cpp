/*
 * Runs a dialog program as a child process and turns its exit status and standard output into a
 * path, a cancellation or an error. Both pickers build an argument list and hand it to
 * run_file_dialog, which spawns the child, drains its output and then reaps it. Reading comes
 * before waiting, because a child blocked on a full pipe would never exit.
 */
#include "session/file_transfer_picker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/text.h"

extern char** environ;

namespace jx {
namespace {

std::string hex_code(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%#x", value);
  // The # flag adds no prefix to zero, so zero is spelled out; 255 gives "0xff".
  return value == 0 ? "0x0" : text;
}

Error picker_error(unsigned code) { return Error(format_text(kFilePickerError, {hex_code(code)})); }

// Runs the dialog program with `args` and reads the chosen path from its output; exit status 1
// (or an empty output) is a cancellation.
PickedFile run_file_dialog(const std::string& program, std::vector<std::string> args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return picker_error(static_cast<unsigned>(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate on standard output loses close-on-exec, so it survives into the dialog while
  // both original pipe ends close there.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  args.insert(args.begin(), program);
  std::vector<char*> argv;
  // These pointers refer into args, which must not change until the spawn returns.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end must also be closed before reading, or read would never report end of
  // file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    // posix_spawnp returns the error number itself and does not report it through errno.
    if (spawned == ENOENT) return Error(format_text(kFilePickerMissing, {program}));
    return picker_error(static_cast<unsigned>(spawned));
  }

  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return picker_error(static_cast<unsigned>(errno));
  }
  // A child killed by signal 15 gives 128 + 15 = 143, shown as 0x8f.
  const unsigned code =
      WIFEXITED(status) ? static_cast<unsigned>(WEXITSTATUS(status)) : 128u + static_cast<unsigned>(WTERMSIG(status));
  if (code == 1) return std::optional<std::filesystem::path>();  // cancelled
  if (code != 0) return picker_error(code);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  if (output.empty()) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(std::filesystem::path(output));
}

}  // namespace

PickedFile pick_open_file(const std::string& program) { return run_file_dialog(program, {"--file-selection"}); }

PickedFile pick_save_file(std::string_view proposed_name, std::string_view extension, const std::string& program) {
  PickedFile picked = run_file_dialog(
      program, {"--file-selection", "--save", "--confirm-overwrite", "--filename=" + std::string(proposed_name)});
  // Errors and cancellations pass through unchanged; only a real path may be dereferenced below.
  if (!picked.ok() || !picked->has_value()) return picked;
  std::filesystem::path path = **picked;
  if (!path.has_extension()) path += "." + std::string(extension);
  return std::optional<std::filesystem::path>(std::move(path));
}

}  // namespace jx
