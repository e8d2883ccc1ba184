#pragma once
// Test fixtures shared by every test binary.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jx::testing {

// A fresh private folder for one test, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points LOCALAPPDATA at a fresh temporary folder for the lifetime of the object, so that
// data_dir() and the logs write there; restores the old value afterwards.
class ScopedLocalAppData {
 public:
  ScopedLocalAppData();
  ~ScopedLocalAppData();
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_;
  bool had_old_ = false;
};

// One environment variable set to `value` for the lifetime of the object (processes started
// meanwhile inherit it); the old value, or its absence, is restored afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The start-up log as it is now ("启动日志.txt" in startup_log_dir()); empty when there is none.
std::string startup_log_text();
std::vector<std::string> startup_log_lines();

}  // namespace jx::testing
