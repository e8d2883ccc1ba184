/*
 * Gives tests temporary folders and environment variables that are undone by destructors, along
 * with helpers for files, the start-up log and the network namespace. Each TempDir notes its path
 * in a process-wide list after removing the folder, and temp_dirs_left_behind() later checks that
 * list for paths that exist. The environment helpers change the whole process, so overlapping
 * objects have to end in reverse order of creation.
 */
#include "support/test_env.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/files.h"

namespace jx::testing {
namespace {

// The folders this process's TempDirs made and removed.
struct RemovedTempDirs {
  std::mutex mutex;
  std::vector<std::filesystem::path> paths;
};

// The process the tests run in (a forked child that ends through exit() runs the destructors of
// its parent's TempDirs too; the parent's check covers those folders).
const pid_t test_process = ::getpid();

RemovedTempDirs& removed_temp_dirs() {
  static RemovedTempDirs* removed = new RemovedTempDirs;  // outlives every static TempDir
  return *removed;
}

}  // namespace

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  std::string tmpl = (base / "jx-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  path_ = made ? std::filesystem::path(made) : std::filesystem::path(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  // Checked before the lock, which a forked child could find held by a thread that does not exist
  // in it.
  if (::getpid() != test_process) return;
  RemovedTempDirs& removed = removed_temp_dirs();
  const std::lock_guard lock(removed.mutex);
  removed.paths.push_back(path_);
}

std::vector<std::filesystem::path> temp_dirs_left_behind() {
  RemovedTempDirs& removed = removed_temp_dirs();
  const std::lock_guard lock(removed.mutex);
  std::vector<std::filesystem::path> left;
  for (const std::filesystem::path& path : removed.paths) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the path counts as left behind
    // too.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) left.push_back(path);
  }
  return left;
}

ScopedLocalAppData::ScopedLocalAppData() : ScopedLocalAppData(std::filesystem::temp_directory_path()) {}

ScopedLocalAppData::ScopedLocalAppData(const std::filesystem::path& base) : dir_(base) {
  // A variable that is set but empty is kept apart from an unset one by `had_old_`, so each is
  // restored as it was.
  if (const char* v = std::getenv("LOCALAPPDATA")) {
    old_ = v;
    had_old_ = true;
  }
  ::setenv("LOCALAPPDATA", dir_.path().c_str(), 1);
}

ScopedLocalAppData::~ScopedLocalAppData() {
  // This body runs before `dir_` is destroyed, so the variable stops naming the folder before the
  // folder is removed.
  if (had_old_) {
    ::setenv("LOCALAPPDATA", old_.c_str(), 1);
  } else {
    ::unsetenv("LOCALAPPDATA");
  }
}

// Just the pointer to the name is kept, so it must outlive the object, as a string literal does.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

std::filesystem::path process_private_root() {
  const char* root = std::getenv(kPrivateRootVariable);
  // An unset, empty or relative value falls back to the temporary folder.
  if (root != nullptr && *root == '/') return root;
  return std::filesystem::temp_directory_path();
}

std::vector<std::string> private_root_environment(const std::filesystem::path& root) {
  std::vector<std::string> entries = {std::string(kPrivateRootVariable) + "=" + root.string(), "HOME=" + root.string(),
                                      "LOCALAPPDATA=" + root.string(),
                                      "XDG_CACHE_HOME=" + (root / ".cache").string()};
  for (const char* name : {"TMPDIR", "JX_SUITE_RUN"}) {
    if (const char* value = std::getenv(name)) entries.push_back(std::string(name) + "=" + value);
  }
  return entries;
}

std::string startup_log_text() {
  std::ifstream in(startup_log_dir() / "启动日志.txt");
  std::stringstream text;
  // When the file cannot be opened nothing is inserted, and the result is "".
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> startup_log_lines() {
  std::istringstream text(startup_log_text());
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

bool loopback_only_network() {
  std::ifstream devices("/proc/thread-self/net/dev");
  std::string line;
  int interfaces = 0;
  bool only_lo = true;
  while (std::getline(devices, line)) {
    const size_t colon = line.find(':');
    // The two heading lines have no colon and are skipped; "    lo: 1234" yields "lo".
    if (colon == std::string::npos) continue;
    std::istringstream name(line.substr(0, colon));
    std::string device;
    name >> device;
    ++interfaces;
    only_lo = only_lo && device == "lo";
  }
  // An unreadable file leaves the count at 0 and so gives false.
  return interfaces > 0 && only_lo;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the text is flushed before the
  // function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace jx::testing
