#pragma once
// Test fixtures shared by every test binary.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jx::testing {

// Names the private folder of a test process (tests/support/private_home.cpp); a process that
// finds it set keeps the folders it was given instead of making its own.
inline constexpr const char* kPrivateRootVariable = "JX_TEST_PRIVATE_HOME";

// A fresh private folder for one test, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  // A fresh folder under `base` instead of the system's temporary folder.
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The folders of this process's TempDirs that are there again, or still, after their TempDir
// removed them: something the test started (a thread, a program) wrote into a test's folder
// after the test ended. Checked when the process's tests are over (private_home.cpp).
std::vector<std::filesystem::path> temp_dirs_left_behind();

// Points LOCALAPPDATA at a fresh temporary folder for the lifetime of the object, so that
// data_dir() and the logs write there; restores the old value afterwards.
class ScopedLocalAppData {
 public:
  ScopedLocalAppData();
  // The fresh folder is made under `base` instead of the system's temporary folder.
  explicit ScopedLocalAppData(const std::filesystem::path& base);
  ~ScopedLocalAppData();
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_;
  bool had_old_ = false;
};

// Sets one environment variable for the lifetime of the object (children started meanwhile
// inherit it); restores the old value, or its absence, afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The private folder every test process gets (tests/support/private_home.cpp), which the process
// that made it removes when it ends; the system's temporary folder when there is none. A child
// that ends without running destructors (a death test's, a process the test kills) and inherits
// it makes its folders here, so that they go when the test process ends.
std::filesystem::path process_private_root();
// The environment entries that give a test binary started with an exact environment `root` as
// its private folder: its home and data folders lie there and it makes no folder of its own, so
// that nothing of it stays behind even when it is killed. The temporary folder (TMPDIR) and the
// mark of a checked suite run (JX_SUITE_RUN) are passed on when set, so that what the child
// leaves is still found.
std::vector<std::string> private_root_environment(const std::filesystem::path& root);

// The whole file, or "" when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// Replaces the file's content with `text`.
void write_text(const std::filesystem::path& path, std::string_view text);

// The start-up log as it is now ("启动日志.txt" in startup_log_dir()); empty when there is none.
std::string startup_log_text();
std::vector<std::string> startup_log_lines();

// True when the calling thread's network namespace has no interface but loopback (as
// scripts/in-netns makes for each test): only there may a test add addresses or links.
bool loopback_only_network();

}  // namespace jx::testing
