#pragma once
// Where the outside programs this one starts (Tailscale, RustDesk, the streaming programs) are
// looked for. The shipped program takes `for_this_process()`; tests build their own folders.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jx {

struct OutsidePrograms {
  // The system's program folders, searched first, in order.
  std::vector<std::filesystem::path> install_dirs{"/usr/bin", "/usr/local/bin"};
  // The folder of this program's executable; empty when it cannot be determined.
  std::filesystem::path program_dir;
  // The PATH list searched after the install folders; none: the environment's PATH.
  std::optional<std::string> search_path;
  // The one RustDesk release accepted as a portable copy beside the program: its length in
  // bytes and SHA-256 digest (64 lower-case hex digits). Empty digest: no copy is accepted.
  uint64_t rustdesk_portable_length = 0;
  std::string rustdesk_portable_sha256;
  // Limits of one Tailscale status run.
  int tailscale_status_timeout_ms = 10'000;

  // The system folders, the folder of /proc/self/exe and the environment's PATH.
  static OutsidePrograms for_this_process();
};

// True when `path` is absolute and names an existing regular file (links followed).
bool is_absolute_regular_file(const std::filesystem::path& path);

}  // namespace jx
